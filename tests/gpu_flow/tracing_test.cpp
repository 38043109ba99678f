// Tracing through the flow member on small grids, against the twin and hand counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "gpu_flow/flow_grids.h"

namespace {

using flow_test::Field;
using flow_test::Simulation;

// Summing in double adds the whole-number counts exactly.
double total(const Field& f) { return std::accumulate(f.v.begin(), f.v.end(), 0.0); }

// Heights fall 0.5 per column and rise 0.25 per row, so downhill points the same way everywhere:
// toward larger x and smaller y.
Field plane(int W, int H) {
    Field f(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) f.at(y, x) = 0.5f * float(W - x) + 0.25f * float(y);
    return f;
}

class FlowTracing : public gpu_test::DeviceTest {};

// On a plane far from the borders: S - 1 visits, and limits 0, 1, 2 give a single visit.
TEST_F(FlowTracing, StepLimitsOnAPlane) {
    const Field h = plane(128, 64);
    Simulation sim(h);
    struct Row {
        uint32_t steps;
        double visits;
    };
    // Once the limit passes 2, the expected visits are the limit minus one.
    for (const Row& r : {Row{0, 1}, Row{1, 1}, Row{2, 1}, Row{3, 2}, Row{16, 15}, Row{30, 29}}) {
        SCOPED_TRACE(r.steps);
        // From (20.5, 31.5), even 29 unit moves stay well inside the 128 × 64 grid.
        const Field counts = sim.trace(h, {{20.5f, 31.5f}}, r.steps);
        EXPECT_EQ(total(counts), r.visits);
        const Field twin_counts = [&] {
            Field c(128, 64, 0.0f);
            naive_flow::trace(0, {20.5f, 31.5f}, sim.p.seed, r.steps, h, c, naive_ct::directions(sim.p.seed));
            return c;
        }();
        EXPECT_TRUE(flow_test::same_bits(counts.v, twin_counts.v));
    }
}

TEST_F(FlowTracing, StartsWithoutVisits) {
    const Field h = plane(16, 12);
    Simulation sim(h);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // On a 16×12 grid, x of 15 or more, or y of 11 or more, is past the inside; negative and NaN
    // coordinates fail as well.
    EXPECT_EQ(total(sim.trace(h, {{15.0f, 4.5f}, {15.5f, 4.5f}, {4.5f, 11.0f}, {-0.01f, 4.5f}, {4.5f, -2.0f},
                                  {nan, 3.0f}, {3.0f, nan}},
                            16)),
              0.0);
    const Field flat(16, 12, 2.0f);
    // The flat grid has zero gradient, so no start makes a visit.
    EXPECT_EQ(total(sim.trace(flat, {{4.5f, 4.5f}, {7.2f, 3.9f}}, 16)), 0.0);
    // A first move that leaves the inside: exactly one visit, at the start cell.
    const Field one = sim.trace(h, {{14.2f, 4.5f}}, 16);
    EXPECT_EQ(total(one), 1.0);
    EXPECT_EQ(one.at(4, 14), 1.0f);
}

std::vector<sycl::float2> random_points(int W, int H, int n, unsigned seed) {
    std::mt19937 rng(seed);
    // Points reach one cell beyond each side, so some of them start outside.
    std::uniform_real_distribution<float> dx(-1.0f, float(W) + 1.0f), dy(-1.0f, float(H) + 1.0f);
    std::vector<sycl::float2> points;
    for (int i = 0; i < n; ++i) points.emplace_back(dx(rng), dy(rng));
    return points;
}

// A noisy terrain: the same counts as the twin, on the host with 1 and 8 threads and on a
// simulated GPU; the last row and column never get a visit.
TEST_F(FlowTracing, MatchesTheTwinOnEveryDevice) {
    const int W = 50, H = 40;
    const Field h = naive_ct::terrain(W, H, 3u, 6.0f);
    const auto points = random_points(W, H, 400, 4u);
    Field twin(W, H, 0.0f);
    // The twin takes its directions from the same seed as the device run.
    const auto dirs = naive_ct::directions(flow_test::record(W, H).seed);
    for (uint32_t n = 0; n < points.size(); ++n)
        naive_flow::trace(n, {points[n].x(), points[n].y()}, flow_test::record(W, H).seed, 60, h, twin, dirs);
    // Guards against a terrain on which almost nothing moves, which would make the match trivial.
    ASSERT_GT(total(twin), 2000.0);
    for (auto [threads, device] : {std::pair{size_t(1), gpu_test::device_case::host_cpu}, {size_t(8), gpu_test::device_case::host_cpu},
                                   {size_t(8), gpu_test::device_case::discrete_gpu}}) {
        hostsycl::testing::set_thread_count(threads);
        Simulation sim(h, device);
        const Field counts = sim.trace(h, points, 60);
        EXPECT_TRUE(flow_test::same_bits(counts.v, twin.v));
        for (int y = 0; y < H; ++y) EXPECT_EQ(counts.at(y, W - 1), 0.0f);
        for (int x = 0; x < W; ++x) EXPECT_EQ(counts.at(H - 1, x), 0.0f);
    }
}

// NaN, infinite and huge heights end particles inside the grid.
TEST_F(FlowTracing, ExtremeHeightsEndInside) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<sycl::float2> points;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) points.emplace_back(float(x) + 0.4f, float(y) + 0.7f);
    for (float extreme : {nan, inf, -inf, 3e38f, -3e38f}) {
        SCOPED_TRACE(extreme);
        Field h = naive_ct::random_field(10, 10, 6u, 0.0f, 1.0f);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x)
                if ((2 * x + y) % 5 == 0) h.at(y, x) = extreme;
        Simulation sim(h);
        const Field counts = sim.trace(h, points, 1000);
        // At a limit of 1000, each particle makes at most 999 visits, so 81 × 1000 bounds the
        // total.
        EXPECT_LE(total(counts), 81.0 * 1000.0);
        Field twin(10, 10, 0.0f);
        const auto dirs = naive_ct::directions(sim.p.seed);
        for (uint32_t n = 0; n < points.size(); ++n)
            naive_flow::trace(n, {points[n].x(), points[n].y()}, sim.p.seed, 1000, h, twin, dirs);
        EXPECT_TRUE(flow_test::same_bits(counts.v, twin.v));
    }
}

}  // namespace
