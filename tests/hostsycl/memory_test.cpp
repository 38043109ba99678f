// Buffers on the host device and on simulated devices, host accessors, no_init, USM and memory accounting.
#include "hostsycl/fixture.h"

#include <stdexcept>

namespace hostsycl_test {
namespace {

using Memory = HostSycl;

// The read_write accessor makes each call depend on earlier work on b. Every cell grows by exactly
// 1.
void add_one(sycl::queue& q, sycl::buffer<float, 2>& b) {
    q.submit([&](sycl::handler& cgh) {
        sycl::accessor a(b, cgh, sycl::read_write);
        cgh.parallel_for(b.get_range(), [=](sycl::item<2> it) { a[it] += 1.0f; });
    });
}

TEST_F(Memory, WriteBackTimingOnHostAndSimulatedDevices) {
    struct row {
        const char* label;
        bool simulated;
        bool use_host_ptr;
        bool visible_after_wait;  // host array holds the result before the buffer goes
    };
    // Only the host device with use_host_ptr works directly in the host array. In every other row
    // the result reaches the host only when the buffer is destroyed.
    const row rows[] = {
        {"host, use_host_ptr", false, true, true},
        {"host, copy", false, false, false},
        {"simulated GPU, use_host_ptr", true, true, false},
        {"simulated GPU, copy", true, false, false},
    };
    for (const auto& r : rows) {
        // The reset runs per row because simulated rows add a new device each time.
        hst::reset();
        sycl::queue q(r.simulated ? hst::add_device(gpu()) : sycl::device(sycl::cpu_selector_v),
                      sycl::property::queue::in_order{});
        std::vector<float> host(6 * 4, 2.0f);
        {
            sycl::buffer<float, 2> b = r.use_host_ptr ? sycl::buffer<float, 2>(host.data(), sycl::range<2>(6, 4),
                                                                               {sycl::property::buffer::use_host_ptr{}})
                                                      : sycl::buffer<float, 2>(host.data(), sycl::range<2>(6, 4));
            add_one(q, b);
            q.wait();
            // Cell 5 is checked while the buffer still exists, after the queue has drained.
            EXPECT_EQ(host[5], r.visible_after_wait ? 3.0f : 2.0f) << r.label;
        }
        // Once the buffer is gone, every row shows 2 + 1.
        for (float v : host) ASSERT_EQ(v, 3.0f) << r.label;
    }
}

TEST_F(Memory, SimulatedDeviceDefersWorkUntilSynchronisation) {
    sycl::device d = hst::add_device(gpu());
    sycl::queue q(d, sycl::property::queue::in_order{});
    float* dev = sycl::malloc_device<float>(4, q);
    std::vector<float> in{1, 2, 3, 4}, out(4, 0.0f);
    q.memcpy(dev, in.data(), sizeof(float) * 4);
    q.parallel_for(sycl::range<1>(4), [=](sycl::id<1> i) { dev[i] *= 10.0f; });
    q.memcpy(out.data(), dev, sizeof(float) * 4);
    // Nothing ran yet: a forgotten wait leaves the host array untouched.
    EXPECT_EQ(out[3], 0.0f);
    // The three pending commands are the two memcpys and the kernel. kernels_run counts only the
    // kernel, so it reads 1 after the wait.
    EXPECT_EQ(hst::pending_commands(d), 3u);
    EXPECT_EQ(hst::kernels_run(d), 0u);
    q.wait();
    EXPECT_EQ(out, (std::vector<float>{10, 20, 30, 40}));
    EXPECT_EQ(hst::kernels_run(d), 1u);
    sycl::free(dev, q);

    // The host device runs work at submit.
    sycl::queue h(sycl::cpu_selector_v);
    int* p = sycl::malloc_host<int>(1, h);
    h.single_task([=]() { *p = 5; });
    // The result is read without any wait, because the host device already ran the task inside
    // single_task.
    EXPECT_EQ(*p, 5);
    sycl::free(p, h);
}

TEST_F(Memory, FreshSimulatedStorageIsNaN) {
    sycl::queue q(hst::add_device(gpu()));
    // An owning buffer never written on the host, and no_init over real host data: both read NaN.
    sycl::buffer<float, 1> owned{sycl::range<1>(8)};
    std::vector<float> host(8, 1.0f), seen_owned(8), seen_no_init(8);
    {
        sycl::buffer<float, 1> b(host.data(), sycl::range<1>(8));
        sycl::buffer<float, 1> o1(seen_owned.data(), sycl::range<1>(8)), o2(seen_no_init.data(), sycl::range<1>(8));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor src(owned, cgh, sycl::read_only);
            // With no_init on the output, its previous contents never need copying to the device.
            sycl::accessor dst(o1, cgh, sycl::write_only, sycl::no_init);
            cgh.parallel_for(sycl::range<1>(8), [=](sycl::id<1> i) { dst[i] = src[i]; });
        });
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor a(b, cgh, sycl::read_write, sycl::no_init);
            sycl::accessor dst(o2, cgh, sycl::write_only, sycl::no_init);
            cgh.parallel_for(sycl::range<1>(8), [=](sycl::id<1> i) { dst[i] = a[i]; });
        });
    }
    for (float v : seen_owned) EXPECT_TRUE(std::isnan(v));
    for (float v : seen_no_init) EXPECT_TRUE(std::isnan(v));
    // Without no_init the host data is copied in.
    float* usm = sycl::malloc_device<float>(2, q);
    float back[2] = {0, 0};
    q.memcpy(back, usm, sizeof back).wait();
    // Device USM that was never written also reads NaN on a simulated device.
    EXPECT_TRUE(std::isnan(back[0]) && std::isnan(back[1]));
    sycl::free(usm, q);
}

