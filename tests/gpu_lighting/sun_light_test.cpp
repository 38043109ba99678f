// SunLightIntegral: the day span and position count, polar night, the flat-ground value, odd
// sizes, and the extinction's guard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "gpu_lighting/lighting_fixtures.h"
#include "gpu_lighting/shade_host.h"
#include "lighting/sun_light.h"
#include "support/gpu_devices.h"
#include "support/grids.h"

namespace {

using gpu_test::device_case;

class SunLight : public gpu_test::DeviceTest {};

LightingParameters span_record(int W, int H, int first, int last, float latitude = 45.0f) {
    LightingParameters p = lighting_test::shade_record(W, H);
    p.first_day = first;
    p.last_day = last;
    p.latitude = latitude;
    p.azimuth = 10.0f;
    p.extinction = 0.0f;
    return p;
}

int integrate(sycl::queue* q, const std::vector<float>& heights, std::vector<float>& out, const LightingParameters& p) {
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    out.assign(heights.size(), lighting_test::unwritten);
    return SunLightIntegral(q, heights.data(), out.data(), &p, &bridge);
}

TEST(SunLightSpan, DaysAndPositions) {
    struct Case {
        int first, last, days, positions;
    };
    for (const Case c : {Case{10, 10, 1, 666}, Case{5, 6, 2, 1000}, Case{1, 365, 365, 1989}, Case{100, 99, 365, 1989},
                         Case{300, 30, 96, 1959}}) {
        const LightingParameters p = span_record(4, 4, c.first, c.last);
        EXPECT_EQ(lighting::day_span(p), c.days) << c.first << " " << c.last;
        EXPECT_EQ(lighting::position_count(c.days), c.positions) << c.first << " " << c.last;
        EXPECT_EQ(lighting::sun_positions(p).count, c.positions);
    }
}

TEST(SunLightSpan, SunPositionAtTheEquinox) {
    float azimuth = 0.0f, elevation = 0.0f;
    // Day 81: declination about 0, so at the equator the noon sun stands overhead in the south.
    lighting::sun_position(0.0f, 81, 12.0f, azimuth, elevation);
    EXPECT_EQ(azimuth, 180.0f);
    EXPECT_NEAR(elevation, 90.0f, 0.5f);
    lighting::sun_position(0.0f, 81, 6.0f, azimuth, elevation);
    EXPECT_NEAR(elevation, 0.0f, 0.5f);
    EXPECT_NEAR(azimuth, 90.0f, 0.5f);  // rising in the east
    lighting::sun_position(60.0f, 172, 18.0f, azimuth, elevation);
    EXPECT_GT(azimuth, 180.0f);  // afternoon: west of south
}

TEST_F(SunLight, PolarNightGivesZero) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    const LightingParameters p = span_record(16, 16, 340, 350, 85.0f);
    EXPECT_TRUE(lighting::sun_positions(p).directions.empty());
    std::vector<float> out;
    ASSERT_EQ(integrate(q.get(), test_grids::uniform(256, 1, 0.0f, 1.0f), out, p), 0);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// Flat ground with extinction 0: every position above the horizon lights every cell with
// weight 1, so each cell holds 0.67 sum trunc(262144 z) / (N 65536), odd sizes included.
TEST_F(SunLight, FlatGroundIsUniformAtTheScaledCosineSum) {
    for (device_case d : {device_case::host_cpu, device_case::discrete_gpu}) {
        auto q = gpu_test::open_queue(d);
        for (auto [W, H] : {std::pair{16, 16}, {7, 7}, {9, 8}, {2, 2}}) {
            SCOPED_TRACE(testing::Message() << gpu_test::name_of(d) << " " << W << "x" << H);
            const LightingParameters p = span_record(W, H, 150, 160);
            const auto positions = lighting::sun_positions(p);
            int64_t sum = 0;
            for (const auto& dir : positions.directions)
                if (dir.z() > 0.0f) sum += int32_t(262144.0f * dir.z());
            const float v = 0.67f / float(positions.count * 65536) * float(int32_t(sum));
            const float expected = (9.0f * v + 3.0f * (v + v) + v) * 0.0625f;
            // 2.68 times the mean cosine over the day: a midsummer day at 45 degrees gives about 0.36.
            EXPECT_NEAR(expected, 2.68f * 0.36f, 0.1f);
            std::vector<float> out;
            ASSERT_EQ(integrate(q.get(), std::vector<float>(size_t(W) * H, 2.0f), out, p), 0);
            for (float o : out) ASSERT_EQ(o, expected);
        }
    }
}

// Terrain shades: the result varies but is never negative, and every cell is written.
TEST_F(SunLight, RoughTerrainIsNonNegativeEverywhere) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    LightingParameters p = span_record(33, 33, 1, 365, 50.0f);
    p.height_scale = 10.0f;
    p.extinction = 0.3f;
    std::vector<float> out;
    ASSERT_EQ(integrate(q.get(), test_grids::waves(33, 4, 2.0f, 3.0f, 1.0f), out, p), 0);
    float lo = 1e9f, hi = -1e9f;
    for (float v : out) {
        ASSERT_GE(v, 0.0f);
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
    }
    EXPECT_LT(lo, hi);
}

TEST_F(SunLight, NegativeOrNaNExtinctionActsAsZero) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    const auto h = test_grids::waves(16, 8, 1.0f, 2.0f, 1.0f);
    LightingParameters p = span_record(16, 16, 20, 40);
    std::vector<float> zero, other;
    ASSERT_EQ(integrate(q.get(), h, zero, p), 0);
    for (float e : {-2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        p.extinction = e;
        ASSERT_EQ(integrate(q.get(), h, other, p), 0);
        EXPECT_TRUE(lighting_test::same_bits(other, zero)) << e;
    }
    for (float w : lighting::sun_positions(p).weights) ASSERT_EQ(w, 1.0f);
}

}  // namespace
