// Work-groups, barriers and local memory; kernel errors; nd-range checks; thread-count independence.
#include "hostsycl/fixture.h"

#include <algorithm>
#include <stdexcept>

namespace hostsycl_test {
namespace {

using Kernels = HostSycl;

// Each 32 x 32 group loads its tile plus a one-cell border (clamped at the grid edge) into local
// memory, waits at a barrier, then sums the 3 x 3 window from local memory only. Items load more
// than their own cell, so a barrier that does not hold every item back shows as wrong sums.
std::vector<float> tiled_box_sum(sycl::queue& q, const std::vector<float>& in, std::size_t h, std::size_t w) {
    // A group is 32 x 32 items, and its tile adds one border cell on each side. That makes 34 x 34
    // = 1156 cells for 1024 items to load.
    constexpr std::size_t t = 32, tile = t + 2;
    std::vector<float> out(h * w, 0.0f);
    {
        // The buffers live in an inner scope, so destroying dst writes the sums back into out
        // before it is returned.
        sycl::buffer<float, 2> src(in.data(), sycl::range<2>(h, w));
        sycl::buffer<float, 2> dst(out.data(), sycl::range<2>(h, w));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor s(src, cgh, sycl::read_only);
            sycl::accessor d(dst, cgh, sycl::write_only, sycl::no_init);
            sycl::local_accessor<float, 2> cache(sycl::range<2>(tile, tile), cgh);
            // Both h and w must be multiples of 32, or the nd_range is rejected at submit. The
            // callers use 96 x 128 and 64 x 96.
            cgh.parallel_for(sycl::nd_range<2>(sycl::range<2>(h, w), sycl::range<2>(t, t)), [=](sycl::nd_item<2> it) {
                const std::size_t ly = it.get_local_id(0), lx = it.get_local_id(1);
                // y0 and x0 are the grid coordinates of the tile's top-left border cell. They are
                // signed, so for group 0 they are -1 until clamped.
                const long y0 = long(it.get_group(0) * t) - 1, x0 = long(it.get_group(1) * t) - 1;
                // Items stride through the tile by the group size. For example, item 0 loads cells
                // 0 and 1024, and cell 1024 is cache[30][4] because 1024 = 30 * 34 + 4. Items 0 to
                // 131 load two cells; the rest load one.
                for (std::size_t k = it.get_local_linear_id(); k < tile * tile; k += t * t) {
                    // Clamping repeats edge cells into the border, which is exactly what
                    // naive_box_sum does with its clamped indices.
                    const long y = std::clamp(y0 + long(k / tile), 0L, long(h) - 1);
                    const long x = std::clamp(x0 + long(k % tile), 0L, long(w) - 1);
                    cache[k / tile][k % tile] = s[y][x];
                }
                sycl::group_barrier(it.get_group());
                float sum = 0.0f;
                for (std::size_t dy = 0; dy < 3; ++dy)
                    for (std::size_t dx = 0; dx < 3; ++dx) sum += cache[ly + dy][lx + dx];
                d[it.get_global_id()] = sum;
            });
        });
    }
    return out;
}

// This is the reference on the host: a clamped 3 x 3 sum per cell with no tiling, local memory or
// barriers.
std::vector<float> naive_box_sum(const std::vector<float>& in, std::size_t h, std::size_t w) {
    std::vector<float> out(h * w);
    for (long y = 0; y < long(h); ++y)
        for (long x = 0; x < long(w); ++x) {
            float sum = 0.0f;
            for (long dy = -1; dy <= 1; ++dy)
                for (long dx = -1; dx <= 1; ++dx)
                    sum += in[std::clamp(y + dy, 0L, long(h) - 1) * long(w) + std::clamp(x + dx, 0L, long(w) - 1)];
            out[y * w + x] = sum;
        }
    return out;
}

TEST_F(Kernels, BarrierTileMatchesNaiveOnHostAndSimulatedDevices) {
    const std::size_t h = 96, w = 128;
    const auto in = random_grid(h * w, 7);
    const auto expected = naive_box_sum(in, h, w);
    sycl::queue host(sycl::cpu_selector_v);
    EXPECT_TRUE(same_bits(tiled_box_sum(host, in, h, w), expected));
    sycl::queue sim(hst::add_device(gpu()));
    EXPECT_TRUE(same_bits(tiled_box_sum(sim, in, h, w), expected));
}

