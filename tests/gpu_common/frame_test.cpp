/*
 * Tests velun::run_simulation_export through the run_frame wrapper on the host CPU and on
 * simulated integrated and discrete GPUs. A run checks its arguments and probes device memory for
 * the width * height * k estimate. It then reports the figure as allocated, calls the callable
 * with the queue and a bridge, and reports released. Tests tell the stages apart by which recorder
 * of tb::make_bridge<N> receives each report. The unit_bridge above and
 * velun::device_layer::unit_bridge are shared by all tests, so fixtures reset them and tests store
 * numbered bridges into them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/create_buffer.h"
#include "common/export_frame.h"
#include "common/simulation_base.h"
#include "device/async_errors.h"
#include "device/device_info.h"
#include "device/unit_bridge.h"
#include "support/gpu_build.h"
#include "support/gpu_devices.h"

namespace {

using namespace gpu_test;
namespace tb = testing_bridge;

// This test unit's own copy, as an export's unit keeps one.
constinit velun::BridgeCopy unit_bridge;

// 64 * 1024 * 1024 bytes; the smallest grids expect this as their figure, e.g. 1 * 1 * 80 = 80
// bytes is reported as mib64.
constexpr int64_t mib64 = 67108864;

using run_fn = std::function<int(sycl::queue&, const InteropBridge&)>;

// Every test calls through here, so all runs share the one unit_bridge; report defaults to on, and
// only the WithoutMemoryReport test passes off.
int run_frame(sycl::queue* queue, const InteropBridge* bridge, int32_t width, int32_t height, int64_t k,
              const run_fn& run, velun::memory_report report = velun::memory_report::on) {
    return velun::run_simulation_export(queue, bridge, unit_bridge, width, height, k, run, report);
}

// Whatever the unit copy holds now receives this text; the test then asks which recorder got it.
void probe_unit_copy(const char* text) { unit_bridge.load().log_info(text); }

// Both unit copies go back to do_nothing_bridge before each test, so a numbered bridge stored by
// an earlier test never hears this test's texts.
class Frame : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        unit_bridge.store(velun::do_nothing_bridge);
        velun::device_layer::unit_bridge.store(velun::do_nothing_bridge);
    }
};

// expected is the byte count that both the allocated and the released report must carry.
struct figure_case {
    device_case device;
    int32_t width, height;
    int64_t k;
    int64_t expected;
};

class FrameFigure : public DeviceTestWithParam<figure_case> {};

// The callable runs exactly once with the frame's own queue, and the host recorder sees allocated,
// the callable's info, then released. Afterwards the unit copy holds the host bridge, so a probe
// through it becomes the host's second info.
TEST_P(FrameFigure, ReportsTheFigureOnceEachWayAndRunsTheSimulation) {
    const figure_case c = GetParam();
    auto queue = open_queue(c.device);
    const InteropBridge host = tb::make_bridge<0>();
    int runs = 0;
    const int result = run_frame(queue.get(), &host, c.width, c.height, c.k, [&](sycl::queue& q, const InteropBridge& b) {
        ++runs;
        EXPECT_EQ(&q, queue.get());
        b.log_info("inside");  // the simulation's copy is the host's record
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(runs, 1);
    const std::vector<std::string> expected_slots = {"allocated", "info", "released"};
    EXPECT_EQ(tb::recorder(0).slots(), expected_slots);
    EXPECT_EQ(tb::recorder(0).of("allocated").at(0).value, double(c.expected));
    EXPECT_EQ(tb::recorder(0).of("released").at(0).value, double(c.expected));
    // Sent after run_frame returned, so it shows what the run left stored in unit_bridge.
    probe_unit_copy("stored");
    EXPECT_EQ(tb::recorder(0).of("info").size(), 2u) << "the host's bridge is the unit's copy now";
}

// In the 1024-square rows the figure is width * height * k, e.g. 1024 * 1024 * 68 = 71303168,
// while 512 * 512 * 68 = 17825792 is expected as mib64. Test names join the device name and the
// row index.
INSTANTIATE_TEST_SUITE_P(
    Devices, FrameFigure,
    ::testing::Values(figure_case{device_case::host_cpu, 1, 1, 80, mib64},
                      figure_case{device_case::integrated_gpu, 1, 1, 80, mib64},
                      figure_case{device_case::discrete_gpu, 1, 1, 80, mib64},
                      figure_case{device_case::host_cpu, 1024, 1024, 80, 83886080},
                      figure_case{device_case::integrated_gpu, 1024, 1024, 68, 71303168},
                      figure_case{device_case::integrated_gpu, 512, 512, 68, mib64},
                      figure_case{device_case::discrete_gpu, 2048, 1024, 80, mib64},
                      // 128 GB: a CPU device is never probed, so this runs and reports the estimate.
                      figure_case{device_case::host_cpu, 40000, 40000, 80, 128000000000}),
    [](const auto& info) { return name_of(info.param.device) + "_" + std::to_string(info.index); });

// On a 4 GiB GPU the peak must reach 1024 * 1024 * 80 = 83886080 bytes plus probe_headroom_bytes,
// yet that test allocation must already be freed inside the callable.
TEST_F(Frame, ProbeAllocatesEstimatePlusHeadroomOnAGpuAndFreesIt) {
    auto queue = open_queue(device_case::discrete_gpu, 4ull << 30);
    const sycl::device d = queue->get_device();
    const InteropBridge host = tb::make_bridge<0>();
    const int result = run_frame(queue.get(), &host, 1024, 1024, 80, [&](sycl::queue&, const InteropBridge&) {
        EXPECT_EQ(hst::memory_in_use(d), 0u) << "the test allocation is freed before the run";
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_GE(hst::peak_memory(d), uint64_t(1024 * 1024 * 80) + uint64_t(velun::probe_headroom_bytes));
}

// On a 1 GiB GPU an estimate exactly the headroom below the device size is accepted and one byte
// more is refused; SIZE_MAX is refused because adding the headroom overflows. The CPU accepts even
// SIZE_MAX.
TEST_F(Frame, MemoryProbeBoundary) {
    const uint64_t memory = 1ull << 30;
    auto gpu = open_queue(device_case::discrete_gpu, memory);
    const size_t fits = size_t(memory) - size_t(velun::probe_headroom_bytes);
    EXPECT_TRUE(velun::has_enough_device_memory(*gpu, fits));
    EXPECT_FALSE(velun::has_enough_device_memory(*gpu, fits + 1));
    EXPECT_FALSE(velun::has_enough_device_memory(*gpu, SIZE_MAX)) << "estimate plus headroom overflows";
    // A drop left pending would swallow the next unrelated asynchronous error.
    EXPECT_FALSE(velun::drop_next_async_errors) << "the probe leaves no drop pending";
    auto cpu = open_queue(device_case::host_cpu);
    EXPECT_TRUE(velun::has_enough_device_memory(*cpu, SIZE_MAX));
}

// 4096 * 4096 * 80 = 1342177280 bytes exceeds the 1 GiB device, so each GPU kind returns 2 before
// any report or callback. Bridge 1 is still in the unit copy, so a refused probe doesn't replace
// it. The resets run for each device so the second pass starts clean.
TEST_F(Frame, GridTooLargeForTheGpuReturnsTwoWithoutAnyCallback) {
    for (device_case c : {device_case::integrated_gpu, device_case::discrete_gpu}) {
        hst::reset();
        tb::reset();
        auto queue = open_queue(c, 1ull << 30);
        unit_bridge.store(tb::make_bridge<1>());
        const InteropBridge host = tb::make_bridge<0>();
        bool ran = false;
        const int result = run_frame(queue.get(), &host, 4096, 4096, 80, [&](sycl::queue&, const InteropBridge&) {
            ran = true;
            return 0;
        });
        EXPECT_EQ(result, 2) << name_of(c);
        EXPECT_FALSE(ran);
        EXPECT_TRUE(tb::recorder(0).calls.empty()) << name_of(c);
        probe_unit_copy("previous");
        EXPECT_EQ(tb::recorder(1).of("info").size(), 1u) << "the unit copy keeps the earlier bridge";
    }
}

// Each bad argument returns 3 without a callback or a host report, and bridge 1 stays in the unit
// copy throughout.
TEST_F(Frame, BadArgumentsReturnThreeAndTouchNothing) {
    auto queue = open_queue(device_case::host_cpu);
    unit_bridge.store(tb::make_bridge<1>());
    const InteropBridge host = tb::make_bridge<0>();
    struct bad_case {
        const char* what;
        sycl::queue* queue;
        const InteropBridge* bridge;
        int32_t width, height;
    };
    for (const bad_case& c : {bad_case{"null queue", nullptr, &host, 8, 8}, bad_case{"null bridge", queue.get(), nullptr, 8, 8},
                              bad_case{"zero width", queue.get(), &host, 0, 8},
                              bad_case{"negative height", queue.get(), &host, 8, -1}}) {
        bool ran = false;
        const int result = run_frame(c.queue, c.bridge, c.width, c.height, 80, [&](sycl::queue&, const InteropBridge&) {
            ran = true;
            return 0;
        });
        EXPECT_EQ(result, 3) << c.what;
        EXPECT_FALSE(ran) << c.what;
    }
    EXPECT_TRUE(tb::recorder(0).calls.empty());
    probe_unit_copy("previous");
    EXPECT_EQ(tb::recorder(1).of("info").size(), 1u);
}

// INT64_MAX / 65536 is 2^47 - 1, so 65536 * 2 * k is 2^64 - 2^17, past the int64 range; even the
// host CPU, whose probe accepts any estimate, returns 2 and sends nothing.
TEST_F(Frame, EstimateBeyondSixtyFourBitsIsNotEnoughMemory) {
    auto queue = open_queue(device_case::host_cpu);
    const InteropBridge host = tb::make_bridge<0>();
    const int result = run_frame(queue.get(), &host, 65536, 2, INT64_MAX / 65536,
                                 [](sycl::queue&, const InteropBridge&) { return 0; });
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(tb::recorder(0).calls.empty());
}

// 2^31 cells or more are refused before the probe, on every device, whatever the estimate: one
// text, no memory figure, the run never entered.
TEST_F(Frame, GridsOfTwoToTheThirtyOneCellsAreRefusedWithAText) {
    struct size_case {
        int32_t width, height;
        bool refused;
    };
    for (const device_case device : {device_case::host_cpu, device_case::discrete_gpu}) {
        // Refused: INT32_MAX squared, 2^32 and exactly 2^31 cells. Accepted: 1 * INT32_MAX = 2^31
        // - 1 and 65536 * 32767 = 2^31 - 65536.
        for (const size_case c : {size_case{INT32_MAX, INT32_MAX, true}, size_case{65536, 65536, true},
                                  size_case{65536, 32768, true}, size_case{1, INT32_MAX, false},
                                  size_case{65536, 32767, false}}) {
            SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
            // Reset per case so slots() counts only this run's reports.
            tb::reset();
            auto queue = open_queue(device);
            const InteropBridge host = tb::make_bridge<0>();
            int runs = 0;
            const int result = run_frame(queue.get(), &host, c.width, c.height, 80, [&](sycl::queue&, const InteropBridge&) {
                ++runs;
                return 0;
            });
            if (!c.refused) {
                // Below the limit the probe decides: the host CPU runs (the callable touches no
                // grid), a GPU of 8 GiB has too little memory and hears nothing.
                const bool cpu = device == device_case::host_cpu;
                EXPECT_EQ(result, cpu ? 0 : 2);
                EXPECT_EQ(runs, cpu ? 1 : 0);
                EXPECT_EQ(tb::recorder(0).of("error").size(), 0u);
                if (!cpu) {
                    EXPECT_TRUE(tb::recorder(0).calls.empty());
                }
                continue;
            }
            // A refused grid returns 3 and sends exactly one error text, with no allocated or
            // released figure.
            EXPECT_EQ(result, 3);
            EXPECT_EQ(runs, 0);
            const std::vector<std::string> slots = {"error"};
            EXPECT_EQ(tb::recorder(0).slots(), slots);
            EXPECT_EQ(tb::recorder(0).of("error").at(0).text, "Error: grids need fewer than 2^31 cells");
        }
    }
}

// One exception kind the callable throws, with its result code, the recorder slot its text lands
// in, and a builder for the exact text.
struct error_case {
    const char* label;
    std::function<void()> raise;
    int expected_result;
    const char* slot;
    // The text, given the device's display name and backend.
    std::function<std::string(const std::string&, const std::string&)> text;
};

// Gives the what() text this implementation produces for that code and message, so expected texts
// assume no particular format.
std::string what_of(sycl::errc code, const char* text) { return sycl::exception(sycl::make_error_code(code), text).what(); }

// A function-local static, so the test body and the name generator below index the same four cases
// through error_on_device::error. An allocation error gives 2 in memory_error, and each other kind
// gives 3 in error. The two non-SYCL kinds carry no device name.
const std::vector<error_case>& error_cases() {
    static const std::vector<error_case> cases = {
        {"MemoryAllocation",
         [] { throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation), "no room left"); }, 2,
         "memory_error",
         [](const std::string& name, const std::string& backend) {
             return "Memory allocation error on device " + name + " (" + backend + "): " +
                    what_of(sycl::errc::memory_allocation, "no room left");
         }},
        {"OtherSyclError", [] { throw sycl::exception(sycl::make_error_code(sycl::errc::runtime), "kernel broke"); }, 3,
         "error",
         [](const std::string& name, const std::string& backend) {
             return "Runtime error on device " + name + " (" + backend + "): " + what_of(sycl::errc::runtime, "kernel broke");
         }},
        {"StandardError", [] { throw std::invalid_argument("extent must be positive"); }, 3, "error",
         [](const std::string&, const std::string&) { return std::string("Error: extent must be positive"); }},
        {"AnythingElse", [] { throw 42; }, 3, "error",
         [](const std::string&, const std::string&) { return std::string("Unknown exception occurred."); }},
    };
    return cases;
}

struct error_on_device {
    size_t error;
    device_case device;
};

class FrameErrors : public DeviceTestWithParam<error_on_device> {};

// Even when the callable throws, slots arrive as allocated, the error slot, released, and the
// released figure equals the allocated one.
TEST_P(FrameErrors, EachErrorKindGivesItsCodeAndExactTextThroughTheUnitCopy) {
    const error_case& c = error_cases()[GetParam().error];
    auto queue = open_queue(GetParam().device);
    // FrameErrors doesn't derive from Frame, so it resets the unit copy itself.
    unit_bridge.store(velun::do_nothing_bridge);
    const InteropBridge host = tb::make_bridge<0>();
    const int result = run_frame(queue.get(), &host, 64, 64, 80, [&](sycl::queue&, const InteropBridge&) -> int {
        c.raise();
        return 0;
    });
    EXPECT_EQ(result, c.expected_result);
    // The text names the build's host device on the CPU and simulated_gpu_name on the GPU.
    const std::string name =
        GetParam().device == device_case::host_cpu ? gpu_build::current().host_device_name : simulated_gpu_name;
    const std::string backend = velun::backend_name(queue->get_device());
    const std::vector<std::string> slots = {"allocated", c.slot, "released"};
    EXPECT_EQ(tb::recorder(0).slots(), slots);
    EXPECT_EQ(tb::recorder(0).of(c.slot).at(0).text, c.text(name, backend));
    EXPECT_EQ(tb::recorder(0).of("released").at(0).value, tb::recorder(0).of("allocated").at(0).value);
}

// All four kinds on the discrete GPU; the host CPU repeats only the two SYCL kinds, whose texts
// carry a device name.
INSTANTIATE_TEST_SUITE_P(Kinds, FrameErrors,
                         ::testing::Values(error_on_device{0, device_case::discrete_gpu}, error_on_device{1, device_case::discrete_gpu},
                                           error_on_device{2, device_case::discrete_gpu}, error_on_device{3, device_case::discrete_gpu},
                                           error_on_device{0, device_case::host_cpu}, error_on_device{1, device_case::host_cpu}),
                         [](const auto& info) {
                             return std::string(error_cases()[info.param.error].label) + "_" + name_of(info.param.device);
                         });

// With the legacy host name on, device_display_name is the CPU brand string and error texts begin
// with it; rfind(prefix, 0) == 0 is a prefix test.
TEST_F(Frame, OldHostDeviceNameShowsTheProcessorInMessages) {
    if (gpu_build::current().id == gpu_build::build::oneapi) GTEST_SKIP() << "only AdaptiveCpp's host device had that name";
    hst::use_legacy_host_name(true);
    auto queue = open_queue(device_case::host_cpu);
    EXPECT_EQ(velun::device_display_name(*queue), velun::cpu_brand_string());
    const InteropBridge host = tb::make_bridge<0>();
    run_frame(queue.get(), &host, 8, 8, 80, [](sycl::queue&, const InteropBridge&) -> int {
        throw sycl::exception(sycl::make_error_code(sycl::errc::runtime), "x");
    });
    const std::string text = tb::recorder(0).of("error").at(0).text;
    EXPECT_EQ(text.rfind("Runtime error on device " + velun::cpu_brand_string() + " (", 0), 0u) << text;
    // Switched off before the end so the legacy name can't leak into later tests, and checked to
    // restore the usual name.
    hst::use_legacy_host_name(false);
    EXPECT_EQ(velun::device_display_name(*queue), "AdaptiveCpp OpenMP host device");
}

// A kernel that finishes its own work but whose device raises an asynchronous error: the frame's
// final delivery reports it through the device layer's bridge and the result is 3, after the
// GPU probe (whose drop flag must not swallow it).
TEST_F(Frame, AsynchronousErrorMakesAFinishedOrCancelledRunReturnThree) {
    // Status 0 (finished) and 1 (cancelled) both become 3. The text goes to bridge 1 in the device
    // layer's copy, and the host gets released once and no error.
    for (int status : {0, 1}) {
        hst::reset();
        tb::reset();
        auto queue = open_queue(device_case::discrete_gpu);
        velun::device_layer::unit_bridge.store(tb::make_bridge<1>());
        const InteropBridge host = tb::make_bridge<0>();
        std::vector<float> grid(16, 0.0f);
        const int result = run_frame(queue.get(), &host, 4, 4, 80, [&](sycl::queue& q, const InteropBridge&) {
            hst::inject_kernel_fault(q.get_device(), 1, hst::kernel_fault::async_error);
            auto buffer = velun::create_buffer(grid.data(), sycl::range<2>(4, 4), q, true);
            q.submit([&](sycl::handler& h) {
                sycl::accessor a(buffer, h, sycl::write_only);
                h.parallel_for(buffer.get_range(), [=](sycl::item<2> it) { a[it] = 1.0f; });
            });
            return status;
        });
        EXPECT_EQ(result, 3) << "status " << status;
        auto texts = tb::recorder(1).of("error");
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].text.rfind("Caught asynchronous SYCL exception: ", 0), 0u) << texts[0].text;
        EXPECT_EQ(tb::recorder(0).of("released").size(), 1u);
        EXPECT_TRUE(tb::recorder(0).of("error").empty()) << "the frame itself sends no text";
    }
}

// A runtime that raises an asynchronous error for the probe's own failed allocation: the probe
// drops that batch silently, and a later, unrelated device error is still reported.
TEST_F(Frame, ProbeDropsOnlyItsOwnAsynchronousErrors) {
    // A 1 GiB GPU that raises an asynchronous error whenever an allocation fails, so the probe's
    // refused 4096 * 4096 * 80 byte allocation causes one.
    hst::simulated_device spec;
    spec.name = simulated_gpu_name;
    spec.global_mem_size = 1ull << 30;
    spec.async_error_on_failed_allocation = true;
    auto queue = velun::make_device_queue(hst::add_device(spec));
    velun::device_layer::unit_bridge.store(tb::make_bridge<1>());
    const InteropBridge host = tb::make_bridge<0>();
    auto nothing = [](sycl::queue&, const InteropBridge&) { return 0; };
    // Result 2, nothing on either bridge, and no error left pending.
    EXPECT_EQ(run_frame(queue.get(), &host, 4096, 4096, 80, nothing), 2);
    EXPECT_TRUE(tb::recorder(0).calls.empty());
    EXPECT_TRUE(tb::recorder(1).calls.empty()) << "the probe's own error is not reported";
    EXPECT_EQ(hst::pending_async_errors(), 0u);

    // A later injected fault still reaches bridge 1 once throw_asynchronous delivers it, so the
    // probe's drop did not outlive its own batch.
    hst::inject_kernel_fault(queue->get_device(), 1, hst::kernel_fault::async_error);
    float* cell = sycl::malloc_device<float>(1, *queue);
    queue->single_task([=] { cell[0] = 1.0f; });
    queue->wait();
    queue->throw_asynchronous();
    EXPECT_EQ(tb::recorder(1).of("error").size(), 1u) << "a later error reaches the host";
    sycl::free(cell, *queue);
}

// memory_released goes through the unit's copy, which the run may see replaced by a later store.
TEST_F(Frame, ReleaseIsReportedThroughTheUnitCopy) {
    // allocated goes to the host bridge, but the callable then stores bridge 1, and released goes
    // through what the unit copy holds at the end.
    auto queue = open_queue(device_case::host_cpu);
    const InteropBridge host = tb::make_bridge<0>();
    const int result = run_frame(queue.get(), &host, 8, 8, 80, [](sycl::queue&, const InteropBridge&) {
        unit_bridge.store(tb::make_bridge<1>());
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tb::recorder(0).slots(), std::vector<std::string>{"allocated"});
    EXPECT_EQ(tb::recorder(1).slots(), std::vector<std::string>{"released"});
}

// The way the simulation exports use the frame: the object, built on SimulationBase inside the
// callable, reports progress 0 first and its cancelled flag becomes the result.
TEST_F(Frame, SimulationObjectCancelledAtItsFirstReportGivesOne) {
    // Does 100 units of work one step at a time and stops once cancelled is set.
    struct Simulation : SimulationBase {
        using SimulationBase::SimulationBase;
        void run() {
            add_work(100);
            for (int i = 0; i < 100 && !cancelled; ++i) advance(1);
        }
    };
    auto queue = open_queue(device_case::discrete_gpu);
    // Every is_cancelled query on bridge 0 answers true.
    tb::recorder(0).cancel = true;
    const InteropBridge host = tb::make_bridge<0>();
    const int result = run_frame(queue.get(), &host, 16, 16, 68, [](sycl::queue& q, const InteropBridge& b) {
        Simulation simulation(b, q);
        simulation.run();
        return simulation.cancelled ? 1 : 0;
    });
    // Expected order: progress 0, progress 5, one is_cancelled that ends the loop, then released;
    // the callable maps cancelled to 1.
    EXPECT_EQ(result, 1);
    const std::vector<std::string> slots = {"allocated", "progress", "progress", "is_cancelled", "released"};
    EXPECT_EQ(tb::recorder(0).slots(), slots);
    const auto progress = tb::recorder(0).of("progress");
    EXPECT_EQ(progress.at(0).value, 0.0);
    EXPECT_EQ(progress.at(1).value, 5.0);
}

struct write_back_case {
    device_case device;
    int status;  // 0 done, 1 cancelled, -1 throws after the kernel
};

class FrameWriteBack : public DeviceTestWithParam<write_back_case> {};

// Cells start at -1 and the kernel writes row * 100 + column, e.g. x 3, y 2 gives 203. The host
// grid must hold every value whether the callable returns 0 or 1 or throws, and a throw gives 3.
TEST_P(FrameWriteBack, HostGridHoldsTheKernelResultsWhateverTheOutcome) {
    const write_back_case c = GetParam();
    auto queue = open_queue(c.device);
    const InteropBridge host = tb::make_bridge<0>();
    const int width = 7, height = 5;
    std::vector<float> grid(size_t(width) * height, -1.0f);
    const int result = run_frame(queue.get(), &host, width, height, 80, [&](sycl::queue& q, const InteropBridge&) {
        // The range is (height, width), so it[0] is the row and it[1] the column, matching grid[y
        // * width + x].
        auto buffer = velun::create_buffer(grid.data(), sycl::range<2>(height, width), q, true);
        q.submit([&](sycl::handler& h) {
            sycl::accessor a(buffer, h, sycl::read_write);
            h.parallel_for(buffer.get_range(), [=](sycl::item<2> it) { a[it] = float(it[0] * 100 + it[1]); });
        });
        if (c.status < 0) throw std::runtime_error("stopped");
        return c.status;
    });
    EXPECT_EQ(result, c.status < 0 ? 3 : c.status);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ASSERT_EQ(grid[size_t(y) * width + x], float(y * 100 + x)) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, FrameWriteBack,
                         ::testing::Values(write_back_case{device_case::host_cpu, 0}, write_back_case{device_case::host_cpu, 1},
                                           write_back_case{device_case::host_cpu, -1},
                                           write_back_case{device_case::discrete_gpu, 0},
                                           write_back_case{device_case::discrete_gpu, 1},
                                           write_back_case{device_case::discrete_gpu, -1}),
                         [](const auto& info) {
                             const int s = info.param.status;
                             return name_of(info.param.device) + (s == 0 ? "_Done" : s == 1 ? "_Cancelled" : "_Error");
                         });

// With memory_report off, neither run sends allocated or released, and the host bridge isn't
// stored. The failing run's text therefore reaches bridge 1 as Error: followed by what().
TEST_F(Frame, WithoutMemoryReportNothingIsStoredAndTextsGoToTheEarlierBridge) {
    auto queue = open_queue(device_case::discrete_gpu);
    unit_bridge.store(tb::make_bridge<1>());
    const InteropBridge host = tb::make_bridge<0>();
    const int ok = run_frame(queue.get(), &host, 64, 64, 72, [](sycl::queue&, const InteropBridge&) { return 0; },
                             velun::memory_report::off);
    EXPECT_EQ(ok, 0);
    const int failed = run_frame(queue.get(), &host, 64, 64, 72,
                                 [](sycl::queue&, const InteropBridge&) -> int { throw std::runtime_error("sun"); },
                                 velun::memory_report::off);
    EXPECT_EQ(failed, 3);
    EXPECT_TRUE(tb::recorder(0).calls.empty());
    ASSERT_EQ(tb::recorder(1).of("error").size(), 1u);
    EXPECT_EQ(tb::recorder(1).of("error")[0].text, "Error: sun");
}

// Placeholders fill left to right: one without a value stays {}, surplus values are ignored, and
// inserted text is not searched again.
TEST(FrameText, PlaceholdersAreReplacedInOrder) {
    EXPECT_EQ(velun::format_text("a {} b {} c", {"1", "2"}), "a 1 b 2 c");
    EXPECT_EQ(velun::format_text("{}{}", {"x"}), "x{}");
    EXPECT_EQ(velun::format_text("none", {"x"}), "none");
    EXPECT_EQ(velun::format_text("{}", {"{}"}), "{}") << "values are not searched again";
}

}  // namespace
