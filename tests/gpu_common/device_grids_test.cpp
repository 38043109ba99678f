/*
 * Tests the grid helpers on the host CPU and on a simulated discrete GPU. create_buffer wraps host
 * arrays in SYCL buffers, usm_ptr holds device memory with an optional write-back to a host array,
 * and usm_host_accessor gives a host view of a usm_ptr. On the CPU, device memory may be the host
 * array itself, so changes show up at once. On the GPU, a copy is made and reaches the host only
 * when the buffer or the last grid handle goes. Tests that inject faults or use the global pinned
 * pool reset the simulated runtime before and after, so their state stays out of later tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/create_buffer.h"
#include "common/simulation_base.h"
#include "common/usm_ptr.h"
#include "device/async_errors.h"
#include "device/pinned_memory_pool.h"
#include "support/gpu_devices.h"

namespace {

using namespace gpu_test;
namespace tb = testing_bridge;

class Grids : public DeviceTestWithParam<device_case> {
protected:
    // Picks the expectations that differ between working in host memory and working in a separate
    // copy.
    bool on_cpu() const { return GetParam() == device_case::host_cpu; }
};

INSTANTIATE_TEST_SUITE_P(Devices, Grids, ::testing::Values(device_case::host_cpu, device_case::discrete_gpu),
                         [](const auto& info) { return name_of(info.param); });

// ---- create_buffer ----------------------------------------------------------------------------

void fill_with_coordinates(sycl::queue& q, sycl::buffer<float, 2>& buffer) {
    // Each cell gets row * 1000 + column, so cell (1, 2) holds 1002 and a value shows where it was
    // written.
    q.submit([&](sycl::handler& h) {
        sycl::accessor a(buffer, h, sycl::write_only);
        h.parallel_for(buffer.get_range(), [=](sycl::item<2> it) { a[it] = float(it[0] * 1000 + it[1]); });
    });
}

TEST_P(Grids, BufferIsRowMajorAndWritesBackWhenItGoes) {
    auto q = open_queue(GetParam());
    const int width = 6, height = 4;
    std::vector<float> host(size_t(width) * height, -1.0f);
    {
        // The last argument asks for write-back. The range is (height, width), so cell (y, x) is
        // host[y * width + x].
        auto buffer = velun::create_buffer(host.data(), sycl::range<2>(height, width), *q, true);
        EXPECT_EQ(buffer.get_range(), sycl::range<2>(height, width));
        fill_with_coordinates(*q, buffer);
        q->wait();
        // On a CPU device the runtime works in the host array itself; elsewhere the host sees
        // the results only when the buffer is gone.
        EXPECT_EQ(host[size_t(width) + 2], on_cpu() ? 1002.0f : -1.0f);
    }
    // The buffer's destruction at the end of the scope has written every cell back.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ASSERT_EQ(host[size_t(y) * width + x], float(y * 1000 + x));
}

TEST_P(Grids, OneDimensionalBufferWritesBack) {
    auto q = open_queue(GetParam());
    std::vector<float> host(10, 0.0f);
    {
        // The one-dimensional overload takes a plain element count.
        auto buffer = velun::create_buffer(host.data(), host.size(), *q, true);
        EXPECT_EQ(buffer.get_range(), sycl::range<1>(10));
        q->submit([&](sycl::handler& h) {
            sycl::accessor a(buffer, h, sycl::read_write);
            // Because the access is read_write, the result i + 0.5 also shows that the host zeros
            // were copied in.
            h.parallel_for(buffer.get_range(), [=](sycl::item<1> it) { a[it] += float(it[0]) + 0.5f; });
        });
    }
    for (size_t i = 0; i < host.size(); ++i) EXPECT_EQ(host[i], float(i) + 0.5f);
}

// With no host array the requested range is ignored and a 1 by 1 buffer comes back. The kernel
// then writes only cell (0, 0), which gets 0 * 1000 + 0.
TEST_P(Grids, NullHostGivesAOneCellBufferThatKernelsMayWrite) {
    auto q = open_queue(GetParam());
    auto two = velun::create_buffer(nullptr, sycl::range<2>(64, 64), *q, true);
    auto one = velun::create_buffer(nullptr, size_t(64), *q, false);
    EXPECT_EQ(two.get_range(), sycl::range<2>(1, 1));
    EXPECT_EQ(one.get_range(), sycl::range<1>(1));
    fill_with_coordinates(*q, two);
    sycl::host_accessor read(two, sycl::read_only);
    EXPECT_EQ(read[sycl::id<2>(0, 0)], 0.0f);
}

// Without write-back, the device copy holds the kernel's values (2003 at (2, 3)), but the host
// array keeps its 3s.
TEST(GridsOnGpu, WriteBackOffLeavesTheHostArrayAlone) {
    hostsycl::testing::reset();
    auto q = open_queue(device_case::discrete_gpu);
    std::vector<float> host(12, 3.0f);
    {
        auto buffer = velun::create_buffer(host.data(), sycl::range<2>(3, 4), *q, false);
        fill_with_coordinates(*q, buffer);
        sycl::host_accessor read(buffer, sycl::read_only);
        EXPECT_EQ(read[sycl::id<2>(2, 3)], 2003.0f);
    }
    for (float v : host) EXPECT_EQ(v, 3.0f);
    hostsycl::testing::reset();
}

// ---- usm_ptr ----------------------------------------------------------------------------------

void add_one(velun::usm_ptr<float, 2>& grid) {
    // The kernel captures the raw pointer, not the handle. The queue comes from the record that
    // handles share. Nothing waits here, so callers wait or read through the same in-order queue.
    float* p = grid.get();
    grid->queue.parallel_for(sycl::range<1>(grid.size()), [=](sycl::item<1> it) { p[it[0]] += 1.0f; });
}

TEST_P(Grids, NullHostArrayGivesAnAbsentGrid) {
    auto q = open_queue(GetParam());
    for (bool zero_copy : {false, true}) {
        // Arguments are range, queue, host array, write-back and zero-copy. With a null host
        // array, neither setting makes storage, a target or ownership.
        velun::usm_ptr<float, 2> grid(sycl::range<2>(4, 4), *q, nullptr, true, zero_copy);
        EXPECT_FALSE(grid.has_storage());
        EXPECT_EQ(grid->write_back_target, nullptr);
        EXPECT_FALSE(grid->owns_data);
    }
}

// On the CPU the grid is the host array, so the kernel's +1 shows at once. On the GPU the host
// keeps 1 because no write-back was asked.
TEST_P(Grids, ZeroCopyAliasesTheHostArrayOnlyOnACpu) {
    auto q = open_queue(GetParam());
    std::vector<float> host(12, 1.0f);
    {
        velun::usm_ptr<float, 2> grid(sycl::range<2>(3, 4), *q, host.data(), false, true);
        EXPECT_EQ(grid.get() == host.data(), on_cpu());
        add_one(grid);
        q->wait();
        EXPECT_EQ(host[5], on_cpu() ? 2.0f : 1.0f) << "kernels write the aliased host array at once";
        EXPECT_EQ(read_back(grid)[5], 2.0f);
    }
    EXPECT_EQ(host[5], on_cpu() ? 2.0f : 1.0f) << "no write-back asked";
}

// Copying a handle shares one record. Dropping the first handle leaves the host alone, and
// releasing the second writes back only when write_back was set.
TEST_P(Grids, CopiedGridWritesBackOnlyAtTheLastHandleAndOnlyWhenAsked) {
    auto q = open_queue(GetParam());
    for (bool write_back : {true, false}) {
        std::vector<float> host(15, 1.0f);
        std::optional<velun::usm_ptr<float, 2>> first;
        first.emplace(sycl::range<2>(3, 5), *q, host.data(), write_back, false);
        EXPECT_NE(first->get(), host.data());
        EXPECT_TRUE((*first)->owns_data);
        // 3 * 5 floats at 4 bytes each make 60 bytes.
        EXPECT_EQ((*first)->bytes(), 60u);
        velun::usm_ptr<float, 2> second = *first;
        add_one(second);
        first.reset();
        EXPECT_EQ(host[0], 1.0f) << "a handle is still alive";
        // Assigning an empty handle releases the last reference to the grid.
        second = velun::usm_ptr<float, 2>();
        for (float v : host) ASSERT_EQ(v, write_back ? 2.0f : 1.0f);
    }
}

// The target is read when the grid goes. Clearing it cancels the write-back, and setting it on a
// grid made without host data makes it write back.
TEST_P(Grids, WriteBackTargetCanBeClearedOrSetByHolders) {
    auto q = open_queue(GetParam());
    std::vector<float> cancelled(4, 5.0f), adopted(4, 0.0f);
    {
        velun::usm_ptr<float, 2> grid(sycl::range<2>(2, 2), *q, cancelled.data(), true, false);
        add_one(grid);
        grid->write_back_target = nullptr;
    }
    for (float v : cancelled) EXPECT_EQ(v, 5.0f);
    {
        velun::usm_ptr<float, 2> grid(sycl::range<2>(2, 2), *q);
        q->fill(grid.get(), 9.0f, 4);
        grid->write_back_target = adopted.data();
    }
    for (float v : adopted) EXPECT_EQ(v, 9.0f);
}

// A zero row count gives a grid with no storage and size 0.
TEST_P(Grids, EmptyGridWithoutHostDataHoldsNothing) {
    auto q = open_queue(GetParam());
    velun::usm_ptr<float, 2> grid(sycl::range<2>(0, 7), *q);
    EXPECT_FALSE(grid.has_storage());
    EXPECT_EQ(grid.size(), 0u);
}

// fail_nth_allocation(1) makes the next device allocation fail. Without host data this surfaces as
// a sycl::exception with memory_allocation. With host data it surfaces as a std::runtime_error,
// and the host array stays all 1s.
TEST(GridsOnGpu, FailedAllocationIsReportedNotWrittenThrough) {
    hostsycl::testing::reset();
    auto q = open_queue(device_case::discrete_gpu);
    hostsycl::testing::fail_nth_allocation(1);
    try {
        velun::usm_ptr<float, 2> grid(sycl::range<2>(8, 8), *q);
        FAIL() << "no error";
    } catch (const sycl::exception& e) {
        EXPECT_EQ(e.code(), sycl::make_error_code(sycl::errc::memory_allocation));
    }
    std::vector<float> host(64, 1.0f);
    hostsycl::testing::fail_nth_allocation(1);
    try {
        velun::usm_ptr<float, 2> grid(sycl::range<2>(8, 8), *q, host.data(), true, true);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to allocate memory on device");
    }
    for (float v : host) EXPECT_EQ(v, 1.0f);
    hostsycl::testing::reset();
}

// The injected fault makes the single_task raise an asynchronous error. Building a grid from host
// data must deliver it through async_error_occurred. The flag is cleared again for later tests.
TEST(GridsOnGpu, MakingAGridFromHostDataDeliversPendingAsynchronousErrors) {
    hostsycl::testing::reset();
    testing_bridge::reset();
    auto q = open_queue(device_case::discrete_gpu);
    velun::async_error_occurred = false;
    hostsycl::testing::inject_kernel_fault(q->get_device(), 1, hostsycl::testing::kernel_fault::async_error);
    float* scratch = sycl::malloc_device<float>(1, *q);
    q->single_task([=] { scratch[0] = 1.0f; });
    std::vector<float> host(4, 0.0f);
    velun::usm_ptr<float, 2> grid(sycl::range<2>(2, 2), *q, host.data(), false, false);
    EXPECT_TRUE(velun::async_error_occurred);
    velun::async_error_occurred = false;
    sycl::free(scratch, *q);
    hostsycl::testing::reset();
}

// ---- usm_host_accessor ------------------------------------------------------------------------

struct view_case {
    // mode is the view's access mode, write_back_target says whether the grid keeps its target,
    // and staged is the expected outcome.
    device_case device;
    sycl::access_mode mode;
    bool write_back_target;
    bool staged;
};

class Views : public DeviceTestWithParam<view_case> {};

TEST_P(Views, StagesOnlyWhereTheGridIsNotTheHostsAndCopiesAsTheModeSays) {
    const view_case c = GetParam();
    auto q = open_queue(c.device);
    std::vector<float> host = {1, 2, 3, 4, 5, 6};
    velun::usm_ptr<float, 2> grid(sycl::range<2>(2, 3), *q, host.data(), c.write_back_target, false);
    if (!c.write_back_target) grid->write_back_target = nullptr;
    {
        velun::usm_host_accessor<float, 2> view(grid, c.mode);
        EXPECT_EQ(view.is_staged(), c.staged);
        // A staged view has its own host array; otherwise it points straight at the grid's memory.
        EXPECT_EQ(view.get() == grid.get(), !c.staged);
        ASSERT_EQ(view.size(), 6u);
        if (c.mode != sycl::access_mode::write) {
            EXPECT_EQ(view[4], 5.0f) << "read views see the grid";
        }
        for (size_t i = 0; i < view.size(); ++i) view[i] = 10.0f * float(i);
    }
    const std::vector<float> now = read_back(grid);
    // Writes reach the grid unless the view is read-only and staged. A staged read copy is thrown
    // away, so on the GPU now[4] stays 5, while an unstaged CPU read view already wrote 40.
    const bool kept = c.mode != sycl::access_mode::read || !c.staged;
    EXPECT_EQ(now[4], kept ? 40.0f : 5.0f);
}

// On the GPU every view is staged. On the CPU only a writing view of a grid that keeps its target
// is staged.
INSTANTIATE_TEST_SUITE_P(
    Modes, Views,
    ::testing::Values(view_case{device_case::discrete_gpu, sycl::access_mode::read, true, true},
                      view_case{device_case::discrete_gpu, sycl::access_mode::write, true, true},
                      view_case{device_case::discrete_gpu, sycl::access_mode::read_write, false, true},
                      view_case{device_case::host_cpu, sycl::access_mode::read, true, false},
                      view_case{device_case::host_cpu, sycl::access_mode::write, false, false},
                      view_case{device_case::host_cpu, sycl::access_mode::write, true, true},
                      view_case{device_case::host_cpu, sycl::access_mode::read_write, true, true}),
    [](const auto& info) {
        const auto m = info.param.mode;
        return name_of(info.param.device) + (m == sycl::access_mode::read ? "_Read" : m == sycl::access_mode::write ? "_Write" : "_ReadWrite") +
               (info.param.write_back_target ? "_Target" : "_NoTarget");
    });

// Without a pinned pool, a staged view uses an ordinary array. Making a SimulationBase creates the
// global pool, and a view then borrows one block and returns it to the free list when it goes. The
// next view gets that same block back, and it reads the 7 that the read_write view copied into the
// grid.
TEST(ViewsOnGpu, StageIntoPinnedBlocksWhileASimulationRunsAndOrdinaryArraysOtherwise) {
    hostsycl::testing::reset();
    testing_bridge::reset();
    auto q = open_queue(device_case::discrete_gpu);
    velun::usm_ptr<float, 2> grid(sycl::range<2>(4, 4), *q);
    q->fill(grid.get(), 2.0f, 16).wait();
    {
        ASSERT_EQ(pinned_memory_pool, nullptr);
        velun::usm_host_accessor<float, 2> view(grid, sycl::access_mode::read);
        EXPECT_TRUE(view.is_staged());
        EXPECT_EQ(view[15], 2.0f);
    }
    {
        SimulationBase simulation(testing_bridge::make_bridge<0>(), *q);
        ASSERT_NE(pinned_memory_pool, nullptr);
        ASSERT_TRUE(pinned_memory_pool->enabled());
        const float* lent = nullptr;
        {
            velun::usm_host_accessor<float, 2> view(grid, sycl::access_mode::read_write);
            lent = view.get();
            ASSERT_EQ(pinned_memory_pool->blocks_in_use().size(), 1u);
            EXPECT_EQ(pinned_memory_pool->blocks_in_use()[0].address, lent);
            view[0] = 7.0f;
        }
        EXPECT_TRUE(pinned_memory_pool->blocks_in_use().empty());
        ASSERT_EQ(pinned_memory_pool->free_blocks().size(), 1u);
        velun::usm_host_accessor<float, 2> again(grid, sycl::access_mode::read);
        EXPECT_EQ(again.get(), lent) << "the returned block is lent again";
        EXPECT_EQ(again[0], 7.0f);
    }
    hostsycl::testing::reset();
}

// Every element type the device grids are made of, through a host view of a copied grid.
template <class T>
T value_of(unsigned i) {
    // Gives each index a distinct value of the type, for example (2, 2.5, -2) for three floats and
    // 6 for scalars.
    if constexpr (std::is_same_v<T, sycl::vec<float, 3>>)
        return T(float(i), float(i) + 0.5f, -float(i));
    else if constexpr (std::is_same_v<T, sycl::vec<unsigned, 3>>)
        return T(i, i + 1u, i * 2u);
    else if constexpr (std::is_same_v<T, sycl::vec<float, 2>>)
        return T(float(i), -float(i));
    else
        return T(i * 3u);
}

template <class T>
bool same(const T& a, const T& b) {
    // Byte comparison, because == on sycl::vec yields a per-component vector, not a bool.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
class ElementTypes : public DeviceTest {};
using element_types =
    ::testing::Types<float, uint32_t, uint64_t, sycl::vec<float, 3>, sycl::vec<unsigned, 3>, sycl::vec<float, 2>>;
TYPED_TEST_SUITE(ElementTypes, element_types);

TYPED_TEST(ElementTypes, WriteViewFillsADeviceGridThatWritesBackToTheHost) {
    using T = TypeParam;
    auto q = open_queue(device_case::discrete_gpu);
    std::vector<T> host(6, value_of<T>(99));
    {
        // Zero-copy is asked, but on the discrete GPU the grid is still a separate copy, with
        // write-back to host.
        velun::usm_ptr<T, 1> grid(sycl::range<1>(6), *q, host.data(), true, true);
        {
            velun::usm_host_accessor<T, 1> view(grid, sycl::access_mode::write);
            for (unsigned i = 0; i < 6; ++i) view[i] = value_of<T>(i);
        }
        velun::usm_host_accessor<T, 1> check(grid, sycl::access_mode::read);
        EXPECT_TRUE(same(check[5], value_of<T>(5)));
        // The read view sees the new values while the host array still holds 99 until the grid is
        // destroyed.
        EXPECT_TRUE(same(host[5], value_of<T>(99))) << "written back only when the grid goes";
    }
    for (unsigned i = 0; i < 6; ++i) EXPECT_TRUE(same(host[i], value_of<T>(i))) << i;
}

}  // namespace
