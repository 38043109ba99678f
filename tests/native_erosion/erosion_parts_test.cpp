#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "erosion/parallel_erosion.h"
#include "erosion/schedule_curve.h"
#include "erosion/spectral_layer.h"
#include "erosion_fixture.h"
#include "interop/native_bridge.h"

namespace {

namespace ef = erosion_fixture;
using parallel_erosion::ParallelErosion;
using parallel_erosion::SpectralLayer;

// The curve in double precision straight from its formula.
double curve(int k, double q, double offset, double rate, double base, bool scale_first) {
    const double v = q >= 1 ? q : std::exp(q - 1);
    double g = v - std::floor(v);
    if (g == 0) g = 1;
    const double x = std::max(0.0, k - (1 - g) - offset);
    const double r = std::pow(base, x - 1 / rate + std::exp(-x * rate) / rate);
    return (k <= 0 && scale_first) ? r * g : r;
}

// Batches up to (2^31 - 1) / 24 = 89478485 particles, 256 cells each, fit; the product of the
// sides must not wrap in 32 bits.
TEST(ParticleBatch, LimitFallsBetweenTheLastFittingCellAndTheNext) {
    struct Case {
        int32_t width, height;
        bool fits;
    };
    // 15635831 x 1465 is 89478486 x 256 - 1 cells.
    const Case cases[] = {
        {15635831, 1465, true}, {89478486, 256, false}, {151348, 151348, true},
        {151349, 151349, false}, {INT32_MAX, INT32_MAX, false}, {1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(ParallelErosion::batch_fits(c.width, c.height), c.fits);
    }
}

TEST(ScheduleCurve, FollowsItsFormula) {
    struct Case {
        int k;
        float q, offset, rate, base;
        bool scale_first;
    };
    const Case cases[] = {
        {0, 2.25f, 2.5f, 0.75f, 0.5f, true},   // first level carries g = 0.25
        {0, 2.25f, 2.5f, 0.75f, 0.5f, false},
        {0, 3.0f, 2.5f, 0.75f, 0.5f, true},    // integral q: g is 1, not 0
        {-2, 0.4f, 2.5f, 0.75f, 0.5f, true},   // q below 1 goes through exp(q - 1)
        {5, 6.7f, 2.5f, 0.75f, 0.5f, true},
        {3, 4.5f, 1.0f, 1.2f, 0.6f, false},
        {2, 3.3f, 100.0f, 10.0f, 0.4f, false},
        {4, 5.1f, 0.0f, 10.0f, 2.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << " q " << c.q);
        const float got = parallel_erosion::schedule_curve(c.k, c.q, c.offset, c.rate, c.base, c.scale_first);
        EXPECT_NEAR(got, curve(c.k, c.q, c.offset, c.rate, c.base, c.scale_first), 2e-6 * std::max(1.0, double(got)));
    }
    EXPECT_NEAR(parallel_erosion::schedule_curve(0, 2.25f, 2.5f, 0.75f, 0.5f, true), 0.25f, 1e-6f);
    EXPECT_NEAR(parallel_erosion::schedule_curve(0, 3.0f, 2.5f, 0.75f, 0.5f, true), 1.0f, 1e-6f);
    // With no offset to climb, the shaping strength factor is 1 on every level.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(parallel_erosion::schedule_curve(k, 4.5f, 100.0f, 10.0f, 0.4f, false), 1.0f, 1e-6f);
}

TEST(FeatureSize, SoftClampKeepsSmallRatiosAndCompressesLargeOnes) {
    EXPECT_EQ(ParallelErosion::soft_clamp_feature_ratio(0.2f), 0.2f);
    EXPECT_EQ(ParallelErosion::soft_clamp_feature_ratio(0.05f), 0.05f);
    EXPECT_NEAR(ParallelErosion::soft_clamp_feature_ratio(0.3f), 0.2625f, 1e-6f);
    EXPECT_NEAR(ParallelErosion::soft_clamp_feature_ratio(1.0f), 0.2f + (1.0f - 1.0f / 5.8f) / 6.0f, 1e-6f);
    EXPECT_LT(ParallelErosion::soft_clamp_feature_ratio(100.0f), 0.36666667f);
    EXPECT_LE(ParallelErosion::soft_clamp_feature_ratio(1e30f), 0.36666667f);
}

TEST(FeatureSize, FeatureEqualToExtentIsClampedInTheRunCopy) {
    std::vector<float> h(64 * 64, 0.0f), f(h), d(h), a(h), e(h);
    ParallelErosionParameters p = ef::parameters(64, 64, 64.0f);
    p.extent = 64.0f;
    p.unused_28 = 3.0f;
    p.unused_40 = 4.0f;
    ParallelErosion erosion(p, h.data(), nullptr, f.data(), d.data(), a.data(), e.data(), velun::do_nothing_bridge);
    ASSERT_TRUE(erosion.erode());
    EXPECT_NEAR(erosion.parameters.feature_size, 0.33793f * 64.0f, 1e-3f);
    EXPECT_EQ(erosion.parameters.unused_28, 0.0f);
    EXPECT_EQ(erosion.parameters.unused_40, 0.0f);
    // log2(0.33793 * 64 / 2) = 3.43 gives four levels.
    EXPECT_EQ(erosion.level_count, 4);
    EXPECT_EQ(erosion.current_level, 0);
    EXPECT_EQ(erosion.levels_done, 3);
}

// A 4 x 4 root under a 2 x 2 level whose grids are set to constants, so every upsampled
// value is that constant exactly and each reconstruction rule can be read off one cell.
struct FoldCase {
    const char* name;
    float deposit, detail, eroded, scale;
    int level_index;
    float height_gain, deposit_after;
    bool activity_kept;
};

TEST(SpectralLayer, ReconstructionRules) {
    const float C = 5.0f, activity = 0.5f;
    const FoldCase cases[] = {
        {"no deposit: detail returns in full", 0.0f, 1.5f, 3.0f, 1.0f, 1, 1.5f, 0.0f, true},
        {"no deposit, negative detail", -0.25f, -1.0f, 0.0f, 1.0f, 2, -1.0f, -0.25f, true},
        {"deposit buries detail, little erosion", 0.5f, 1.0f, 0.0f, 1.0f, 1, 0.5f, 0.0f, false},
        {"deposit buries detail, erosion limits to s/g", 0.5f, 1.0f, 4.0f, 2.0f, 1, 0.25f, 0.0f, false},
        {"deposit buries detail, at least a tenth", 0.5f, 1.0f, 100.0f, 1.0f, 1, 0.05f, 0.0f, false},
        {"deposit above positive detail", 2.0f, 1.0f, 0.0f, 1.0f, 2, 0.75f, 1.25f, true},
        {"deposit above non-positive detail", 2.0f, -1.0f, 0.0f, 1.0f, 1, 0.0f, 2.0f, true},
        {"activity dropped from index three on", 0.0f, 1.5f, 0.0f, 1.0f, 3, 1.5f, 0.0f, false},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> h(16, 1.0f), f(16, 0.0f), d(16, 9.0f), a(16, 9.0f), e(16, 9.0f);
        SpectralLayer root(Resolution{4, 4}, h.data(), nullptr, f.data(), d.data(), a.data(), e.data());
        SpectralLayer coarse(&root);
        for (int i = 0; i < 4; ++i) {
            coarse.heights->data[i] = C;
            coarse.deposition->data[i] = c.deposit;
            coarse.activity_mask->data[i] = activity;
            coarse.erosion->data[i] = c.eroded;
        }
        for (int i = 0; i < 16; ++i) root.residual->data[i] = c.detail;
        for (int y = 0; y < 4; ++y) coarse.reconstruct_previous_layer(y, c.scale, c.level_index);
        for (int i = 0; i < 16; ++i) {
            ASSERT_FLOAT_EQ(h[i], C + c.height_gain) << i;
            ASSERT_FLOAT_EQ(d[i], c.deposit_after) << i;
            ASSERT_EQ(a[i], c.activity_kept ? activity : 0.0f) << i;
            ASSERT_EQ(e[i], std::max(0.0f, c.eroded - c.detail)) << i;
        }
    }
}

TEST(SpectralLayer, ChildHalvesHeightsAndLeavesTheResidual) {
    // Odd sizes: the last fine column and row sit past twice the coarse size.
    const int W = 7, H = 5;
    std::vector<float> h(W * H), f(W * H, 0.0f), d(f), a(f), e(f), mask(W * H, 1.0f);
    for (int i = 0; i < W * H; ++i) h[size_t(i)] = float((i * 37) % 11) - 3.0f;
    SpectralLayer root(Resolution{W, H}, h.data(), mask.data(), f.data(), d.data(), a.data(), e.data());
    SpectralLayer coarse(&root);
    ASSERT_EQ(coarse.resolution, (Resolution{3, 2}));
    ASSERT_TRUE(coarse.spawn_mask);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(coarse.spawn_mask->data[i], 1.0f, 1e-6f);
    // Folding back an untouched level restores the input up to rounding.
    for (int y = 0; y < H; ++y) coarse.reconstruct_previous_layer(y, 1.0f, 1);
    for (int i = 0; i < W * H; ++i) EXPECT_NEAR(h[size_t(i)], float((i * 37) % 11) - 3.0f, 1e-5f) << i;
}

// A 4 x 4 level whose (1, 1) cell receives fixed contributions; with level strength and carry
// blend at zero a single-point trace lowers its surface by 0.9 * (height - path height).
struct FixedPointFixture {
    std::vector<float> h = std::vector<float>(16, 1000.0f), f = std::vector<float>(16, 0.0f), d = f, a = f, e = f;
    ParallelErosionParameters p = [] {
        ParallelErosionParameters q = ef::parameters(4, 4, 1.0f);
        q.extent = 4.0f;  // one height unit per cell
        q.carry_blend = 0.0f;
        return q;
    }();
    ParallelErosion erosion{p, h.data(), nullptr, f.data(), d.data(), a.data(), e.data(), velun::do_nothing_bridge};

    FixedPointFixture() {
        erosion.level_strength = 0.0f;
        erosion.current_level = 0;
        erosion.root->gather_cell_grids();
    }
    ParallelErosion::Particle particle(float path_below) const {
        ParallelErosion::Particle q;
        q.point_count = 1;
        q.age = 10;
        q.trace_points[0] = float2(1.5f, 1.5f);
        q.trace_heights[0] = 1000.0f;
        q.path_height = 1000.0f - path_below;
        q.previous_path_height = 1000.0f;
        return q;
    }
};

// A cell's pass visit count and its weight sum share one word.
uint32_t visits_of(const parallel_erosion::ChangeCell& c) { return uint32_t(c.weight_and_visits >> 32); }
uint32_t weight_of(const parallel_erosion::ChangeCell& c) { return uint32_t(c.weight_and_visits); }

TEST(ErodeParticlePath, FirstContributorAppliesThePassMeanBeyondThe32BitRange) {
    FixedPointFixture fx;
    // Contributions of -180 and -90 height units: 2^24 times their sum does not fit 32 bits.
    ParallelErosion::Particle first = fx.particle(400.0f);
    ParallelErosion::Particle second = fx.particle(200.0f);
    const parallel_erosion::ChangeCell& change = *fx.erosion.root->changes->at(1, 1);
    fx.erosion.erode_particle_path(first, *fx.erosion.root);
    fx.erosion.erode_particle_path(second, *fx.erosion.root);
    EXPECT_EQ(fx.h[5], 1000.0f);  // nothing applied while the pass runs
    EXPECT_EQ(visits_of(change), 2u);
    EXPECT_EQ(weight_of(change), 2u);
    EXPECT_EQ(first.first_points, 1u);
    EXPECT_EQ(second.first_points, 0u);
    // Only the first contributor applies the cell, and only once.
    fx.erosion.apply_particle_changes(second, *fx.erosion.root);
    EXPECT_EQ(fx.h[5], 1000.0f);
    fx.erosion.apply_particle_changes(first, *fx.erosion.root);
    EXPECT_NEAR(fx.h[5], 1000.0f - 135.0f, 1e-3f);
    EXPECT_EQ(change.change_sum, 0);
    EXPECT_EQ(change.weight_and_visits, 0u);
    EXPECT_EQ(first.first_points, 0u);
    fx.erosion.apply_particle_changes(first, *fx.erosion.root);
    EXPECT_NEAR(fx.h[5], 1000.0f - 135.0f, 1e-3f);
    fx.erosion.root->scatter_cell_grids(0.0f);
    EXPECT_NEAR(fx.e[5], 135.0f, 1e-3f);
    EXPECT_EQ(fx.d[5], 0.0f);
    EXPECT_EQ(fx.f[5], 2.0f);
    // The lowered surface is what the particle carries on with.
    EXPECT_NEAR(first.path_height, 1000.0f - 360.0f, 1e-3f);
    EXPECT_NEAR(first.sediment, 360.0f, 1e-3f);
    for (int i = 0; i < 16; ++i) {
        if (i != 5) {
            EXPECT_EQ(fx.h[size_t(i)], 1000.0f) << i;
        }
    }
}

TEST(ErodeParticlePath, YoungAndStoppedParticlesOnlyPushUpTheirClimbs) {
    struct Case {
        int age;
        bool stopped;
        float climb;
        float expected_change;
    };
    for (const Case& c : {Case{3, false, 0.0f, 0.0f}, Case{3, false, 2.0f, 2.0f}, Case{10, true, 0.0f, 0.0f},
                          Case{10, true, 1.5f, 1.5f}, Case{4, false, 0.0f, -180.0f}}) {
        SCOPED_TRACE(testing::Message() << "age " << c.age << " stopped " << c.stopped << " climb " << c.climb);
        FixedPointFixture fx;
        ParallelErosion::Particle q = fx.particle(400.0f);
        q.age = c.age;
        q.stopped = c.stopped;
        q.trace_climbs[0] = c.climb;
        fx.erosion.erode_particle_path(q, *fx.erosion.root);
        fx.erosion.apply_particle_changes(q, *fx.erosion.root);
        EXPECT_NEAR(fx.h[5] - 1000.0f, c.expected_change, 1e-3f);
    }
}

TEST(TraceParticle, InsideRuleAtTheEdges) {
    // Heights fall to the right, so a live particle walks east.
    const int W = 32, H = 32;
    std::vector<float> h(W * H), f(W * H, 0.0f), d(f), a(f), e(f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) h[size_t(x + y * W)] = 100.0f - float(x) - 0.01f * float(y);
    const ParallelErosionParameters p = ef::parameters(W, H, 2.0f);
    ParallelErosion erosion(p, h.data(), nullptr, f.data(), d.data(), a.data(), e.data(), velun::do_nothing_bridge);
    erosion.root->gather_cell_grids();
    struct Case {
        float x, y;
        bool dies_at_once;
    };
    const Case cases[] = {
        {-0.4f, 10.0f, false}, {-0.5f, 10.0f, true},    // near edge: within half a cell is still inside
        {10.0f, -0.4f, false}, {10.0f, -0.5f, true},
        {29.4f, 10.0f, false}, {30.5f, 10.0f, true},    // far edge: the last 1.5 cells are outside
        {10.0f, 30.49f, false}, {10.0f, 30.5f, true}, {32.0f, 32.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        ParallelErosion::Particle q;
        q.position = float2(c.x, c.y);
        erosion.trace_particle(q, *erosion.root);
        if (c.dies_at_once) {
            EXPECT_TRUE(q.inactive);
            EXPECT_EQ(q.point_count, 0);
            EXPECT_EQ(q.age, 0);
        } else {
            EXPECT_GE(q.point_count, 1);
            EXPECT_EQ(q.age, q.point_count);
        }
    }
}

TEST(TraceParticle, DownhillRunRecordsTwelvePointsAndItsErosionCountsEachVisit) {
    const int W = 64, H = 32;
    std::vector<float> h(W * H), f(W * H, 0.0f), d(f), a(f), e(f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) h[size_t(x + y * W)] = 100.0f - 2.0f * float(x);
    const ParallelErosionParameters p = ef::parameters(W, H, 2.0f);
    ParallelErosion erosion(p, h.data(), nullptr, f.data(), d.data(), a.data(), e.data(), velun::do_nothing_bridge);
    erosion.root->gather_cell_grids();
    ParallelErosion::Particle q;
    q.position = float2(4.25f, 16.5f);
    q.direction = 5;
    erosion.trace_particle(q, *erosion.root);
    ASSERT_EQ(q.point_count, 12);
    EXPECT_FALSE(q.stopped);
    EXPECT_FALSE(q.inactive);
    EXPECT_EQ(q.age, 12);
    EXPECT_EQ(q.direction, 5 + 11);
    EXPECT_EQ(q.path_height, q.trace_heights[0]);
    EXPECT_EQ(q.position.x, q.trace_points[11].x);
    for (int i = 1; i < 12; ++i) {
        EXPECT_GT(q.trace_points[i].x, q.trace_points[i - 1].x) << i;
        EXPECT_LT(q.trace_heights[i], q.trace_heights[i - 1]) << i;
        EXPECT_EQ(q.trace_climbs[i], 0.0f);
    }
    // The trace only reads; its erosion pass counts the visits and applying moves them to the
    // flow map.
    std::vector<float> expected_flow(f.size(), 0.0f);
    for (int i = 0; i < 12; ++i) expected_flow[size_t(int(q.trace_points[i].x) + int(q.trace_points[i].y) * W)] += 1.0f;
    for (int i = 0; i < W * H; ++i) EXPECT_EQ(erosion.root->changes->data[i].weight_and_visits, 0u) << i;
    erosion.erode_particle_path(q, *erosion.root);
    double visits = 0;
    for (int i = 0; i < W * H; ++i) visits += visits_of(erosion.root->changes->data[i]);
    EXPECT_EQ(visits, 12.0);
    erosion.apply_particle_changes(q, *erosion.root);
    for (int i = 0; i < W * H; ++i) EXPECT_EQ(erosion.root->changes->data[i].weight_and_visits, 0u) << i;
    EXPECT_EQ(f, std::vector<float>(f.size(), 0.0f));
    erosion.root->scatter_cell_grids(0.0f);
    EXPECT_EQ(f, expected_flow);
}

TEST(TraceParticle, UphillStepsStopTheParticle) {
    // A V-shaped valley along y with its floor at column 15: a particle runs down, crosses the
    // floor and climbs. Within its first three points one climb stops it; an older particle
    // stops at its fifth climb.
    const int W = 32, H = 32;
    std::vector<float> h(W * H), f(W * H, 0.0f), d(f), a(f), e(f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) h[size_t(x + y * W)] = 0.5f * std::abs(float(x) - 15.0f);
    const ParallelErosionParameters p = ef::parameters(W, H, 2.0f);
    ParallelErosion erosion(p, h.data(), nullptr, f.data(), d.data(), a.data(), e.data(), velun::do_nothing_bridge);
    erosion.root->gather_cell_grids();

    ParallelErosion::Particle young;
    young.position = float2(14.3f, 10.5f);
    erosion.trace_particle(young, *erosion.root);
    EXPECT_TRUE(young.stopped);
    EXPECT_EQ(young.point_count, 2);
    EXPECT_EQ(young.uphill_steps, 1);
    EXPECT_GT(young.trace_climbs[1], 0.0f);
    EXPECT_EQ(young.position.x, young.trace_points[1].x);

    ParallelErosion::Particle old;
    old.position = float2(14.3f, 10.5f);
    old.age = 20;
    erosion.trace_particle(old, *erosion.root);
    EXPECT_TRUE(old.stopped);
    // It swings across the floor; the fifth climb ends it, and each climb left its rise.
    EXPECT_EQ(old.uphill_steps, 5);
    const int last = old.point_count - 1;
    int climbs = 0;
    for (int i = 0; i <= last; ++i) climbs += old.trace_climbs[i] > 0.0f;
    EXPECT_EQ(climbs, 5);
    EXPECT_GT(old.trace_climbs[last], 0.0f);
    EXPECT_EQ(old.position.x, old.trace_points[last].x);
}

}  // namespace