TEST_F(Kernels, ResultsIndependentOfThreadCount) {
    const std::size_t h = 64, w = 96;
    const auto in = random_grid(h * w, 11);
    sycl::queue q;
    // Setting the count and reading it back confirms the setting took effect before the same queue
    // runs the same kernel again.
    hst::set_thread_count(1);
    EXPECT_EQ(hst::thread_count(), 1u);
    const auto one = tiled_box_sum(q, in, h, w);
    hst::set_thread_count(8);
    EXPECT_EQ(hst::thread_count(), 8u);
    const auto eight = tiled_box_sum(q, in, h, w);
    EXPECT_TRUE(same_bits(one, eight));

    // A float sum reduction combines per-chunk partials in a fixed order.
    auto sum_with = [&](std::size_t threads) {
        hst::set_thread_count(threads);
        float total = 0.0f;
        {
            // total starts at 0.0f, and the reduction result lands in it when t is destroyed at
            // the end of this block.
            sycl::buffer<float, 1> t(&total, sycl::range<1>(1));
            sycl::buffer<float, 1> src(in.data(), sycl::range<1>(in.size()));
            q.submit([&](sycl::handler& cgh) {
                sycl::accessor s(src, cgh, sycl::read_only);
                cgh.parallel_for(sycl::range<1>(in.size()), sycl::reduction(t, cgh, sycl::plus<float>()),
                                 [=](sycl::id<1> i, auto& r) { r += s[i]; });
            });
        }
        return total;
    };
    const float a = sum_with(1), b = sum_with(8);
    // The two totals are compared as bits, because float addition in a different order would
    // change the low bits.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST_F(Kernels, LocalMemoryIsPrivateToEachGroup) {
    // Every group writes its group id into local memory, waits, and reads all of it back: any
    // sharing between groups (or between groups on the same worker) shows as a foreign id.
    sycl::queue q;
    const std::size_t groups = 64, size = 16;
    // Cells start at -1, so a group that never writes its count still fails the check.
    std::vector<int> bad(groups, -1);
    {
        sycl::buffer<int, 1> b(bad.data(), sycl::range<1>(groups));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor out(b, cgh, sycl::write_only, sycl::no_init);
            sycl::local_accessor<int, 1> mem(sycl::range<1>(size), cgh);
            cgh.parallel_for(sycl::nd_range<1>(groups * size, size), [=](sycl::nd_item<1> it) {
                const int g = int(it.get_group(0));
                mem[it.get_local_id(0)] = g;
                it.barrier();
                int foreign = 0;
                // Each item counts the slots of its group's local memory that do not hold its own
                // group id.
                for (std::size_t k = 0; k < size; ++k) foreign += mem[k] != g;
                it.barrier();
                if (it.get_local_id(0) == 0) out[g] = foreign;
            });
        });
    }
    for (std::size_t g = 0; g < groups; ++g) EXPECT_EQ(bad[g], 0) << g;
}

TEST_F(Kernels, SeveralBarriersKeepPhasesApart) {
    // A running prefix over a group through local memory: each step needs every item's previous write.
    sycl::queue q;
    // There are 8 groups of 64 items.
    const std::size_t n = 8 * 64, size = 64;
    std::vector<int> out(n, 0);
    {
        sycl::buffer<int, 1> b(out.data(), sycl::range<1>(n));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor o(b, cgh, sycl::write_only, sycl::no_init);
            sycl::local_accessor<int, 1> mem(sycl::range<1>(size), cgh);
            cgh.parallel_for(sycl::nd_range<1>(n, size), [=](sycl::nd_item<1> it) {
                const std::size_t l = it.get_local_id(0);
                mem[l] = 1;
                it.barrier();
                for (std::size_t step = 1; step < size; step *= 2) {
                    // Each step reads the neighbour's value before a barrier and adds it after
                    // another. Without the split, an item could add into a cell that a lower item
                    // still has to read in the same step. The steps are 1, 2, 4, ..., 32, six in
                    // all.
                    const int add = l >= step ? mem[l - step] : 0;
                    it.barrier();
                    mem[l] += add;
                    it.barrier();
                }
                o[it.get_global_id()] = mem[l];
            });
        });
    }
    // After the scan each cell holds its local index plus one. For example, global item 70 has
    // local id 6 and ends with 7.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], int(i % size) + 1) << i;
}

