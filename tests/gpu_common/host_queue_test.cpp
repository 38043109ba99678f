// Tests that need no simulated device: the build's own exports on "cpu", as a host drives them,
// against the naive twins. They build and run with any SYCL implementation.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <velun/devices.h>
#include <velun/median_filter.h>

#include "gpu_common/reference.h"

namespace {

using reference::grid;

// Closes each HostQueue through DestroySyclQueue at scope end, also when an ASSERT returns early.
struct QueueCloser {
    void operator()(VelunSyclQueue* q) const { DestroySyclQueue(q); }
};
using HostQueue = std::unique_ptr<VelunSyclQueue, QueueCloser>;

// Every bridge callback is a no-op lambda, so none is left null; the queue returned may be null,
// which callers assert against.
HostQueue open_cpu() {
    InteropBridge bridge{};
    bridge.progress = [](double) {};
    bridge.is_cancelled = [] { return false; };
    bridge.log_info = bridge.log_memory_error = bridge.log_error = [](const char*) {};
    bridge.memory_allocated = bridge.memory_released = [](int64_t) {};
    bridge.reserved = [] {};
    return HostQueue(CreateSyclQueue("cpu", &bridge));
}

TEST(HostQueue, MedianFilterMatchesTheNaiveTwin) {
    HostQueue q = open_cpu();
    ASSERT_NE(q, nullptr);
    struct Case {
        uint32_t size;
        int32_t radius;
        uint32_t iterations;
    };
    // Sizes that are not multiples of 32, radii up to 8 and up to three passes; each size seeds
    // its own grid with 7 + size.
    for (const Case c : {Case{64, 1, 1}, Case{70, 3, 2}, Case{33, 8, 1}, Case{5, 2, 3}}) {
        SCOPED_TRACE(testing::Message() << c.size << " r" << c.radius << " x" << c.iterations);
        const grid input = reference::random_grid(size_t(c.size) * c.size, 7 + c.size);
        grid g = input;
        const MedianFilterParameters p{c.size, c.radius, c.iterations, 0};
        ASSERT_EQ(MedianFilter(q.get(), g.data(), &p), 0);
        EXPECT_EQ(g, reference::median_filter(input, int(c.size), c.radius, int(c.iterations)));
    }
}

TEST(HostQueue, DescribesAndListsWithoutFailing) {
    HostQueue q = open_cpu();
    ASSERT_NE(q, nullptr);
    DeviceInfo* info = GetDeviceInfo(q.get());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->label, "");
    EXPECT_TRUE(info->kind == DeviceKind::Cpu || info->kind == DeviceKind::OtherCpu);
    FreeDeviceInfo(info);

    DeviceInfo* devices = nullptr;
    // Starts at -1 so the check below fails if GetDevices leaves the count unwritten.
    int32_t count = -1;
    GetDevices(&devices, &count);
    ASSERT_NE(devices, nullptr);
    EXPECT_GE(count, 0);
    FreeDevices(devices);
}

}  // namespace
