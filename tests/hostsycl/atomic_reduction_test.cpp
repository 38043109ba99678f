// atomic_ref over the types kernels use, and reductions.
#include "hostsycl/fixture.h"

#include <limits>

namespace hostsycl_test {
namespace {

using Atomics = HostSycl;

// Checks that atomic updates and reductions running under the host runtime give exact results.
// Integer, 64-bit and floating-point atomic operations are tried from many work-items at once, and
// a hand-written compare-and-swap loop is tried as well. Reductions are checked against a plain
// loop over the same data, on both the host CPU device and a simulated GPU. Other tests cover how
// a reduction combines with the value already stored at its target, and a reduction inside an
// nd_range kernel that uses local memory and a barrier. Each test allocates its own shared memory
// or buffers and frees them before it ends.
template <typename T>
using device_atomic = sycl::atomic_ref<T, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                       sycl::access::address_space::global_space>;

TEST_F(Atomics, FloatAdditionsOfOnesAreExact) {
    sycl::queue q;
    float* sum = sycl::malloc_shared<float>(1, q);
    *sum = 0.0f;
    // Every one of the 2^20 items adds 1.0f. Every partial sum stays an integer below 2^24, so
    // float holds each one exactly and the total cannot drift.
    q.parallel_for(sycl::range<1>(1 << 20), [=](sycl::id<1>) { device_atomic<float>(*sum).fetch_add(1.0f); });
    q.wait();
    EXPECT_EQ(*sum, 1048576.0f);
    sycl::free(sum, q);
}

TEST_F(Atomics, IntegerAndFloatOperations) {
    sycl::queue q;
    struct cells {
        int i;
        unsigned u;
        std::int64_t l;
        std::uint64_t ul;
        float fmin, fmax, sub;
        int cas_count;
        double d;
    };
    cells* c = sycl::malloc_shared<cells>(1, q);
    *c = {0, 0, 0, 0, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.0f, 0, 0.0};
    const std::size_t n = 10000;
    q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> id) {
        const std::size_t k = id[0];
        device_atomic<int>(c->i).fetch_add(2);
        device_atomic<int>(c->i).fetch_sub(1);
        device_atomic<unsigned>(c->u) += 3u;
        // Each item adds 2^32, so the total needs the full 64-bit width: 10000 << 32 does not fit
        // in 32 bits.
        device_atomic<std::int64_t>(c->l).fetch_add(std::int64_t(1) << 32);
        device_atomic<std::uint64_t>(c->ul).fetch_max(std::uint64_t(k));
        device_atomic<float>(c->fmin).fetch_min(float(k) - 5000.0f);
        device_atomic<float>(c->fmax).fetch_max(float(k) * 0.5f);
        // With 10000 items each subtracting 0.5f, the cell ends at -5000. Every step is a multiple
        // of 0.5 and small, so float holds it exactly.
        device_atomic<float>(c->sub).fetch_sub(0.5f);
        device_atomic<double>(c->d).fetch_add(0.25);
        // A maximum formed by hand as a compare-and-swap loop.
        device_atomic<int> ref(c->cas_count);
        // On failure compare_exchange_weak writes the current value into seen. The loop therefore
        // stops once the cell already holds k or more, or once this item has stored k. The weak
        // form may fail spuriously, which is why it sits in a loop.
        int seen = ref.load();
        while (seen < int(k) && !ref.compare_exchange_weak(seen, int(k), sycl::memory_order::relaxed)) {
        }
    });
    q.wait();
    // Each item adds 2 and subtracts 1, so i ends at n.
    EXPECT_EQ(c->i, int(n));
    EXPECT_EQ(c->u, 3u * n);
    EXPECT_EQ(c->l, std::int64_t(n) << 32);
    // The largest k among 0 to 9999 is 9999, which is n - 1.
    EXPECT_EQ(c->ul, n - 1);
    // The minimum of k - 5000 comes from k = 0.
    EXPECT_EQ(c->fmin, -5000.0f);
    // The maximum of k * 0.5 comes from k = 9999, giving 4999.5.
    EXPECT_EQ(c->fmax, float(n - 1) * 0.5f);
    EXPECT_EQ(c->sub, -0.5f * n);
    EXPECT_EQ(c->d, 0.25 * n);
    EXPECT_EQ(c->cas_count, int(n - 1));

    int x = 5;
    // Here atomic_ref wraps a plain stack int from host code, outside any kernel.
    device_atomic<int> r(x);
    int expected = 4;
    // The expected value 4 does not match the stored 5, so the exchange fails and copies 5 into
    // expected. That makes the next attempt succeed.
    EXPECT_FALSE(r.compare_exchange_strong(expected, 9));
    EXPECT_EQ(expected, 5);
    EXPECT_TRUE(r.compare_exchange_strong(expected, 9, sycl::memory_order::acq_rel, sycl::memory_order::acquire));
    EXPECT_EQ(r.load(sycl::memory_order::acquire), 9);
    r.store(1, sycl::memory_order::release);
    // exchange returns the value it replaces, 1, and leaves 3 in x.
    EXPECT_EQ(r.exchange(3), 1);
    EXPECT_EQ(x, 3);
    sycl::free(c, q);
}

using Reductions = HostSycl;

