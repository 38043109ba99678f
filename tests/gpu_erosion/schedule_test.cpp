#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "erosion/schedule.h"

namespace pe = parallel_erosion;

TEST(ErosionSchedule, FeatureSizeSoftClamp) {
    // At or below 0.2 of the extent the ratio is kept (the size up to the reciprocal's rounding).
    EXPECT_EQ(pe::clamp_feature_ratio(0.2f), 0.2f);
    EXPECT_EQ(pe::clamp_feature_ratio(0.05f), 0.05f);
    EXPECT_FLOAT_EQ(pe::clamped_feature_size(20.0f, 100.0f), 20.0f);
    EXPECT_FLOAT_EQ(pe::clamped_feature_size(5.0f, 100.0f), 5.0f);
    // Above it the curve bends away: 0.3 -> 0.2625, 1 -> about 0.33793, never 0.36666667.
    EXPECT_NEAR(pe::clamp_feature_ratio(0.3f), 0.2625f, 2e-6f);
    EXPECT_NEAR(pe::clamp_feature_ratio(1.0f), 0.33793f, 2e-5f);
    EXPECT_LT(pe::clamp_feature_ratio(100.0f), 0.36666667f);
    EXPECT_GT(pe::clamp_feature_ratio(100.0f), 0.366f);
    // Continuous at 0.2 with slope 1.
    const float just_above = pe::clamp_feature_ratio(0.2001f);
    EXPECT_NEAR(just_above, 0.2001f, 1e-6f);
    // The ratio is formed with the reciprocal of the extent, as the driver does.
    EXPECT_EQ(pe::clamped_feature_size(30.0f, 100.0f), pe::clamp_feature_ratio(30.0f * (1.0f / 100.0f)) * 100.0f);
}

TEST(ErosionSchedule, FractionOfTheRootOctave) {
    struct Case {
        float q;
        float g;
    } cases[] = {
        {3.0f, 1.0f},                     // exact integer: 1, not 0
        {3.25f, 0.25f},                   //
        {1.0f, 1.0f},                     //
        {0.5f, std::exp(-0.5f)},          // below 1 the curve goes through expf(Q - 1)
        {-2.0f, std::exp(-3.0f)},         //
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(pe::schedule_fraction(c.q), c.g) << "Q = " << c.q;
    }
}

TEST(ErosionSchedule, FactorFollowsTheCurveDefinition) {
    // base^(x - 1/r + e^(-r x) / r) in double precision against the single-precision form.
    const std::tuple<float, float, double, double> curves[] = {
        {0.75f, 1.3333334f, -0.6931472, 0.5},
        {1.2f, 0.8333333f, -0.5108256, 0.6},
        {10.0f, 0.1f, -0.9162907, 0.4},
        {10.0f, 0.1f, 0.6931472, 2.0},
    };
    for (const auto& [rate, inverse, ln_base, base] : curves) {
        for (float x : {0.0f, 0.3f, 1.0f, 2.5f, 4.0f}) {
            const double expected = std::pow(base, x - 1.0 / rate + std::exp(-double(rate) * x) / rate);
            EXPECT_NEAR(pe::schedule_factor(x, rate, inverse, float(ln_base)), expected, 2e-5 * expected)
                << "rate " << rate << " x " << x;
        }
        // x = 0 gives exactly 1 whatever the base.
        EXPECT_FLOAT_EQ(pe::schedule_factor(0.0f, rate, inverse, float(ln_base)), 1.0f);
    }
}

TEST(ErosionSchedule, RoundsAndStrengthsPerLevel) {
    // The coarsest level carries g; levels above 0 do not; a level near the offset 3.5 gets fewer.
    const float g = 0.25f;
    EXPECT_EQ(pe::rounds_of_level(100.0f, g, 0), 25);
    EXPECT_EQ(pe::rounds_of_level(100.0f, g, 1), 100);
    EXPECT_EQ(pe::rounds_of_level(100.0f, g, 3), 100);  // x = max(0, 0.25 - 0.5) = 0
    const int late = pe::rounds_of_level(100.0f, g, 6);
    EXPECT_LT(late, 100);
    EXPECT_GT(late, 0);
    // Rounds are rounded up.
    EXPECT_EQ(pe::rounds_of_level(0.01f, 1.0f, 1), 1);
    EXPECT_EQ(pe::rounds_of_level(0.0f, 1.0f, 1), 0);
    // Strength fades from level 2 on; gain never drops below 1.
    EXPECT_EQ(pe::level_strength_of(2.0f, g, 0), 2.0f);
    EXPECT_LT(pe::level_strength_of(2.0f, g, 4), 2.0f);
    for (int level = 0; level < 8; ++level) EXPECT_GE(pe::level_shape_gain_of(g, level), 1.0f);
    // shape_offset 100 (shape_scale 0) keeps x at 0, so the shaping factor is 1 on every level.
    const float offset = pe::shape_offset_of(0.0f);
    EXPECT_EQ(offset, 100.0f);
    for (int level = 0; level < 8; ++level) EXPECT_EQ(pe::level_shape_strength_of(0.5f, g, level, offset), 0.5f);
}

TEST(ErosionSchedule, ShapeOffset) {
    EXPECT_EQ(pe::shape_offset_of(0.0f), 100.0f);
    EXPECT_EQ(pe::shape_offset_of(-0.0f), 100.0f);
    EXPECT_EQ(pe::shape_offset_of(std::nanf("")), 100.0f);
    EXPECT_EQ(pe::shape_offset_of(0.25f), 2.0f);
    EXPECT_EQ(pe::shape_offset_of(4.0f), -2.0f);
}

TEST(ErosionSchedule, BatchSizeIsOneParticlePer256Cells) {
    const std::tuple<uint64_t, uint64_t, uint32_t> cases[] = {
        {16, 16, 1}, {32, 32, 4}, {1024, 1024, 4096}, {1, 1, 1}, {16, 31, 1}, {16, 32, 2}, {3, 1000, 11},
    };
    for (const auto& [rows, columns, n] : cases) {
        EXPECT_EQ(pe::batch_size(rows, columns), n) << rows << " x " << columns;
    }
}

TEST(ErosionSchedule, LevelCountBoundByTheSmallerSide) {
    const std::tuple<int64_t, int64_t, int> cases[] = {
        {1, 1, 1}, {2, 2, 2}, {3, 100, 2}, {64, 64, 7}, {65, 64, 7}, {128, 4, 3}, {1000, 1000, 10},
    };
    for (const auto& [rows, columns, levels] : cases) {
        EXPECT_EQ(pe::max_level_count(rows, columns), levels) << rows << " x " << columns;
        // The coarsest level still has at least one row and one column.
        EXPECT_GE(std::min(rows, columns) >> (levels - 1), 1);
    }
}

TEST(ErosionSchedule, CeilToIntIsDefinedForEveryFloat) {
    EXPECT_EQ(pe::ceil_to_int(2.1f), 3);
    EXPECT_EQ(pe::ceil_to_int(-2.5f), -2);
    EXPECT_EQ(pe::ceil_to_int(std::nanf("")), 0);
    EXPECT_EQ(pe::ceil_to_int(1e20f), 2147483647);
    EXPECT_EQ(pe::ceil_to_int(-1e20f), -2147483647 - 1);
}
