// The transport launches on small hand-made grids, and the full walk against its twin.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "color_transport/seeding.h"
#include "color_transport/walk.h"
#include "gpu_color_transport/device_grids.h"

namespace {

using ct_test::device_case;
using ct_test::Field;
using ct_test::from_buffer;
using ct_test::same_bits;
using ct_test::Simulation;
using ct_test::to_buffer;

struct Launch {
    Field s1, s2, s3, w;
    double total_weight() const { return std::accumulate(w.v.begin(), w.v.end(), 0.0); }
};

enum class Member { full, fixed };

// Launches one member over `points` on the simulation's own colour grids.
Launch launch(Simulation& sim, const std::vector<sycl::float2>& points, float steps, const Field* scale = nullptr,
              Member member = Member::full) {
    auto& o = *sim.object;
    const sycl::range<2> r = o.extent;
    sycl::buffer<float, 2> s1(r), s2(r), s3(r), w(r);
    for (auto* b : {&s1, &s2, &s3, &w}) {
        sycl::host_accessor a(*b, sycl::write_only);
        for (size_t i = 0; i < r[0]; ++i)
            for (size_t j = 0; j < r[1]; ++j) a[sycl::id<2>(i, j)] = 0.0f;
    }
    auto heights = to_buffer(sim.heights);
    sycl::buffer<float, 2> scale_buffer = scale ? to_buffer(*scale) : sycl::buffer<float, 2>(sycl::range<2>(1, 1));
    std::vector<sycl::float2> table = color_transport::shuffled_directions(sim.p.seed);
    color_transport::Points directions(table.data(), sycl::range<1>(32));
    color_transport::Points pts(points.empty() ? nullptr : points.data(), sycl::range<1>(std::max<size_t>(1, points.size())));
    if (member == Member::full)
        o.color_transport_full(pts, 0, uint32_t(points.size()), steps, heights, o.color1, o.color2, o.color3, s1, s2,
                               s3, w, directions, scale_buffer);
    else
        o.color_transport(pts, 0, uint32_t(points.size()), steps, heights, o.color1, o.color2, o.color3, s1, s2, s3, w,
                          directions, scale_buffer);
    return {from_buffer(s1), from_buffer(s2), from_buffer(s3), from_buffer(w)};
}

// Heights falling by one per column: every walker heads straight along +x.
Field ramp(int W, int H) {
    Field f(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) f.at(y, x) = float(W - x);
    return f;
}

Field column_index(int W, int H) {
    Field f(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) f.at(y, x) = float(x);
    return f;
}

class ColorTransportParticles : public gpu_test::DeviceTest {};

// Below half a cell the base index truncates to 0 while the weight is the coordinate + 0.5.
TEST_F(ColorTransportParticles, SamplingNearTheLowBorder) {
    Field h(3, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) h.at(y, x) = float(x) + 10.0f * float(y);
    auto grid = ct_test::to_buffer(h);
    sycl::host_accessor a(grid, sycl::read_only);
    struct Row {
        float x, y, height, gx, gy;
    };
    for (const Row& r : {Row{0.25f, 1.5f, 10.75f, 1.0f, 10.0f}, Row{0.75f, 1.5f, 10.25f, 1.0f, 10.0f},
                         Row{1.5f, 0.25f, 8.5f, 1.0f, 10.0f}, Row{1.0f, 1.0f, 5.5f, 1.0f, 10.0f}}) {
        sycl::float2 g;
        EXPECT_FLOAT_EQ(color_transport::measure(a, sycl::float2(r.x, r.y), g), r.height) << r.x << " " << r.y;
        EXPECT_FLOAT_EQ(g.x(), r.gx);
        EXPECT_FLOAT_EQ(g.y(), r.gy);
    }
}

TEST_F(ColorTransportParticles, StartsThatDepositNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Simulation slope(ramp(8, 6), Field(8, 6, 1.0f));
    const std::vector<sycl::float2> outside = {{7.0f, 2.5f}, {7.5f, 2.5f}, {2.5f, 5.0f}, {-0.1f, 2.5f},
                                               {2.5f, -0.5f}, {nan, 2.5f},  {2.5f, nan}};
    EXPECT_EQ(launch(slope, outside, 16.0f).total_weight(), 0.0);
    Simulation flat(Field(8, 6, 3.0f), Field(8, 6, 1.0f));
    EXPECT_EQ(launch(flat, {{2.5f, 2.5f}, {4.2f, 1.7f}}, 16.0f).total_weight(), 0.0);
    // No work item at all.
    EXPECT_EQ(launch(slope, {}, 16.0f).total_weight(), 0.0);
}

TEST_F(ColorTransportParticles, StepAllowanceSetsTheDeposits) {
    ColorTransportParameters p = ct_test::record(32, 12);
    p.straight_paths = 1;
    p.color_persistence = 1.0f;
    Simulation sim(ramp(32, 12), column_index(32, 12), device_case::host_cpu, p);
    {
        // 16 steps, scale 1: 15 deposits, one per column from the start on.
        const Launch l = launch(sim, {{2.5f, 2.5f}}, 16.0f);
        EXPECT_EQ(l.total_weight(), 15.0);
        for (int x = 2; x < 17; ++x) EXPECT_EQ(l.w.at(2, x), 1.0f) << x;
    }
    {
        // Scale 0: one deposit, of the start colour.
        Field scale(32, 6, 0.0f);
        const Launch l = launch(sim, {{3.5f, 2.5f}}, 16.0f, &scale);
        EXPECT_EQ(l.total_weight(), 1.0);
        EXPECT_EQ(l.w.at(2, 3), 1.0f);
        EXPECT_EQ(l.s1.at(2, 3), 3.0f);
    }
    {
        // The deterministic walk counts moves as integers: 17 deposits, all of the start colour
        // (its turns come from the table in turn, so the path bends).
        const Launch l = launch(sim, {{2.5f, 5.5f}}, 16.0f, nullptr, Member::fixed);
        EXPECT_EQ(l.total_weight(), 17.0);
        for (size_t i = 0; i < l.w.cells(); ++i) EXPECT_EQ(l.s1.v[i], 2.0f * l.w.v[i]) << i;
    }
}

// With persistence 0 the colour is read again after each deposit: every deposit but the first
// carries the colour of the cell before.
TEST_F(ColorTransportParticles, PersistenceZeroCarriesThePreviousCell) {
    ColorTransportParameters p = ct_test::record(32, 6);
    p.straight_paths = 1;
    p.color_persistence = 0.0f;
    Simulation sim(ramp(32, 6), column_index(32, 6), device_case::host_cpu, p);
    const Launch l = launch(sim, {{4.5f, 2.5f}}, 16.0f);
    EXPECT_EQ(l.s1.at(2, 4), 4.0f);
    for (int x = 5; x < 19; ++x) EXPECT_EQ(l.s1.at(2, x), float(x - 1)) << x;
}

// After a drop onto flat ground every move counts as not descending; the fifth ends the walk.
TEST_F(ColorTransportParticles, FiveMovesThatDoNotDescendStop) {
    ColorTransportParameters p = ct_test::record(16, 6);
    p.straight_paths = 1;
    Field h(16, 6, 0.0f);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 4; ++x) h.at(y, x) = 1.0f;
    Simulation sim(h, Field(16, 6, 1.0f), device_case::host_cpu, p);
    const Launch l = launch(sim, {{3.6f, 2.5f}}, 24.0f);  // uphill limit 4, allowance 23
    EXPECT_EQ(l.total_weight(), 6.0);
    for (int x = 3; x <= 8; ++x) EXPECT_EQ(l.w.at(2, x), 1.0f) << x;
}

