// A host cancels a long run from another thread: every GPU simulation that asks is_cancelled
// returns its cancel result well within a second or so, memory reports balanced.
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <velun/velun_gpu.h>

#include "support/erosion_parameters.h"
#include "support/gpu_devices.h"
#include "support/recording_bridge.h"

namespace {

using Clock = std::chrono::steady_clock;
using Grid = std::vector<float>;

constexpr int side = 64;
constexpr size_t cells = size_t(side) * size_t(side);
// The particle runs: fewer particles per batch keep one batch, which cannot be interrupted, short.
constexpr int walk_side = 48;

// The cancel comes after the first asks' interval has passed at least once.
constexpr auto cancel_delay = std::chrono::milliseconds(300);
// Far above the asks' interval of 0.25 s; sanitizer builds run the kernels several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr double return_bound_seconds = 10.0;
#else
constexpr double return_bound_seconds = 5.0;
#endif

// A wide bowl: the pit filling leaves it alone, so particles swing across it until their
// step allowance or uphill count ends them, and every slope has material to move.
Grid bowl(int n = side) {
    Grid g(size_t(n) * size_t(n));
    const float c = 0.5f * float(n - 1);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float dx = float(x) - c, dy = float(y) - c;
            g[size_t(x + y * n)] = 0.02f * (dx * dx + dy * dy) + 0.3f * std::sin(0.7f * float(x * y % 13));
        }
    return g;
}

struct Case {
    std::string name;
    int cancel_result;
    // Runs the export on a long record, checks what it leaves in its grids, returns its result.
    std::function<int(sycl::queue*, const InteropBridge*)> run;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The largest path_length the step limit accepts on this width.
constexpr float longest_path = 2730.0f;  // 48 * 2730 + 2 = 131042 steps
constexpr size_t walk_cells = size_t(walk_side) * size_t(walk_side);

int thermal(sycl::queue* q, const InteropBridge* b) {
    ThermalParameters p{};
    p.width = p.height = side;
    p.duration = 1000.0f;
    p.weathering_rate = 5.0f;
    p.weathering_focus = 0.5f;
    p.talus_angle = 35.0f;
    p.feature_size = 8.0f;
    p.extent = float(side);
    p.height_scale = 1.0f;
    p.removal = 0.1f;
    Grid heights = bowl(), loose(cells), weathering(cells);
    const int r = ThermalSimulation(q, heights.data(), loose.data(), weathering.data(), nullptr, nullptr, &p, b);
    for (float v : heights) EXPECT_TRUE(std::isfinite(v)) << "the rebuilt root reaches the host";
    return r;
}

int dunes(sycl::queue* q, const InteropBridge* b) {
    DuneParameters p{};
    p.width = p.height = side;
    p.duration = 1000.0f;
    p.repose_angle = 33.0f;
    p.world_size = float(side);
    p.world_height = 1.0f;
    Grid heights = bowl(), sand(cells, 0.5f), streamlines(cells, 7.0f);
    const int r = DuneSimulation(q, heights.data(), sand.data(), streamlines.data(), &p, b);
    // Only a cancelled run leaves the streamline map all zeros.
    for (float v : streamlines) EXPECT_EQ(v, 0.0f);
    return r;
}

int flow(sycl::queue* q, const InteropBridge* b) {
    FlowParameters p{};
    p.width = p.height = walk_side;
    p.path_length = longest_path;
    p.height_change = 0.1f;
    p.seed = 5;
    Grid heights = bowl(walk_side), map(walk_cells);
    return FlowSimulation(q, heights.data(), map.data(), nullptr, &p, b);
}

int colour(sycl::queue* q, const InteropBridge* b) {
    ColorTransportParameters p{};
    p.width = p.height = walk_side;
    p.path_length = longest_path;
    p.transport_strength = 0.5f;
    p.blend_rate = 0.5f;
    p.height_gain = 0.1f;
    p.color_persistence = 0.5f;
    p.seed = 5;
    Grid heights = bowl(walk_side), c1(walk_cells, 0.2f), c2(walk_cells, 0.5f), c3(walk_cells, 0.8f);
    return ColorTransportSimulation(q, heights.data(), c1.data(), c2.data(), c3.data(), nullptr, nullptr, &p, b);
}

int erosion(sycl::queue* q, const InteropBridge* b) {
    const ParallelErosionParameters p =
        erosion_parameters::filled(side, side, 10.0f * side, 100.0f, 1e7f, 7, erosion_parameters::moderate);
    Grid heights = bowl(), flow_map(cells), deposition(cells), erosion_grid(cells);
    return ParallelErosionSimulation(q, heights.data(), nullptr, flow_map.data(), deposition.data(), nullptr,
                                     erosion_grid.data(), &p, b);
}

class CancelFromAnotherThread : public gpu_test::DeviceTestWithParam<Case> {};

TEST_P(CancelFromAnotherThread, ReturnsTheCancelResultWithinTheBound) {
    const Case& c = GetParam();
    auto queue = gpu_test::default_model_queue(gpu_test::device_case::host_cpu);
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    auto& recorder = testing_bridge::recorder();

    Clock::time_point cancelled_at;
    std::thread host([&] {
        std::this_thread::sleep_for(cancel_delay);
        std::lock_guard lock(recorder.mutex);
        cancelled_at = Clock::now();
        recorder.cancel = true;
    });
    const int result = c.run(queue.get(), &bridge);
    const Clock::time_point returned_at = Clock::now();
    host.join();

    EXPECT_EQ(result, c.cancel_result);
    EXPECT_TRUE(recorder.of("error").empty()) << recorder.of("error")[0].text;
    const double seconds = std::chrono::duration<double>(returned_at - cancelled_at).count();
    EXPECT_LT(seconds, return_bound_seconds);
    RecordProperty("seconds_from_cancel_to_return", std::to_string(seconds));
    const auto allocated = recorder.of("allocated"), released = recorder.of("released");
    ASSERT_EQ(allocated.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].value, allocated[0].value);
}

INSTANTIATE_TEST_SUITE_P(Simulations, CancelFromAnotherThread,
                         ::testing::Values(Case{"Thermal", 1, thermal}, Case{"Dunes", 0, dunes},
                                           Case{"Flow", 1, flow}, Case{"ColourTransport", 1, colour},
                                           Case{"Erosion", 1, erosion}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