// Fresh host-device buffers read as zeros at every size, whether their block was cleared or taken
// as zero pages; buffers made from host data start as that data. Each is freed the way it was made.
TEST_F(Memory, FreshHostBuffersReadZeroAndCopiesKeepTheirData) {
    sycl::queue q;
    // The sizes are 8 floats, exactly 2^18 floats (1 MiB), three floats more, and 3 * 2^20 floats
    // (12 MiB).
    for (std::size_t n : {std::size_t(8), std::size_t(1) << 18, (std::size_t(1) << 18) + 3, std::size_t(3) << 20}) {
        // The outputs start at -1, so a cell the kernel skips cannot pass as zero.
        std::vector<float> source(n), fresh_seen(n, -1.0f), copy_seen(n, -1.0f);
        // Source values are i % 1000 + 0.5, which are never zero and are exact in float, so a
        // stray zero or a rounding change shows up.
        for (std::size_t i = 0; i < n; ++i) source[i] = float(i % 1000) + 0.5f;
        {
            sycl::buffer<float, 1> fresh{sycl::range<1>(n)};
            // The cast selects the constructor that takes const data. The buffer starts from
            // source's values.
            sycl::buffer<float, 1> copied{static_cast<const float*>(source.data()), sycl::range<1>(n)};
            sycl::buffer<float, 1> o1(fresh_seen.data(), sycl::range<1>(n)), o2(copy_seen.data(), sycl::range<1>(n));
            q.submit([&](sycl::handler& cgh) {
                sycl::accessor a(fresh, cgh, sycl::read_only);
                sycl::accessor b(copied, cgh, sycl::read_only);
                sycl::accessor d1(o1, cgh, sycl::write_only, sycl::no_init);
                sycl::accessor d2(o2, cgh, sycl::write_only, sycl::no_init);
                cgh.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
                    d1[i] = a[i];
                    d2[i] = b[i];
                });
            });
        }
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(fresh_seen[i], 0.0f) << n << " floats, cell " << i;
            ASSERT_EQ(copy_seen[i], source[i]) << n << " floats, cell " << i;
        }
    }
}

// Storage of large fresh buffers freed while a queue is open is kept and handed to the next buffer
// that fits it; that buffer still reads as zeros, through a kernel or a host accessor, whatever
// the block held before. 72 MiB: even an eighth less is above what the sanitizer build keeps
// exactly sized.
constexpr std::size_t kept_floats = std::size_t(18) << 20;

// fill uses no_init, so the buffer's earlier contents are neither read nor copied.
void fill(sycl::queue& q, sycl::buffer<float, 1>& b, float value) {
    q.submit([&](sycl::handler& cgh) {
        sycl::accessor a(b, cgh, sycl::write_only, sycl::no_init);
        cgh.parallel_for(b.get_range(), [=](sycl::id<1> i) { a[i] = value; });
    });
}

