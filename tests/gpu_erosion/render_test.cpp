#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "gpu_erosion/stage_fixture.h"

namespace sf = stage_fixture;
using naive::Grid;
using naive::Particle;

namespace {

Grid<float> hills(int rows, int cols, uint32_t seed) {
    return naive::noisy_grid(rows, cols, seed, 0.2f, [](int x, int y) {
        return 4.0f * std::sin(0.21f * float(x)) * std::cos(0.17f * float(y)) + 0.08f * float(x + y);
    });
}

template <class T>
bool all_zero(const Grid<T>& g) {
    return std::all_of(g.v.begin(), g.v.end(), [](T v) { return v == T{}; });
}

// A particle whose trace is given directly, as flow would have left it.
Particle traced(const std::vector<std::pair<float, float>>& points, const std::vector<float>& heights, bool stopped = false) {
    Particle p = naive::spawned(0, 8, 8, 1);
    p.point_count = int(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        p.trace_points[i][0] = points[i].first;
        p.trace_points[i][1] = points[i].second;
        p.trace_heights[i] = heights[i];
        p.trace_climbs[i] = 0.0f;
    }
    p.path_height = heights[0];
    p.previous_path_height = heights[0];
    p.stopped = stopped ? 1 : 0;
    return p;
}

// What flow leaves in pending for these particles.
void count_pending(Grid<int>& pending, const std::vector<Particle>& particles) {
    for (const auto& p : particles)
        for (int i = 0; i < p.point_count; ++i) pending.at(int(p.trace_points[i][1]), int(p.trace_points[i][0])) += 1;
}

std::vector<uint32_t> all_of(size_t n) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0u);
    return v;
}

}  // namespace

// Whole rounds of the live loop (trace, then erode along the traces) against the plain loops:
// heights, deposition, erosion, flow map and records must agree bit for bit after every pass,
// and the per-pass accumulators must be back at zero.
TEST(ErosionRender, LiveLoopMatchesNaiveTwin) {
    struct Case {
        int rows, cols;
        uint32_t seed;
        int particles;
        float carry_blend;
    } cases[] = {{32, 48, 11, 40, 0.3f}, {64, 64, 12, 64, 0.0f}, {20, 36, 13, 25, 1.0f}};
    sycl::queue q = sf::host_queue();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << " seed " << c.seed);
        naive::RenderConstants k = sf::typical_constants();
        k.carry_blend = c.carry_blend;
        const Grid<float> terrain = hills(c.rows, c.cols, c.seed);
        std::vector<Particle> device(size_t(c.particles));
        for (int i = 0; i < c.particles; ++i) device[size_t(i)] = naive::spawned(uint32_t(i), c.rows, c.cols, int(c.seed));
        std::vector<Particle> twin = device;
        sf::Level level(terrain);
        naive::LevelGrids twin_level(terrain);
        naive::TraceGrids twin_trace(c.rows, c.cols);
        const auto dirs = sf::direction_pairs(int(c.seed));

        std::vector<uint32_t> list = all_of(device.size());
        int passes = 0;
        while (!list.empty()) {
            ASSERT_LT(++passes, 200);
            const sf::FlowResult result = sf::run_flow(q, device, list, level, int(c.seed));
            sf::run_render(q, device, list, level, k);

            std::vector<uint32_t> twin_live;
            for (uint32_t i : list)
                if (naive::trace(twin[i], twin_level.heights, twin_trace, dirs)) twin_live.push_back(i);
            twin_level.visits = twin_trace.visits;
            naive::render(twin, list, twin_level, k);
            twin_trace.visits = twin_level.visits;
            twin_trace.pending = Grid<int>(c.rows, c.cols);

            for (size_t i = 0; i < device.size(); ++i) ASSERT_TRUE(sf::same_bytes(device[i], twin[i])) << "particle " << i;
            ASSERT_EQ(level.heights.v, twin_level.heights.v) << "pass " << passes;
            ASSERT_EQ(level.deposition.v, twin_level.deposition.v);
            ASSERT_EQ(level.erosion.v, twin_level.erosion.v);
            ASSERT_EQ(level.flow_map.v, twin_trace.flow_map.v);
            ASSERT_EQ(level.visits.v, twin_trace.visits.v);
            ASSERT_TRUE(all_zero(level.pending));
            ASSERT_TRUE(all_zero(level.sums));
            ASSERT_TRUE(all_zero(level.weights));

            std::vector<uint32_t> survivors = result.live_out;
            std::sort(survivors.begin(), survivors.end());
            ASSERT_EQ(survivors, twin_live);
            list = twin_live;
        }
        EXPECT_NE(level.heights.v, terrain.v);  // the traces changed the terrain
        for (float d : level.deposition.v) EXPECT_GE(d, 0.0f);
        for (float e : level.erosion.v) EXPECT_GE(e, 0.0f);
        for (const auto& p : device) EXPECT_GE(p.sediment, 0.0f);
    }
}

