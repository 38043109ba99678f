// SunLightIntegral: the day span and position count, polar night, the flat-ground value, odd
// sizes, and the extinction's guard.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "gpu_lighting/lighting_fixtures.h"
#include "gpu_lighting/shade_host.h"
#include "lighting/sun_light.h"
#include "support/gpu_devices.h"
#include "support/grids.h"
#include "support/sun_anchors.h"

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

// ---------------------------------------------------------------- the sun positions' twin

// One sun position from latitude, day and fraction of the day, in the order of operations the
// positions are defined with: declination, hour angle, elevation, azimuth, direction.
struct TwinSun {
    float elevation, azimuth;  // degrees; the azimuth before the record's offset
    float dir[3];
};

TwinSun twin_sun(float latitude, int32_t day, float fraction, float azimuth_offset) {
    TwinSun s;
    const float delta = 0.40927973f * sinf(0.017214207f * float(day) + 4.8888345f);
    const float h = 360.0f * fraction - 180.0f;
    const float phi = latitude * 0.017453292f, hr = h * 0.017453292f;
    const float e = asinf(cosf(phi) * (cosf(delta) * cosf(hr)) + sinf(phi) * sinf(delta));
    s.elevation = e * 57.29578f;
    if (h == 0.0f) {
        s.azimuth = 180.0f;
    } else {
        const float a = acosf((cosf(phi) * sinf(delta) - (cosf(delta) * cosf(hr)) * sinf(phi)) / cosf(e)) * 57.29578f;
        s.azimuth = h > 0.0f ? 360.0f - a : a;
    }
    const float a = s.azimuth + azimuth_offset;
    const double to_radians = 0.0174532925199433;
    float te = float(std::tan(double(s.elevation) * to_radians));
    // Deliberately not the formula alone: at the zenith E rounds to 90 and 90 * 0.0174532925199433
    // lies just past pi/2, where the tangent is negative; the direction's z is the sine of E.
    if (s.elevation > 0.0f && te < 0.0f) te = -te;
    const float ca = float(std::cos(double(a) * to_radians));
    const float sa = float(std::sin(double(a) * to_radians));
    const float length = sqrtf(te * te + sa * sa + ca * ca);
    s.dir[0] = sa / length;
    s.dir[1] = -ca / length;
    s.dir[2] = te / length;
    return s;
}

float twin_weight(float elevation, float jitter, float extinction) {
    const float sigma = std::fmax(0.0f, sinf((elevation + jitter) * 0.017453292f));
    return expf(-(extinction * 5.6020436f) / (sigma + 0.025f * expf(-11.0f * sigma)));
}

struct TwinPositions {
    std::vector<std::array<float, 3>> directions;
    std::vector<float> weights;
    int32_t count = 0;
};

// The whole set: N slots over the span, a running-mean offset within each slot, a jitter draw
// for every slot, and the cut-off 0.15 below the horizon.
TwinPositions twin_positions(const LightingParameters& p) {
    const int32_t days = (p.last_day < p.first_day ? p.last_day + 365 : p.last_day) - p.first_day + 1;
    TwinPositions out;
    out.count = int32_t(float(days) * 2000.0f / (float(days) + 2.0f));
    uint32_t x = 0xA2351342u;
    auto draw = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return float(x * 0x2545F381u - 1u);
    };
    float o = 0.5f;
    const float inv = 1.0f / float(out.count);
    for (int32_t i = 0; i < out.count; ++i) {
        o = (draw() * 0x1p-32f + o) * 0.5f;
        const float t = float(p.first_day) + inv * ((o + float(i)) * float(days));
        const int32_t day = int32_t(t);
        const TwinSun s = twin_sun(p.latitude, day, t - float(day), p.azimuth);
        const float jitter = draw() * 0x1p-33f - 0.25f;
        if (!(s.dir[2] > -0.15f) || (s.dir[0] == 0.0f && s.dir[1] == 0.0f)) continue;
        out.directions.push_back({s.dir[0], s.dir[1], s.dir[2]});
        out.weights.push_back(twin_weight(s.elevation, jitter, p.extinction));
    }
    return out;
}

