// ParallelErosionSimulation driven like a host, compared bit for bit with the plain twin of the
// whole run: every level, its scheduled rounds and strengths, and the folds between levels.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include <velun/erosion.h>

#include "gpu_erosion/naive_run.h"
#include "support/erosion_parameters.h"
#include "support/field.h"
#include "support/gpu_devices.h"
#include "support/library_halving.h"
#include "support/recording_bridge.h"
#include "support/same_bits.h"

namespace {

using gpu_test::device_case;

naive::Grid<float> halve(const naive::Grid<float>& g) {
    test_grids::Field f(g.cols, g.rows);
    f.v = g.v;
    const test_grids::Field h = test_grids::library_halving(f);
    naive::Grid<float> out(h.H, h.W);
    out.v = h.v;
    return out;
}

// Hills on a slope with a little noise: enough relief for every stage to act.
naive::Grid<float> terrain(int rows, int cols, uint32_t seed) {
    return naive::noisy_grid(rows, cols, seed, 0.3f, [](int x, int y) {
        return 6.0f * std::sin(0.19f * float(x)) * std::cos(0.13f * float(y)) + 0.2f * float(x) + 0.1f * float(y);
    });
}

struct WholeRun {
    std::string name;
    int cols, rows;
    float extent, feature_size, rounds_factor;
    erosion_parameters::Stages stages;
    float shape_amount, shape_scale;
    std::vector<int> rounds;  // worked by hand, coarsest level first
    device_case device;
};

void PrintTo(const WholeRun& c, std::ostream* os) { *os << c.name; }

class ErosionWholeRun : public gpu_test::DeviceTestWithParam<WholeRun> {};

TEST_P(ErosionWholeRun, MatchesTheTwin) {
    const WholeRun& c = GetParam();
    ParallelErosionParameters p =
        erosion_parameters::filled(c.cols, c.rows, c.extent, c.feature_size, c.rounds_factor, 7, c.stages);
    p.shape_amount = c.shape_amount;
    p.shape_scale = c.shape_scale;
    const naive::Grid<float> h = terrain(c.rows, c.cols, uint32_t(c.cols + c.rows));

    const naive::RunResult twin = naive::run(h, p, halve);
    EXPECT_EQ(twin.rounds, c.rounds);

    const size_t n = h.v.size();
    std::vector<float> heights = h.v, flow(n, 5.0f), deposition(n, 5.0f), activity(n, 0.0f), erosion(n, 5.0f);
    auto q = gpu_test::open_queue(c.device);
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    ASSERT_EQ(ParallelErosionSimulation(q.get(), heights.data(), nullptr, flow.data(), deposition.data(),
                                        activity.data(), erosion.data(), &p, &bridge),
              0);
    EXPECT_TRUE(test_grids::same_bits(heights, twin.heights.v)) << "heights";
    EXPECT_TRUE(test_grids::same_bits(flow, twin.flow_map.v)) << "flow";
    EXPECT_TRUE(test_grids::same_bits(deposition, twin.deposition.v)) << "deposition";
    EXPECT_TRUE(test_grids::same_bits(erosion, twin.erosion.v)) << "erosion";

    // The run did move material, so the comparison is not between two untouched grids.
    double moved = 0.0;
    for (size_t i = 0; i < n; ++i) moved += std::fabs(double(heights[i]) - double(h.v[i]));
    EXPECT_GT(moved, 1.0);
}

// Rounds per level: ceil(rounds_factor * (1, or g on the coarsest level) * 0.5^(x - 4/3 + 4/3 e^(-0.75 x)))
// with x = max(0, g + i - 3.5) and g the fraction of Q = log2(feature / extent * 0.5 * width).
const erosion_parameters::Stages no_shape = erosion_parameters::moderate;
INSTANTIATE_TEST_SUITE_P(
    Levels, ErosionWholeRun,
    ::testing::Values(
        // Q = log2(100 / 640 * 0.5 * 64) = log2(5) = 2.3219: L = 3, g = 0.3219, x = 0 on all levels:
        // ceil(8 * 0.3219) = ceil(2.58) = 3, then 8, 8.
        WholeRun{"three levels with shaping", 64, 64, 640.0f, 100.0f, 8.0f, erosion_parameters::shallow, 0.3f, 0.5f,
                 {3, 8, 8}, device_case::host_cpu},
        WholeRun{"three levels on a simulated GPU", 64, 64, 640.0f, 100.0f, 8.0f, erosion_parameters::shallow, 0.3f,
                 0.5f, {3, 8, 8}, device_case::discrete_gpu},
        // Q = log2(40 / 640 * 0.5 * 64) = log2(2) = 1 exactly: L = 1, g = 1, ceil(6 * 1) = 6.
        WholeRun{"one level, Q an integer", 64, 48, 640.0f, 40.0f, 6.0f, erosion_parameters::moderate, 0.4f, 0.0f,
                 {6}, device_case::host_cpu},
        // b = 537.6 / 128 = 4.2 is clamped to 0.36666667 - 0.16666667 / (25.2 - 0.2) = 0.36;
        // Q = log2(0.36 * 0.5 * 128) = log2(23.04) = 4.526: L = 5, g = 0.526.
        // i = 0: ceil(40 * 0.526) = ceil(21.04) = 22; i = 1, 2: x = 0, 40;
        // i = 3: x = 0.026, 0.5^(0.026 - 1.3333 + 1.3333 * 0.9807) = 0.5^0.00025, 39.993 -> 40;
        // i = 4: x = 1.026, 0.5^(1.026 - 1.3333 + 1.3333 * 0.4633) = 0.5^0.3104 = 0.8064, 32.26 -> 33.
        WholeRun{"five levels, clamped feature, no shaping", 128, 128, 128.0f, 537.6f, 40.0f, no_shape, 0.0f, 0.5f,
                 {22, 40, 40, 40, 33}, device_case::host_cpu}),
    [](const ::testing::TestParamInfo<WholeRun>& info) {
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    });

}  // namespace