// Heights that overflow the gradient, infinities and NaN end walks inside the grid.
TEST_F(ColorTransportParticles, ExtremeHeightsStopCleanly) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<sycl::float2> points;
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x) points.emplace_back(float(x) + 0.3f, float(y) + 0.6f);
    for (float extreme : {3e38f, -3e38f, inf, -inf, nan}) {
        SCOPED_TRACE(extreme);
        Field h = naive_ct::random_field(8, 8, 2u, 0.0f, 1.0f);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                if ((x + y) % 3 == 0) h.at(y, x) = extreme;
        Simulation sim(h, Field(8, 8, 2.0f));
        const Launch l = launch(sim, points, 40.0f);
        EXPECT_LE(l.total_weight(), 49.0 * 40.0);
        for (size_t i = 0; i < l.w.cells(); ++i) EXPECT_EQ(l.s1.v[i], 2.0f * l.w.v[i]) << i;
    }
    // A checkerboard of +-3e38: every start gradient overflows, nothing deposits.
    Field board(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) board.at(y, x) = (x + y) % 2 ? 3e38f : -3e38f;
    Simulation sim(board, Field(8, 8, 2.0f));
    EXPECT_EQ(launch(sim, points, 40.0f).total_weight(), 0.0);
}

std::vector<sycl::float2> random_points(int W, int H, int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dx(0.0f, float(W)), dy(0.0f, float(H));
    std::vector<sycl::float2> points;
    for (int i = 0; i < n; ++i) points.emplace_back(dx(rng), dy(rng));
    return points;
}

