#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hydrology/simplex_noise.h"

using hydrology::simplex_fractal_noise;

TEST(SimplexNoise, FractalSumIsThreeScaledOctavesWithSuccessiveSeeds) {
    const simplex_fractal_noise noise(77, 0.125f, 3);
    for (float y : {0.0f, 3.0f, 17.5f})
        for (float x : {0.0f, 1.0f, 9.0f, 63.0f}) {
            const float fx = x * 0.125f, fy = y * 0.125f;
            const float expected = (simplex_fractal_noise::single(77, fx, fy, 0.0f) +
                                    simplex_fractal_noise::single(78, fx * 2.0f, fy * 2.0f, 0.0f) * 0.5f +
                                    simplex_fractal_noise::single(79, fx * 4.0f, fy * 4.0f, 0.0f) * 0.25f) *
                                   (1.0f / 1.75f);
            EXPECT_FLOAT_EQ(noise.at(x, y, 0.0f), expected) << x << "," << y;
        }
}

TEST(SimplexNoise, RowFillEqualsPointSamples) {
    const simplex_fractal_noise noise(5, 64.0f / 200.0f, 3);
    std::vector<float> row(200);
    noise.fill_row(row.data(), 200, 37.0f, 0.0f);
    for (int x = 0; x < 200; ++x) ASSERT_EQ(row[size_t(x)], noise.at(float(x), 37.0f, 0.0f)) << x;
}

TEST(SimplexNoise, ValueRangeSmoothnessAndSeedDependence) {
    const int n = 128;
    const simplex_fractal_noise a(1, 64.0f / float(n), 3), b(2, 64.0f / float(n), 3);
    float lo = 1e9f, hi = -1e9f;
    double mean = 0.0;
    int differ = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float v = a.at(float(x), float(y), 0.0f);
            ASSERT_TRUE(std::isfinite(v));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            mean += v;
            differ += v != b.at(float(x), float(y), 0.0f);
        }
    mean /= double(n * n);
    EXPECT_GE(lo, -1.0f);
    EXPECT_LE(hi, 1.0f);
    EXPECT_LT(lo, -0.4f);  // uses most of its range
    EXPECT_GT(hi, 0.4f);
    EXPECT_NEAR(mean, 0.0, 0.1);
    EXPECT_GT(differ, n * n * 9 / 10);

    // One octave varies continuously: a small step changes the value a little.
    for (float x = 0.0f; x < 20.0f; x += 0.37f) {
        const float d = simplex_fractal_noise::single(9, x + 0.001f, 0.3f * x, 0.0f) -
                        simplex_fractal_noise::single(9, x, 0.3f * x, 0.0f);
        EXPECT_LT(std::fabs(d), 0.05f) << x;
    }
}

TEST(SimplexNoise, ZeroAtTheLatticeOriginForEverySeed) {
    for (int seed : {0, 1, 1337, -5, 2147483647}) EXPECT_EQ(simplex_fractal_noise::single(seed, 0, 0, 0), 0.0f);
    // The seed wraps instead of overflowing across octaves.
    const simplex_fractal_noise top(2147483647, 1.0f, 3);
    EXPECT_TRUE(std::isfinite(top.at(0.3f, 0.7f, 0.0f)));
}
