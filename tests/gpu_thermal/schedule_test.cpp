// Level counts, rounds per level and the kind of every round.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "thermal/rounds.h"
#include "thermal/schedule.h"

namespace {

ThermalParameters record(int width, int height, float feature_size, float extent, float duration) {
    ThermalParameters p{};
    p.width = width;
    p.height = height;
    p.feature_size = feature_size;
    p.extent = extent;
    p.duration = duration;
    p.height_scale = 1.0f;
    return p;
}

std::vector<float> rounds_per_level(const thermal::Schedule& s) {
    std::vector<float> out;
    for (int k = 0; k <= s.coarser_levels; ++k) out.push_back(s.rounds(k));
    return out;
}

struct WorkedCase {
    std::string name;
    float feature_size;
    int levels;
    float fraction;
    std::vector<float> rounds;  // coarsest to root
};

TEST(Schedule, WorkedTables) {
    const WorkedCase cases[] = {
        {"whole measure", 64.0f, 6, 1.0f, {2560, 2560, 2021, 1016, 508, 254}},
        {"fractional measure", 40.0f, 6, 0.3219281f, {825, 2560, 2560, 1625, 813, 407}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = thermal::make_schedule(record(1024, 1024, c.feature_size, 1024.0f, 1.0f));
        EXPECT_EQ(s.coarser_levels + 1, c.levels);
        EXPECT_NEAR(s.fraction, c.fraction, 1e-5f);
        EXPECT_EQ(rounds_per_level(s), c.rounds);
    }
    const auto s = thermal::make_schedule(record(1024, 1024, 64.0f, 1024.0f, 1.0f));
    const float strengths[] = {1.0f, 1.0f, 0.78915f, 0.39684f, 0.19843f, 0.09921f};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(s.strength(k), strengths[k], 2e-5f) << k;
}

TEST(Schedule, SmallMeasures) {
    struct Case {
        std::string name;
        float feature_size;  // with width 1024 and extent 1024
        int levels;
        std::vector<float> rounds;
    };
    const float F = 2560.0f;
    const Case cases[] = {
        // Q < 1: one level; the root runs ceil(e^(Q - 1) * F).
        {"below one", 0.5f, 1, {std::ceil(std::exp(-2.0f) * F)}},  // Q = -1
        // Q = 1: one level, the fraction 0 becomes 1.
        {"exactly one", 2.0f, 1, {F}},
        // Q = 2.5: three levels, g = 0.5; x = 0 on the two finer levels.
        {"two and a half", std::sqrt(32.0f), 3, {std::ceil(0.5f * F), F, F}},
        // A feature size of 0: log2(0) is minus infinity, one level with the full factor.
        {"zero feature size", 0.0f, 1, {F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = thermal::make_schedule(record(1024, 1024, c.feature_size, 1024.0f, 1.0f));
        EXPECT_EQ(s.coarser_levels + 1, c.levels);
        EXPECT_EQ(rounds_per_level(s), c.rounds);
    }
}

// A tiny extent asks for far more levels than the grid has; the measure is bounded by the
// levels the grid can hold, which then all run.
TEST(Schedule, LevelCountIsBoundedByTheGridSize) {
    EXPECT_EQ(thermal::max_levels(64, 64), 7);  // 64 ... 1
    EXPECT_EQ(thermal::max_levels(64, 5), 3);   // 5 -> 2 -> 1
    EXPECT_EQ(thermal::max_levels(1, 4096), 1);
    EXPECT_EQ(thermal::max_levels(2, 2), 2);

    for (float extent : {1e-30f, std::numeric_limits<float>::denorm_min()}) {
        const auto s = thermal::make_schedule(record(64, 40, 10.0f, extent, 1.0f));
        EXPECT_EQ(s.coarser_levels + 1, thermal::max_levels(40, 64));
        EXPECT_EQ(s.fraction, 1.0f);
    }
    // Just below the bound the count is unchanged.
    const auto s = thermal::make_schedule(record(64, 64, 63.0f, 64.0f, 1.0f));  // Q = log2(63)
    EXPECT_EQ(s.coarser_levels + 1, 6);
}

TEST(Schedule, WorkCountIsRoundsTimesCellsAndNeverWraps) {
    auto s = thermal::make_schedule(record(1024, 1024, 64.0f, 1024.0f, 1.0f));
    EXPECT_EQ(s.work(2, 1000), 2021u * 1000u);
    s.factor = -5.0f;  // a negative duration runs no round and announces no work
    EXPECT_EQ(s.rounds(0), -5.0f);
    EXPECT_EQ(s.work(0, 1000), 0u);
    s.factor = 1e30f;
    EXPECT_EQ(s.work(0, 3), 2147483647ull * 3u);
    s.factor = 0.0f;
    EXPECT_EQ(s.work(5, 1000), 0u);
}

// The talus slope is the arc tangent of the angle in radians, not its tangent.
TEST(Rounds, TalusSlopeIsTheArcTangentOfTheAngleInRadians) {
    EXPECT_FLOAT_EQ(thermal::talus_slope_of(45.0f), std::atan(float(M_PI) / 4.0f));
    EXPECT_NEAR(thermal::talus_slope_of(45.0f), 0.6657738f, 1e-6f);
    EXPECT_EQ(thermal::talus_slope_of(0.0f), 0.0f);
    EXPECT_NEAR(thermal::talus_slope_of(90.0f), 1.0038848f, 1e-6f);
}

TEST(Rounds, DerivedValues) {
    ThermalParameters p = record(128, 64, 1.0f, 256.0f, 1.0f);
    p.height_scale = 0.5f;
    p.talus_angle = 30.0f;
    p.weathering_focus = 0.1f;
    const auto v = thermal::derive_round_values(p, 128, 30.0f, 3);
    EXPECT_EQ(v.cell_scale, 4.0f);
    EXPECT_EQ(v.slope_scale, 0.25f);
    EXPECT_EQ(v.talus_threshold, v.talus_slope * 4.0f);
    EXPECT_EQ(v.convexity_weight, 0.0f);
    EXPECT_FLOAT_EQ(v.slope_weight, 0.4f);
    p.weathering_focus = 1.0f;
    const auto w = thermal::derive_round_values(p, 64, 30.0f, 0);
    EXPECT_EQ(w.cell_scale, 8.0f);
    EXPECT_FLOAT_EQ(w.convexity_weight, 1.0f);
    EXPECT_EQ(w.slope_weight, 1.0f);
    EXPECT_EQ(w.settle_start, 0.0f);
}

std::string kinds(float rounds, int index, bool root) {
    ThermalParameters p = record(8, 8, 1.0f, 8.0f, 1.0f);
    const auto v = thermal::derive_round_values(p, 8, rounds, index);
    std::string out;
    for (long r = 0; float(r) < rounds; ++r) {
        switch (thermal::round_kind(r, v, root)) {
            case thermal::RoundKind::plain: out += 'p'; break;
            case thermal::RoundKind::directed: out += 'd'; break;
            case thermal::RoundKind::settling: out += 's'; break;
        }
    }
    return out;
}

std::string runs(int plain, int directed, int settling) {
    return std::string(size_t(plain), 'p') + std::string(size_t(directed), 'd') + std::string(size_t(settling), 's');
}

TEST(Rounds, PlainDirectedAndSettlingWindows) {
    struct Case {
        float rounds;
        int index;
        bool root;
        std::string expected;
    };
    const Case cases[] = {
        {100, 5, true, runs(80, 12, 8)},  // directed 80..91, settling 92..99
        {30, 2, true, runs(15, 7, 8)},    // directed 15..21, settling 22..29
        {17, 1, true, runs(9, 0, 8)},     // directed_start 8.5, settle_start 9: none between
        {18, 1, true, runs(9, 1, 8)},     // round 9 only
        {20, 1, true, runs(10, 2, 8)},    // rounds 10 and 11
        {100, 3, false, runs(92, 0, 8)},  // only the root runs directed rounds
        {8, 2, false, runs(0, 0, 8)},     // 8 rounds or fewer off the coarsest: all settling
        {5, 2, true, runs(0, 0, 5)},
        {30, 0, true, runs(0, 0, 30)},    // a one-level pyramid: every round settles
        {30, 0, false, runs(0, 0, 30)},   // the coarsest level likewise
        {0, 3, true, ""},                 // no round at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rounds << " rounds, index " << c.index << (c.root ? ", root" : ""));
        EXPECT_EQ(kinds(c.rounds, c.index, c.root), c.expected);
    }
}

}  // namespace