// Any cell that compares unequal to 0.0f counts, including NaN. A -0.0f does not count.
std::size_t nonzero_count(const float* v, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += v[i] != 0.0f;
    return count;
}

TEST_F(Memory, ReusedStorageOfFreedBuffersReadsZero) {
    constexpr std::size_t block_bytes = kept_floats * sizeof(float);
    sycl::queue q;
    {
        // Both buffers are destroyed at the end of this block while q is still open, so both
        // blocks are kept.
        sycl::buffer<float, 1> first{sycl::range<1>(kept_floats)}, second{sycl::range<1>(kept_floats)};
        fill(q, first, 7.0f);
        fill(q, second, 5.0f);
    }
    ASSERT_EQ(hst::cached_storage_bytes(), 2 * block_bytes);
    // A request up to an eighth smaller than a kept block takes it and sees none of its old contents.
    const std::size_t smaller = kept_floats - kept_floats / 16;
    std::vector<float> seen(smaller, -1.0f);
    {
        sycl::buffer<float, 1> reused{sycl::range<1>(smaller)};
        // Taking a block removes it from the kept total, leaving the other one.
        EXPECT_EQ(hst::cached_storage_bytes(), block_bytes);
        // With use_host_ptr, seen holds the copied values when out is destroyed.
        sycl::buffer<float, 1> out{seen.data(), sycl::range<1>(smaller), {sycl::property::buffer::use_host_ptr()}};
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor from(reused, cgh, sycl::read_only);
            sycl::accessor to(out, cgh, sycl::write_only, sycl::no_init);
            cgh.parallel_for(sycl::range<1>(smaller), [=](sycl::id<1> i) { to[i] = from[i]; });
        });
    }
    EXPECT_EQ(nonzero_count(seen.data(), smaller), 0u);
    // The total is back to two whole blocks, so the taken block returns at its kept size even
    // though only 15/16 of it was used.
    ASSERT_EQ(hst::cached_storage_bytes(), 2 * block_bytes);
    {
        sycl::buffer<float, 1> reused{sycl::range<1>(kept_floats)};
        EXPECT_EQ(hst::cached_storage_bytes(), block_bytes);
        // A host accessor is read directly, with no kernel involved, and must also see only zeros.
        sycl::host_accessor h(reused, sycl::read_only);
        EXPECT_EQ(nonzero_count(&h[0], kept_floats), 0u);
    }
}

// A buffer in reused host storage is read on a simulated device: the block's old contents must not
// reach the device's copy.
TEST_F(Memory, ReusedStorageReadsZeroOnASimulatedDevice) {
    sycl::queue host_queue(sycl::device(sycl::cpu_selector_v));
    sycl::queue device_queue(hst::add_device(gpu()));
    {
        sycl::buffer<float, 1> freed{sycl::range<1>(kept_floats)};
        fill(host_queue, freed, 7.0f);
    }
    // The test asserts only that something was kept, so the exact amount does not matter here.
    ASSERT_GT(hst::cached_storage_bytes(), 0u);
    std::vector<float> seen(kept_floats, -1.0f);
    {
        sycl::buffer<float, 1> reused{sycl::range<1>(kept_floats)};
        // The one kept block goes to reused, so the device copy starts from reused storage.
        EXPECT_EQ(hst::cached_storage_bytes(), 0u);
        sycl::buffer<float, 1> out{seen.data(), sycl::range<1>(kept_floats)};
        device_queue.submit([&](sycl::handler& cgh) {
            sycl::accessor from(reused, cgh, sycl::read_only);
            sycl::accessor to(out, cgh, sycl::write_only, sycl::no_init);
            cgh.parallel_for(sycl::range<1>(kept_floats), [=](sycl::id<1> i) { to[i] = from[i]; });
        });
    }
    EXPECT_EQ(nonzero_count(seen.data(), kept_floats), 0u);
}