TEST_F(Reductions, SixReducersInOneKernelMatchNaive) {
    const std::size_t n = 10007;
    std::vector<float> xs = random_grid(n, 1), ys = random_grid(n, 2), zs = random_grid(n, 3);
    // The naive minima and maxima are seeded from element 0, so no sentinel values are needed.
    float expect[6] = {xs[0], xs[0], ys[0], ys[0], zs[0], zs[0]};
    for (std::size_t i = 0; i < n; ++i) {
        expect[0] = std::min(expect[0], xs[i]);
        expect[1] = std::max(expect[1], xs[i]);
        expect[2] = std::min(expect[2], ys[i]);
        expect[3] = std::max(expect[3], ys[i]);
        expect[4] = std::min(expect[4], zs[i]);
        expect[5] = std::max(expect[5], zs[i]);
    }
    // The same kernel runs first on the host CPU device and then, after reset, on a simulated GPU.
    // Both must match the naive results exactly.
    for (bool simulated : {false, true}) {
        hst::reset();
        sycl::queue q(simulated ? hst::add_device(gpu()) : sycl::device(sycl::cpu_selector_v));
        float result[6];
        const float inf = std::numeric_limits<float>::infinity();
        // Even slots hold minima and start at +infinity; odd slots hold maxima and start at
        // -infinity. A reduction combines with the value already stored, so these start values
        // must not change the result.
        for (int k = 0; k < 6; ++k) result[k] = k % 2 ? -inf : inf;
        {
            // The buffers live in this inner scope. Leaving the scope writes the reduction results
            // back into result before they are checked.
            sycl::buffer<float, 1> bx(xs.data(), sycl::range<1>(n)), by(ys.data(), sycl::range<1>(n)),
                bz(zs.data(), sycl::range<1>(n));
            sycl::buffer<float, 1> r[6] = {{&result[0], 1}, {&result[1], 1}, {&result[2], 1},
                                           {&result[3], 1}, {&result[4], 1}, {&result[5], 1}};
            q.submit([&](sycl::handler& h) {
                sycl::accessor x(bx, h, sycl::read_only), y(by, h, sycl::read_only), z(bz, h, sycl::read_only);
                h.parallel_for(sycl::range<1>(n), sycl::reduction(r[0], h, sycl::minimum<float>()),
                               sycl::reduction(r[1], h, sycl::maximum<float>()), sycl::reduction(r[2], h, sycl::minimum<float>()),
                               sycl::reduction(r[3], h, sycl::maximum<float>()), sycl::reduction(r[4], h, sycl::minimum<float>()),
                               sycl::reduction(r[5], h, sycl::maximum<float>()),
                               [=](sycl::id<1> i, auto& x0, auto& x1, auto& y0, auto& y1, auto& z0, auto& z1) {
                                   x0.combine(x[i]);
                                   x1.combine(x[i]);
                                   y0.combine(y[i]);
                                   y1.combine(y[i]);
                                   z0.combine(z[i]);
                                   z1.combine(z[i]);
                               });
            });
        }
        for (int k = 0; k < 6; ++k) EXPECT_EQ(result[k], expect[k]) << simulated << " " << k;
    }
}

TEST_F(Reductions, CombineWithStoredValueUnlessInitialisedToIdentity) {
    sycl::queue q;
    int* sums = sycl::malloc_shared<int>(4, q);
    // sums[0] ends at 100 plus 0 + 1 + ... + 999 = 499500, which is 499600.
    sums[0] = 100;  // combined with the result
    sums[1] = 100;  // replaced
    sums[2] = -5;   // maximum keeps the stored value when it is larger
    sums[3] = 7;    // empty range: plus leaves the stored value
    q.parallel_for(sycl::range<1>(1000), sycl::reduction(sums, sycl::plus<int>()),
                   sycl::reduction(sums + 1, sycl::plus<int>(), sycl::property::reduction::initialize_to_identity{}),
                   sycl::reduction(sums + 2, -10, sycl::maximum<int>()),
                   [=](sycl::id<1> i, auto& a, auto& b, auto& c) {
                       a += int(i[0]);
                       b += 1;
                       c.combine(-int(i[0]) - 6);
                   });
    // This range has zero items, so the body never runs and the stored 7 is left as it is.
    q.parallel_for(sycl::range<1>(0), sycl::reduction(sums + 3, sycl::plus<int>()), [=](sycl::id<1>, auto& r) { r += 1; });
    q.wait();
    EXPECT_EQ(sums[0], 100 + 999 * 1000 / 2);
    EXPECT_EQ(sums[1], 1000);
    EXPECT_EQ(sums[2], -5);
    EXPECT_EQ(sums[3], 7);
    sycl::free(sums, q);
}

TEST_F(Reductions, NdRangeReductionWithBarrier) {
    sycl::queue q;
    unsigned* total = sycl::malloc_shared<unsigned>(1, q);
    *total = 0;
    q.submit([&](sycl::handler& h) {
        // Local memory holds one slot for each of the 16 items in a work-group.
        sycl::local_accessor<unsigned, 1> mem(sycl::range<1>(16), h);
        h.parallel_for(sycl::nd_range<1>(256, 16), sycl::reduction(total, sycl::plus<unsigned>()),
                       [=](sycl::nd_item<1> it, auto& sum) {
                           mem[it.get_local_id(0)] = unsigned(it.get_global_id(0));
                           // The barrier makes every item's write to local memory visible before
                           // item 0 of the group reads all 16 slots.
                           it.barrier();
                           // Only item 0 of each group adds to the reduction. Across the 16 groups
                           // it adds each global id 0 to 255 once, giving 32640.
                           if (it.get_local_id(0) == 0)
                               for (unsigned k = 0; k < 16; ++k) sum += mem[k];
                       });
    });
    q.wait();
    EXPECT_EQ(*total, 255u * 256u / 2u);
    sycl::free(total, q);
}

}  // namespace
}  // namespace hostsycl_test