TEST_F(Kernels, MalformedLaunchesThrowAtSubmit) {
    sycl::queue q;
    struct shape {
        sycl::range<2> global, local;
    };
    // In the first two shapes a global dimension of 100 is not a multiple of the local 32 (100 %
    // 32 = 4). The third shape has a zero local size.
    const shape bad[] = {{{100, 64}, {32, 32}}, {{64, 100}, {32, 32}}, {{64, 64}, {0, 32}}};
    for (const auto& s : bad) {
        try {
            q.parallel_for(sycl::nd_range<2>(s.global, s.local), [=](sycl::nd_item<2>) {});
            ADD_FAILURE() << "no error for " << s.global[0] << "x" << s.global[1];
        } catch (const sycl::exception& e) {
            EXPECT_EQ(e.code(), sycl::errc::nd_range);
        }
    }
    // Local memory has no groups to belong to in a plain range kernel.
    try {
        q.submit([&](sycl::handler& h) {
            sycl::local_accessor<float, 1> mem(sycl::range<1>(16), h);
            h.parallel_for(sycl::range<1>(16), [=](sycl::id<1> i) { mem[i] = 0.0f; });
        });
        ADD_FAILURE() << "no error";
    } catch (const sycl::exception& e) {
        EXPECT_EQ(e.code(), sycl::errc::kernel_argument);
    }
    // The count is still zero, so none of the rejected launches ran any work: the errors came from
    // submit alone.
    EXPECT_EQ(hst::kernels_run(q.get_device()), 0u);
}

TEST_F(Kernels, KernelExceptionsBecomePendingErrors) {
    error_log log;
    for (bool simulated : {false, true}) {
        log.batches.clear();
        // With false the queue uses the host CPU device; with true it uses a fresh simulated GPU.
        // Both share the same handler.
        sycl::queue q(simulated ? hst::add_device(gpu()) : sycl::device(sycl::cpu_selector_v), log.handler());
        // One kernel throws a plain std::runtime_error from a single item. The other throws a
        // sycl::exception after a barrier from global item 17.
        q.parallel_for(sycl::range<1>(1000), [=](sycl::id<1> i) {
            if (i[0] == 500) throw std::runtime_error("cell 500");
        });
        q.parallel_for(sycl::nd_range<1>(64, 16), [=](sycl::nd_item<1> it) {
            it.barrier();
            if (it.get_global_id(0) == 17) throw sycl::exception(sycl::make_error_code(sycl::errc::kernel), "item 17");
        });
        // Both kernels' errors arrive in one delivery, in submission order, and each launch
        // contributes exactly one error.
        q.wait_and_throw();
        ASSERT_EQ(log.batches.size(), 1u) << simulated;
        ASSERT_EQ(log.batches[0].size(), 2u);
        EXPECT_THROW(std::rethrow_exception(log.batches[0][0]), std::runtime_error);
        EXPECT_EQ(code_of(log.batches[0][1]), sycl::errc::kernel);
    }
}