TEST_F(Memory, KeptStorageReturnsWithTheLastQueueOrForAnotherLargeAllocation) {
    {
        sycl::queue q;
        // copy is a second handle to the same queue. Later, gone takes it over and dies, which
        // leaves q and other open.
        sycl::queue copy = q;
        {
            sycl::buffer<float, 1> b{sycl::range<1>(kept_floats)};
            fill(q, b, 1.0f);
        }
        EXPECT_GE(hst::cached_storage_bytes(), kept_floats * sizeof(float));
        // A block too small for the request goes back before the new storage is made, so kept and
        // live storage together never exceed the most that was live at once.
        {
            // The request is a quarter larger than the kept block, which is too big to reuse it,
            // so the block is released. The new storage is not counted as kept while it is live.
            sycl::buffer<float, 1> larger{sycl::range<1>(kept_floats + kept_floats / 4)};
            EXPECT_EQ(hst::cached_storage_bytes(), 0u);
        }
        {
            // This fills and frees a block again so something is kept before the queue handles
            // start going away.
            sycl::buffer<float, 1> b{sycl::range<1>(kept_floats)};
            fill(q, b, 1.0f);
        }
        EXPECT_GT(hst::cached_storage_bytes(), 0u);
        sycl::queue other;
        { sycl::queue gone = std::move(copy); }
        EXPECT_GT(hst::cached_storage_bytes(), 0u) << "two queues are still open";
    }
    // Once the last queue handle closes, every kept block is released.
    EXPECT_EQ(hst::cached_storage_bytes(), 0u);
    // With no queue open nothing is kept.
    { sycl::buffer<float, 1> b{sycl::range<1>(kept_floats)}; }
    EXPECT_EQ(hst::cached_storage_bytes(), 0u);
}

TEST_F(Memory, WriteOnlyWithoutNoInitKeepsOtherCells) {
    for (bool simulated : {false, true}) {
        hst::reset();
        sycl::queue q(simulated ? hst::add_device(gpu()) : sycl::device(sycl::cpu_selector_v));
        std::vector<float> host{1, 2, 3, 4};
        {
            sycl::buffer<float, 1> b(host.data(), sycl::range<1>(4));
            q.submit([&](sycl::handler& cgh) {
                // The write_only accessor has no no_init, so the buffer's current data reaches the
                // device first. Cells the task leaves alone keep 1, 3 and 4.
                sycl::accessor a(b, cgh, sycl::write_only);
                cgh.single_task([=]() { a[1] = 20.0f; });
            });
        }
        EXPECT_EQ(host, (std::vector<float>{1, 20, 3, 4})) << simulated;
    }
}