TEST(ErosionRender, EmptyTraceChangesNothing) {
    Grid<float> g = hills(8, 8, 1);
    sf::Level level(g);
    std::vector<Particle> particles{traced({}, {0.0f})};
    particles[0].point_count = 0;
    const Particle before = particles[0];
    sycl::queue q = sf::host_queue();
    sf::run_render(q, particles, {0}, level, sf::typical_constants());
    EXPECT_TRUE(sf::same_bytes(particles[0], before));
    EXPECT_EQ(level.heights.v, g.v);
    EXPECT_TRUE(all_zero(level.deposition));
    EXPECT_TRUE(all_zero(level.erosion));
}

TEST(ErosionRender, SinglePointCountsHalfItsChange) {
    // point_count 1: no slope and no fill, base = H[0], ahead = 0.95 H[0] + 0.05 H[0]; with
    // carry_blend 1 the cut is 0.15 * erosion_strength * cell_scale.
    naive::RenderConstants k = sf::typical_constants();
    k.carry_blend = 1.0f;
    Grid<float> g(8, 8, 2.0f);
    sf::Level level(g);
    std::vector<Particle> particles{traced({{3.5f, 4.5f}}, {2.0f})};
    sycl::queue q = sf::host_queue();
    count_pending(level.pending, particles);
    sf::run_render(q, particles, {0}, level, k);
    const float cut = 0.15f * 1.0f * k.erosion_strength * k.cell_scale;
    const float delta = (2.0f - cut) - 2.0f;  // nothing deposits: no sediment
    const float expected = float(int64_t(0.5f * delta * 8388608.0f)) * 1.1920929e-7f / 1.0f;
    EXPECT_EQ(level.heights.at(4, 3), 2.0f + expected);
    EXPECT_EQ(level.erosion.at(4, 3), -expected);
    EXPECT_EQ(level.deposition.at(4, 3), 0.0f);
    EXPECT_FLOAT_EQ(particles[0].sediment, -delta);  // the eroded amount is picked up
}

TEST(ErosionRender, StoppedParticleDilutesButFillsItsClimb) {
    // Two particles end on cell (2, 2): one contributes half its change with count 1, the
    // stopped one contributes 0 (count 1) where it did not climb and its climb where it did.
    naive::RenderConstants k = sf::typical_constants();
    k.carry_blend = 1.0f;
    Grid<float> g(8, 8, 0.0f);  // base 0, so the applied mean is read back exactly
    sycl::queue q = sf::host_queue();

    auto run = [&](bool with_stopped, float climb) {
        sf::Level level(g);
        std::vector<Particle> particles{traced({{2.5f, 2.5f}}, {0.0f})};
        if (with_stopped) {
            particles.push_back(traced({{2.2f, 2.7f}}, {0.0f}, true));
            particles.back().trace_climbs[0] = climb;
        }
        count_pending(level.pending, particles);
        sf::run_render(q, particles, all_of(particles.size()), level, k);
        return level.heights.at(2, 2);
    };
    const float alone = run(false, 0.0f);
    const float diluted = run(true, 0.0f);
    ASSERT_LT(alone, 0.0f);
    EXPECT_FLOAT_EQ(diluted, alone / 2.0f);
    const float climbed = run(true, 0.5f);
    EXPECT_FLOAT_EQ(climbed, (alone + 0.5f) / 2.0f);
}

TEST(ErosionRender, CellSumsBeyond256HeightUnitsDoNotWrap) {
    // Three stopped particles that each climbed 300 height units onto one cell: the sum is
    // 900 * 2^23, far outside 32 bits, and the mean change must still be +300.
    Grid<float> g(8, 8, 0.0f);
    sf::Level level(g);
    std::vector<Particle> particles;
    for (int i = 0; i < 3; ++i) {
        particles.push_back(traced({{5.5f, 3.5f}}, {0.0f}, true));
        particles.back().trace_climbs[0] = 300.0f;
    }
    count_pending(level.pending, particles);
    sycl::queue q = sf::host_queue();
    sf::run_render(q, particles, all_of(particles.size()), level, sf::typical_constants());
    EXPECT_EQ(level.heights.at(3, 5), 300.0f);
    EXPECT_EQ(level.deposition.at(3, 5), 300.0f);
    EXPECT_TRUE(all_zero(level.sums));
    EXPECT_TRUE(all_zero(level.pending));
}

TEST(ErosionRender, NanChangeCountsAsZero) {
    // A NaN trace height makes the change NaN; it adds 0 to the sum but still counts, so the
    // cell takes the mean of the finite contributions and stays finite.
    naive::RenderConstants k = sf::typical_constants();
    k.carry_blend = 1.0f;
    Grid<float> g(8, 8, 1.0f);
    sf::Level level(g);
    std::vector<Particle> particles{traced({{4.5f, 4.5f}}, {1.0f}), traced({{4.5f, 4.5f}}, {std::nanf("")})};
    count_pending(level.pending, particles);
    sycl::queue q = sf::host_queue();
    sf::run_render(q, particles, all_of(particles.size()), level, k);
    const float h = level.heights.at(4, 4);
    EXPECT_TRUE(std::isfinite(h));
    EXPECT_LT(h, 1.0f);
    EXPECT_TRUE(std::isfinite(level.deposition.at(4, 4)));
    EXPECT_TRUE(std::isfinite(level.erosion.at(4, 4)));
}