// The full walk against the twin on a noisy terrain: the weight bit for bit, sums to rounding;
// the same weights with 1 and 8 threads and on a simulated GPU.
TEST_F(ColorTransportParticles, FullWalkMatchesTheTwinOnEveryDevice) {
    const int W = 40, H = 30;
    ColorTransportParameters p = ct_test::record(W, H);
    p.color_persistence = 0.3f;
    const Field h = naive_ct::terrain(W, H, 6u, 5.0f);
    const Field colour = naive_ct::random_field(W, H, 7u, 0.0f, 1.0f);
    const Field scale = naive_ct::random_field(W, H, 8u, 0.5f, 1.5f);
    const auto points = random_points(W, H, 300, 9u);

    naive_ct::Sums twin(W, H);
    const naive_ct::Colours colours{colour, colour, colour};
    const naive_ct::WalkSetup setup{40.0f, p.seed, false, naive_ct::pickup_interval(p), &scale};
    const auto dirs = naive_ct::directions(p.seed);
    for (uint32_t n = 0; n < points.size(); ++n) naive_ct::walk(n, {points[n].x(), points[n].y()}, h, colours, twin, dirs, setup);
    ASSERT_GT(std::accumulate(twin.w.v.begin(), twin.w.v.end(), 0.0), 1000.0);

    struct Setup {
        const char* name;
        size_t threads;
        device_case device;
    };
    for (const Setup& s : {Setup{"host, 1 thread", 1, device_case::host_cpu}, Setup{"host, 8 threads", 8, device_case::host_cpu},
                           Setup{"GPU, 8 threads", 8, device_case::discrete_gpu}}) {
        SCOPED_TRACE(s.name);
        hostsycl::testing::set_thread_count(s.threads);
        Simulation sim(h, colour, s.device, p);
        const Launch l = launch(sim, points, 40.0f, &scale);
        EXPECT_TRUE(same_bits(l.w.v, twin.w.v));
        for (size_t i = 0; i < l.s1.cells(); ++i) {
            EXPECT_NEAR(l.s1.v[i], twin.s1.v[i], 1e-5f * (1.0f + std::fabs(twin.s1.v[i]))) << i;
            EXPECT_NEAR(l.s3.v[i], twin.s3.v[i], 1e-5f * (1.0f + std::fabs(twin.s3.v[i]))) << i;
        }
    }
    hostsycl::testing::set_thread_count(0);
}

}  // namespace