TEST_F(Memory, WriteBackSwitchedOffAndOnUnwinding) {
    for (bool simulated : {false, true}) {
        hst::reset();
        sycl::queue q(simulated ? hst::add_device(gpu()) : sycl::device(sycl::cpu_selector_v));
        std::vector<float> kept(4, 1.0f), unwound(4, 1.0f);
        {
            sycl::buffer<float, 2> b(kept.data(), sycl::range<2>(2, 2));
            // With write-back off, destruction leaves kept at its original 1.0f even though the
            // kernel ran.
            b.set_write_back(false);
            add_one(q, b);
        }
        EXPECT_EQ(kept, std::vector<float>(4, 1.0f)) << simulated;
        try {
            // This buffer is destroyed while the exception unwinds and still writes back 1 + 1.
            sycl::buffer<float, 2> b(unwound.data(), sycl::range<2>(2, 2));
            add_one(q, b);
            throw std::runtime_error("leave the scope");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(unwound, std::vector<float>(4, 2.0f)) << simulated;
    }
}

TEST_F(Memory, LastHandleWritesBackCopiesShareStorage) {
    sycl::queue q(hst::add_device(gpu()));
    std::vector<float> host(4, 0.0f);
    // A unique_ptr lets the test choose the moment the last handle dies.
    auto outer = std::make_unique<sycl::buffer<float, 2>>(host.data(), sycl::range<2>(2, 2));
    {
        // The copy is a second handle to the same storage. Destroying it writes nothing back
        // because outer survives.
        sycl::buffer<float, 2> copy = *outer;
        add_one(q, copy);
    }
    q.wait();
    EXPECT_EQ(host[0], 0.0f);  // a handle remains
    add_one(q, *outer);
    // Releasing the last handle writes back both increments: 0 + 1 + 1 = 2.
    outer.reset();
    EXPECT_EQ(host, std::vector<float>(4, 2.0f));
}

TEST_F(Memory, HostAccessorSeesDeviceResultsAndFeedsThemBack) {
    sycl::queue q(hst::add_device(gpu()));
    sycl::buffer<float, 2> b{sycl::range<2>(3, 3)};
    q.submit([&](sycl::handler& cgh) {
        sycl::accessor a(b, cgh, sycl::write_only, sycl::no_init);
        cgh.parallel_for(b.get_range(), [=](sycl::item<2> it) { a[it] = float(it[0] * 3 + it[1]); });
    });
    {
        sycl::host_accessor h(b);  // waits for the kernel
        // The kernel wrote row * 3 + column, so (2, 1) holds 7 and (1, 2) holds 5.
        EXPECT_EQ(h[2][1], 7.0f);
        EXPECT_EQ(h[sycl::id<2>(1, 2)], 5.0f);
        // The write through the host accessor reaches the next device use once the accessor is
        // destroyed.
        h[0][0] = 100.0f;
    }
    add_one(q, b);
    sycl::host_accessor r(b, sycl::read_only);
    // After add_one, cell (0, 0) holds 100 + 1 and cell (2, 2) holds 8 + 1.
    EXPECT_EQ(r[0][0], 101.0f);
    EXPECT_EQ(r[2][2], 9.0f);
}

TEST_F(Memory, BufferMovesBetweenTwoSimulatedDevices) {
    sycl::queue a(hst::add_device(gpu("A"))), b(hst::add_device(gpu("B")));
    std::vector<float> host(4, 1.0f);
    {
        sycl::buffer<float, 2> buf(host.data(), sycl::range<2>(2, 2));
        add_one(a, buf);  // deferred on A
        add_one(b, buf);  // must see A's result
        add_one(a, buf);
    }
    // The three increments on two devices give 1 + 3 = 4 per cell.
    EXPECT_EQ(host, std::vector<float>(4, 4.0f));
}

TEST_F(Memory, UsmCopiesFillsAndMemsets) {
    for (bool simulated : {false, true}) {
        hst::reset();
        sycl::queue q(simulated ? hst::add_device(gpu()) : sycl::device(sycl::cpu_selector_v),
                      sycl::property::queue::in_order{});
        int* d = sycl::malloc_device<int>(16, q);
        int* h = sycl::malloc_host<int>(16, q);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(h, nullptr);
        // Because the queue is in order, the steps apply in sequence: all 7s, then zeros in cells
        // 8 to 15, then i added to cells 0 to 3. That gives 7, 8, 9, 10, four 7s and eight 0s.
        q.fill(d, 7, 16);
        q.memset(d + 8, 0, 8 * sizeof(int));
        q.parallel_for(sycl::range<1>(4), [=](sycl::id<1> i) { d[i] += int(i); });
        q.copy(d, h, 16);
        q.wait();
        for (int i = 0; i < 16; ++i) EXPECT_EQ(h[i], i < 4 ? 7 + i : (i < 8 ? 7 : 0)) << simulated << " " << i;
        EXPECT_EQ(sycl::get_pointer_type(d, q.get_context()), sycl::usm::alloc::device);
        EXPECT_EQ(sycl::get_pointer_type(h + 3, q.get_context()), sycl::usm::alloc::host);
        sycl::free(d, q);
        // h is freed through the context instead of the queue, and a null pointer is accepted by
        // free.
        sycl::free(h, q.get_context());
        sycl::free(nullptr, q);
    }
}

TEST_F(Memory, DeviceMemoryIsAccountedAndBounded) {
    auto sim = gpu();
    // The simulated device has 1 MiB of global memory.
    sim.global_mem_size = 1 << 20;
    sycl::device d = hst::add_device(sim);
    sycl::queue q(d);
    // 600 KiB is 614400 bytes, and the accounting records exactly that.
    void* a = sycl::malloc_device(600 << 10, q);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(hst::memory_in_use(d), 600u << 10);
    EXPECT_EQ(sycl::malloc_device(600 << 10, q), nullptr);  // beyond the simulated size
    // SIZE_MAX / 2 floats times 4 bytes does not fit in size_t, so the request fails instead of
    // wrapping around.
    EXPECT_EQ(sycl::malloc_device<float>(SIZE_MAX / 2, q), nullptr);  // byte count overflows
    {
        // The buffer's 1000 floats (4000 bytes) are charged when a command first uses it on the
        // device, not when it is constructed.
        sycl::buffer<float, 1> b{sycl::range<1>(1000)};
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor acc(b, cgh, sycl::write_only, sycl::no_init);
            cgh.single_task([=]() { acc[0] = 1.0f; });
        });
        EXPECT_EQ(hst::memory_in_use(d), (600u << 10) + 4000u);
        // A buffer that does not fit fails at submit with a memory_allocation error.
        sycl::buffer<float, 1> big{sycl::range<1>(200000)};
        try {
            q.submit([&](sycl::handler& cgh) {
                sycl::accessor acc(big, cgh, sycl::read_write);
                cgh.single_task([=]() { acc[0] = 1.0f; });
            });
            ADD_FAILURE() << "no error";
        } catch (const sycl::exception& e) {
            EXPECT_EQ(e.code(), sycl::errc::memory_allocation);
        }
    }
    // When the buffers are destroyed their device copies are released, leaving only the USM block.
    EXPECT_EQ(hst::memory_in_use(d), 600u << 10);
    sycl::free(a, q);
    EXPECT_EQ(hst::memory_in_use(d), 0u);
    // The peak stays at 618400 because the oversized buffer never got device storage.
    EXPECT_EQ(hst::peak_memory(d), (600u << 10) + 4000u);
    // Host storage that cannot exist is a SYCL memory_allocation error, not std::bad_alloc.
    try {
        // SIZE_MAX / 8 floats still fits in a size_t byte count, but storage that large cannot be
        // made.
        sycl::buffer<float, 1> impossible{sycl::range<1>(SIZE_MAX / 8)};
        ADD_FAILURE() << "no error";
    } catch (const sycl::exception& e) {
        EXPECT_EQ(e.code(), sycl::errc::memory_allocation);
    }
    // The host device's memory is unbounded by accounting.
    sycl::queue h(sycl::cpu_selector_v);
    // 256 MiB is far above the simulated 1 MiB, and the host device accepts it.
    void* big = sycl::malloc_device(std::size_t(256) << 20, h);
    EXPECT_NE(big, nullptr);
    sycl::free(big, h);
}