// The twin against the values worked by hand; the library's direction and single position agree.
TEST(SunLightTwin, AgreesWithValuesWorkedByHand) {
    using sun_anchors::angle_tolerance;
    using sun_anchors::direction_tolerance;
    for (const sun_anchors::Position& c : sun_anchors::positions) {
        SCOPED_TRACE(c.what);
        const TwinSun s = twin_sun(c.latitude, c.day, c.fraction, c.offset);
        EXPECT_NEAR(s.elevation, c.elevation, angle_tolerance);
        EXPECT_NEAR(s.azimuth, c.azimuth, angle_tolerance);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.dir[k], c.dir[k], direction_tolerance) << k;
        const auto d = lighting::sun_direction(s.elevation, s.azimuth + c.offset);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(d[k], s.dir[k]) << k;
        // The library's single-position function takes the hour: 24 times the fraction.
        float azimuth = 0.0f, elevation = 0.0f;
        lighting::sun_position(c.latitude, c.day, 24.0f * c.fraction, azimuth, elevation);
        EXPECT_NEAR(elevation, c.elevation, angle_tolerance);
        EXPECT_NEAR(azimuth, c.azimuth, angle_tolerance);
    }
    for (const sun_anchors::Weight& w : sun_anchors::weights)
        EXPECT_NEAR(twin_weight(w.elevation, w.jitter, w.extinction), w.weight, w.tolerance)
            << w.elevation << " + " << w.jitter << ", extinction " << w.extinction;
}

// The library's positions and weights are the twin's, bit for bit, kept and dropped alike.
TEST(SunLightTwin, LibraryPositionsAndWeightsAreTheTwins) {
    for (const sun_anchors::Span& c : sun_anchors::spans) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.last << " at " << c.latitude);
        LightingParameters p = span_record(16, 16, c.first, c.last, c.latitude);
        p.azimuth = c.azimuth;
        p.extinction = c.extinction;
        const TwinPositions want = twin_positions(p);
        const auto got = lighting::sun_positions(p);
        ASSERT_EQ(got.count, want.count);
        ASSERT_EQ(got.directions.size(), want.directions.size());
        ASSERT_EQ(got.weights.size(), want.weights.size());
        for (size_t i = 0; i < want.directions.size(); ++i) {
            for (int k = 0; k < 3; ++k) ASSERT_EQ(got.directions[i][k], want.directions[i][size_t(k)]) << i << " " << k;
            ASSERT_EQ(got.weights[i], want.weights[i]) << i;
        }
    }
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

// Flat ground: every position above the horizon lights every cell, so each cell holds
// 0.67 sum trunc(262144 w z) / (N 65536) over the twin's positions, odd sizes included.
TEST_F(SunLight, FlatGroundIsUniformAtTheScaledCosineSum) {
    for (device_case d : {device_case::host_cpu, device_case::discrete_gpu}) {
        auto q = gpu_test::open_queue(d);
        for (auto [W, H, extinction] : {std::tuple{16, 16, 0.0f}, {7, 7, 0.0f}, {9, 8, 0.25f}, {2, 2, 0.0f}}) {
            SCOPED_TRACE(testing::Message() << gpu_test::name_of(d) << " " << W << "x" << H);
            LightingParameters p = span_record(W, H, 150, 160);
            p.extinction = extinction;
            const TwinPositions positions = twin_positions(p);
            int64_t sum = 0;
            for (size_t i = 0; i < positions.directions.size(); ++i) {
                const float z = positions.directions[i][2];
                if (z > 0.0f) sum += int32_t((positions.weights[i] * 262144.0f) * z);
            }
            const float v = 0.67f / float(positions.count * 65536) * float(int32_t(sum));
            const float expected = (9.0f * v + 3.0f * (v + v) + v) * 0.0625f;
            // 2.68 times the mean cosine over the day: a midsummer day at 45 degrees gives about 0.36;
            // extinction 0.25 takes it down by at least exp(-1.4).
            if (extinction == 0.0f) EXPECT_NEAR(expected, 2.68f * 0.36f, 0.1f);
            else EXPECT_LT(expected, 2.68f * 0.36f * 0.25f);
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