// Item 0 ends without the barrier, so its group runs as barrier-free: the barrier another item
// reaches is an error in every launcher (one dimension, rows of two-dimensional groups, groups with
// local memory), and the next launch's barriers on the same workers still work.
TEST_F(Kernels, BarrierNotReachedByItemZeroIsAnError) {
    enum class shape { linear, rows, local_memory };
    for (shape s : {shape::linear, shape::rows, shape::local_memory}) {
        error_log log;
        sycl::queue q(log.handler());
        q.submit([&](sycl::handler& cgh) {
            if (s == shape::linear) {
                cgh.parallel_for(sycl::nd_range<1>(32, 8), [=](sycl::nd_item<1> it) {
                    // In the linear shape only local item 3 of each 8-item group calls the
                    // barrier.
                    if (it.get_local_id(0) == 3) it.barrier();
                });
                return;
            }
            const sycl::nd_range<2> ndr({8, 16}, {4, 4});
            if (s == shape::rows) {
                cgh.parallel_for(ndr, [=](sycl::nd_item<2> it) {
                    // In the rows shape the barrier is reached only by items in local row 2 of
                    // groups in column 1.
                    if (it.get_local_id(0) == 2 && it.get_group(1) == 1) it.barrier();
                });
                return;
            }
            sycl::local_accessor<int, 1> scratch(sycl::range<1>(16), cgh);
            cgh.parallel_for(ndr, [=](sycl::nd_item<2> it) {
                scratch[it.get_local_linear_id()] = 1;
                // With local memory, only local linear item 5 reaches the barrier, after every
                // item has written its scratch cell.
                if (it.get_local_linear_id() == 5) it.barrier();
            });
        });
        q.wait_and_throw();
        // Several groups misbehave, yet the whole launch yields exactly one error.
        ASSERT_EQ(log.total(), 1u) << int(s);
        EXPECT_EQ(code_of(log.batches[0][0]), sycl::errc::kernel) << int(s);

        // The second launch has 8 groups of 16 items and uses barriers normally on the same queue.
        std::vector<int> out(128, 0);
        {
            sycl::buffer<int, 1> b(out.data(), sycl::range<1>(out.size()));
            q.submit([&](sycl::handler& cgh) {
                sycl::accessor a(b, cgh, sycl::read_write);
                cgh.parallel_for(sycl::nd_range<1>(128, 16), [=](sycl::nd_item<1> it) {
                    a[it.get_global_id()] = int(it.get_global_id(0));
                    it.barrier();
                    // The mirror item of the group wrote its cell before the barrier.
                    const int mirror = a[it.get_group(0) * 16 + 15 - it.get_local_id(0)];
                    // The second barrier stops any item from overwriting its cell before the
                    // mirror item has read it.
                    it.barrier();
                    a[it.get_global_id()] = mirror;
                });
            });
        }
        q.wait_and_throw();
        // The total is still one, so the well-formed launch added no error.
        EXPECT_EQ(log.total(), 1u) << int(s);
        // The expected value is the mirror index: i / 16 * 16 + 15 - i % 16.
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], int(i / 16 * 16 + 15 - i % 16)) << int(s) << ", " << i;
    }
}

TEST_F(Kernels, SingleItemGroupsAndSingleTask) {
    sycl::queue q;
    std::vector<int> v(10, 0);
    {
        sycl::buffer<int, 1> b(v.data(), sycl::range<1>(10));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor a(b, cgh, sycl::read_write);
            // Every group has one item, so the barrier releases immediately. Each cell ends as its
            // group id plus one.
            cgh.parallel_for(sycl::nd_range<1>(10, 1), [=](sycl::nd_item<1> it) {
                a[it.get_global_id()] = int(it.get_group(0));
                it.barrier();
                a[it.get_global_id()] += 1;
            });
        });
        // The single task uses the same buffer read_write, so it runs after the first kernel and
        // replaces a[0] (which was 1) with 100.
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor a(b, cgh, sycl::read_write);
            cgh.single_task([=]() { a[0] = 100; });
        });
    }
    EXPECT_EQ(v[0], 100);
    for (int i = 1; i < 10; ++i) EXPECT_EQ(v[i], i + 1);
}

TEST_F(Kernels, ThreeDimensionalRangeAndOneDimensionalIndexForms) {
    sycl::queue q;
    const sycl::range<3> r(3, 4, 5);
    std::vector<std::size_t> lin(r.size(), 0);
    {
        sycl::buffer<std::size_t, 1> b(lin.data(), sycl::range<1>(r.size()));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor a(b, cgh, sycl::write_only);
            // Linear ids are row-major over (3, 4, 5): i0 * 20 + i1 * 5 + i2. For example, id (2,
            // 3, 4) has linear id 59 and stores 234.
            cgh.parallel_for(r, [=](sycl::item<3> it) { a[it.get_linear_id()] = it[0] * 100 + it[1] * 10 + it[2]; });
        });
    }
    // The check decodes i back into its three indices and compares with the stored digit code.
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(lin[i], (i / 20) * 100 + (i / 5 % 4) * 10 + i % 5);
}

}  // namespace
}  // namespace hostsycl_test