TEST_F(Memory, FailedAllocationCanRaiseAsynchronousError) {
    for (bool raise : {false, true}) {
        hst::reset();
        auto sim = gpu();
        sim.global_mem_size = 1 << 20;
        sim.async_error_on_failed_allocation = raise;
        error_log log;
        sycl::queue q(hst::add_device(sim), log.handler());
        // A 2 MiB request exceeds the 1 MiB limit and returns null in both rows. Only the flag
        // decides whether an asynchronous error is raised as well.
        EXPECT_EQ(sycl::malloc_device(2 << 20, q), nullptr);
        q.wait_and_throw();
        ASSERT_EQ(log.total(), raise ? 1u : 0u);
        if (raise) {
            EXPECT_EQ(code_of(log.batches[0][0]), sycl::errc::memory_allocation);
        }
    }
}

TEST_F(Memory, ContainerBuffersAndPointerForms) {
    sycl::queue q(hst::add_device(gpu()));
    std::vector<int> v{1, 2, 3};
    const std::vector<int> c{10, 20, 30};
    {
        // The type is deduced from the vector. Its contents are copied back into v when b is
        // destroyed.
        sycl::buffer b(v);
        // A buffer built from a const vector never writes back, so c keeps its values.
        sycl::buffer<int, 1> k(c);  // read only: never written back
        q.submit([&](sycl::handler& h) {
            sycl::accessor a(b, h, sycl::read_write);
            sycl::accessor src(k, h, sycl::read_only);
            h.parallel_for(b.get_range(), [=](sycl::id<1> i) {
                // The raw pointer addresses the same storage as a, so p[i] is a[i].
                int* p = a.get_multi_ptr<sycl::access::decorated::no>().get();
                p[i] += src[i];
            });
        });
    }
    EXPECT_EQ(v, (std::vector<int>{11, 22, 33}));
    EXPECT_EQ(c, (std::vector<int>{10, 20, 30}));
}

// Global pointers made by address_space_cast and moved by arithmetic name the element they should,
// and prefetching through them, writable or not, over runs that straddle lines, changes nothing.
TEST_F(Memory, GlobalPointersCastMoveAndPrefetch) {
    sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
    std::vector<int64_t> v(40);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i) * 3;
    // There are 38 outputs, so p + 2 stays inside the 40 inputs.
    std::vector<int64_t> sums(v.size() - 2, -1);
    {
        sycl::buffer<int64_t, 1> b(v);
        sycl::buffer<int64_t, 1> out(sums);
        q.submit([&](sycl::handler& h) {
            sycl::accessor a(b, h, sycl::read_only);
            sycl::accessor o(out, h, sycl::write_only);
            h.parallel_for(o.get_range(), [=](sycl::id<1> i) {
                auto p = sycl::address_space_cast<sycl::access::address_space::global_space,
                                                  sycl::access::decorated::no>(&a[i]);
                p.prefetch(9);
                (p + 2).prefetch(0);
                auto w = sycl::address_space_cast<sycl::access::address_space::global_space,
                                                  sycl::access::decorated::no>(&o[i]);
                w.prefetch(1);
                // *(p + 2) is 3(i + 2) and (p + 1 - 1)[1] is 3(i + 1), so every output is 3.
                o[i] = *(p + 2) - (p + 1 - 1)[1];
            });
        });
    }
    for (size_t i = 0; i < sums.size(); ++i) EXPECT_EQ(sums[i], 3) << i;
    // v holds its original values because the accessor is read_only and prefetching writes
    // nothing.
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], int64_t(i) * 3) << i;
}

TEST_F(Memory, HandlerCopiesAndFillsThroughAccessors) {
    for (bool simulated : {false, true}) {
        hst::reset();
        sycl::queue q(simulated ? hst::add_device(gpu()) : sycl::device(sycl::cpu_selector_v),
                      sycl::property::queue::in_order{});
        std::vector<float> in{1, 2, 3, 4, 5, 6}, out(6, 0.0f);
        // The buffer has no host data, so only the handler copies ever fill it.
        sycl::buffer<float, 2> b{sycl::range<2>(2, 3)};
        q.submit([&](sycl::handler& h) {
            sycl::accessor a(b, h, sycl::write_only, sycl::no_init);
            // The six host floats fill the 2 x 3 accessor in row-major order.
            h.copy(in.data(), a);
        });
        q.submit([&](sycl::handler& h) {
            sycl::accessor a(b, h, sycl::read_only);
            h.copy(a, out.data());
        });
        q.wait();
        EXPECT_EQ(out, in) << simulated;
        q.submit([&](sycl::handler& h) {
            sycl::accessor a(b, h, sycl::write_only, sycl::no_init);
            h.fill(a, 9.0f);
        });
        // The host accessor waits for the fill before any cell is read.
        sycl::host_accessor r(b, sycl::read_only);
        EXPECT_EQ(r[1][2], 9.0f) << simulated;
        EXPECT_EQ(r[0][0], 9.0f) << simulated;
    }
}

TEST_F(Memory, AccessorIndexForms) {
    sycl::queue q;
    std::vector<int> v(12, 0);
    {
        sycl::buffer<int, 2> b(v.data(), sycl::range<2>(3, 4));
        q.submit([&](sycl::handler& cgh) {
            // The write accessor has no no_init, so the buffer starts from v's zeros.
            auto a = b.get_access<sycl::access_mode::write>(cgh);
            cgh.parallel_for(b.get_range(), [=](sycl::item<2> it) {
                if (it[1] == 0)
                    a[it[0]][it[1]] = 1;  // [y][x]
                else if (it[1] == 1)
                    a[it.get_id()] = 2;  // id
                else
                    a[it] = 3;  // item
            });
        });
    }
    // Each row reads 1, 2, 3, 3: column 0 uses [y][x], column 1 uses the id, and columns 2 and 3
    // use the item.
    EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 3, 1, 2, 3, 3, 1, 2, 3, 3}));
}

}  // namespace
}  // namespace hostsycl_test
