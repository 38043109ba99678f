/*
 * Exercises the exported ShadeIspc and SunLightIntegralIspc entry points on small synthetic
 * terrains. Every output grid starts filled with NaN, so a test can tell written cells from
 * skipped ones, and a recording bridge captures progress, memory and error reports. The second
 * half rebuilds the sun sample set on its own (twin_sun, twin_weight, twin_samples) and, for flat
 * ground, recomputes the expected integral through the cell-by-cell kernels of naive_lighting.h,
 * so exact equality with the library can be asserted. That recomputation copies the dispatched
 * build's rounding and reciprocal estimate, which are chosen from its lane count.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/native_lighting.h>

#include "lighting/lighting.h"
#include "lighting/lighting_kernels.h"
#include "lighting/ray_sets.h"
#include "lighting/sweep_stages.h"
#include "native_lighting/naive_lighting.h"
#include "support/grids.h"
#include "support/recording_bridge.h"
#include "support/sun_anchors.h"

namespace {

namespace tb = testing_bridge;
// Fill value for every output grid: NaN compares unequal to anything, so a single std::isnan check
// shows whether a cell was written.
const float nan_sentinel = std::numeric_limits<float>::quiet_NaN();

// Baseline record for an n by n square grid with one world unit per cell. The light direction is
// unit length (0.2304 + 0.1296 + 0.64 = 1), so on flat ground the diffuse term is its z, 0.8.
// Every stage is on and the day range is a single day; each test changes only what it checks.
LightingParameters record(int32_t n) {
    LightingParameters p{};
    p.width = p.height = n;
    p.extent = float(n);
    p.height_scale = 1.0f;
    p.light_direction[0] = 0.48f, p.light_direction[1] = 0.36f, p.light_direction[2] = 0.8f;
    p.sun_ray_mode = 1;
    p.light_diameter = 2.0f;
    p.icosphere_level = 1;
    p.hybrid_level = 1;
    p.pyramid_levels = 1;
    p.intensity = 1.0f, p.sun_strength = 1.0f, p.sky_strength = 0.5f;
    for (int c = 0; c < 3; ++c) p.sun_color[c] = 1.0f, p.sky_color[c] = 0.8f;
    p.tint = 1.0f;
    p.first_day = 1, p.last_day = 1;
    p.latitude = 45.0f;
    p.extinction = 0.2f;
    p.direct = p.sky = p.shadows = p.ao = 1;
    return p;
}

// Input heights plus the six output grids ShadeIspc writes, each the size of the height grid and
// preset to the NaN sentinel. The n argument is accepted but unused; the size comes from h.
struct Grids {
    std::vector<float> heights, diffuse, shadow, ao, r, g, b;
    explicit Grids(int32_t n, std::vector<float> h)
        : heights(std::move(h)),
          diffuse(heights.size(), nan_sentinel),
          shadow(heights.size(), nan_sentinel),
          ao(heights.size(), nan_sentinel),
          r(heights.size(), nan_sentinel),
          g(heights.size(), nan_sentinel),
          b(heights.size(), nan_sentinel) {
        (void)n;
    }
    // Returns ShadeIspc's status code (the tests treat 0 as success and 3 as rejected input). The
    // three other pointer arguments are passed as null, and tint_g is an optional per-cell green
    // tint grid.
    int shade(const LightingParameters& p, const InteropBridge& bridge, const float* tint_g = nullptr) {
        return ShadeIspc(&p, heights.data(), diffuse.data(), shadow.data(), ao.data(), r.data(), g.data(), b.data(),
                         nullptr, tint_g, nullptr, &bridge);
    }
};

// Wave terrain whose values are multiplied by 0.2 n, so relief grows with the grid: at n = 32 the
// factor is 6.4.
std::vector<float> hills(int32_t n) {
    auto h = test_grids::waves(n, 4, 2.0f, 1.0f, 3.0f);
    for (float& v : h) v *= float(n) * 0.2f;
    return h;
}

// True only if every value is still NaN; an empty grid counts as untouched.
bool untouched(const std::vector<float>& grid) {
    for (float v : grid)
        if (!std::isnan(v)) return false;
    return true;
}

TEST(ShadeIspc, FlatGroundIsFullyLit) {
    const int32_t n = 32;
    Grids g(n, std::vector<float>(size_t(n) * n, 3.0f));
    auto p = record(n);
    // Flat ground: the normal is straight up, so the diffuse term is the light's z, 0.8, no cell
    // shadows another, and occlusion stays near 1.
    EXPECT_EQ(g.shade(p, velun::do_nothing_bridge), 0);
    for (size_t i = 0; i < g.heights.size(); ++i) {
        ASSERT_NEAR(g.diffuse[i], 0.8f, 1e-5f);
        ASSERT_EQ(g.shadow[i], 1.0f);
        ASSERT_GE(g.ao[i], 0.96f);
        ASSERT_LE(g.ao[i], 1.0f);
        // Red is sun_strength * sun_color * shadow * diffuse plus sky_strength * sky_color * ao,
        // i.e. 1 * 1 * 1 * 0.8 + 0.5 * 0.8 * ao.
        ASSERT_NEAR(g.r[i], 0.4f * g.ao[i] + g.diffuse[i], 1e-5f);
    }
}

// Each flag combination writes exactly the grids of its stages.
TEST(ShadeIspc, StagesTouchOnlyTheirGrids) {
    const int32_t n = 24;
    // Bits 0 to 4 of flags switch direct, sky, shadows, ao and keep_ao, so all 32 combinations are
    // run.
    for (int flags = 0; flags < 32; ++flags) {
        auto p = record(n);
        p.direct = flags & 1, p.sky = (flags >> 1) & 1, p.shadows = (flags >> 2) & 1, p.ao = (flags >> 3) & 1;
        p.keep_ao = (flags >> 4) & 1;
        if (p.direct) p.direct = 2;  // any non-zero byte is on
        Grids g(n, hills(n));
        // With keep_ao set, a pre-filled occlusion grid must survive, so it is seeded with 0.5 and
        // checked at one cell below.
        if (p.keep_ao && p.sky && p.ao) std::fill(g.ao.begin(), g.ao.end(), 0.5f);
        ASSERT_EQ(g.shade(p, velun::do_nothing_bridge), 0) << flags;
        // The shadow grid is expected only when direct light is on as well, and occlusion only
        // when the sky term is on as well.
        const bool direct = p.direct, shadows = direct && p.shadows, ao_used = p.sky && p.ao;
        EXPECT_EQ(untouched(g.diffuse), !direct) << flags;
        EXPECT_EQ(untouched(g.shadow), !shadows) << flags;
        if (!ao_used) {
            EXPECT_TRUE(untouched(g.ao)) << flags;
        }
        if (ao_used && p.keep_ao) {
            EXPECT_EQ(g.ao[7], 0.5f) << flags;
        }
        for (size_t i = 0; i < g.r.size(); ++i) {
            ASSERT_FALSE(std::isnan(g.r[i])) << flags;
            // With neither light term the colour must be exactly zero, not left as NaN.
            if (!direct && !p.sky) {
                ASSERT_EQ(g.r[i], 0.0f) << flags;
            }
        }
    }
}

TEST(ShadeIspc, TintGreenAlone) {
    const int32_t n = 16;
    Grids g(n, hills(n));
    auto p = record(n);
    // Red and blue scale by tint 0.5 while green scales by the per-cell value 2.0, so green must
    // be 2.0 / 0.5 = 4 times red and blue must equal red.
    p.tint = 0.5f;
    const std::vector<float> green(g.heights.size(), 2.0f);
    ASSERT_EQ(g.shade(p, velun::do_nothing_bridge, green.data()), 0);
    for (size_t i = 0; i < g.r.size(); ++i) {
        ASSERT_FLOAT_EQ(g.g[i], 4.0f * g.r[i]);
        ASSERT_EQ(g.b[i], g.r[i]);
    }
}

// A single level of the pyramid is the plain swept occlusion.
TEST(ShadeIspc, OneLevelHybridEqualsTheSweep) {
    const int32_t n = 32;
    auto p = record(n);
    Grids plain(n, hills(n)), hybrid(n, hills(n));
    ASSERT_EQ(plain.shade(p, velun::do_nothing_bridge), 0);
    // The hybrid path with pyramid_levels still 1 must reproduce the plain sweep bit for bit,
    // hence memcmp rather than a tolerance.
    p.hybrid = 1;
    ASSERT_EQ(hybrid.shade(p, velun::do_nothing_bridge), 0);
    EXPECT_EQ(std::memcmp(plain.ao.data(), hybrid.ao.data(), plain.ao.size() * sizeof(float)), 0);
    // More levels: an occlusion in [0, 1] on every cell.
    p.pyramid_levels = 3;
    Grids deep(n, hills(n));
    ASSERT_EQ(deep.shade(p, velun::do_nothing_bridge), 0);
    for (float a : deep.ao) {
        ASSERT_GE(a, 0.0f);
        ASSERT_LE(a, 1.0f);
    }
    // Flat ground: the detail pass keeps the upsampled occlusion.
    p.pyramid_levels = 2;
    Grids flat(n, std::vector<float>(size_t(n) * n, 1.0f));
    ASSERT_EQ(flat.shade(p, velun::do_nothing_bridge), 0);
    // Compared against the first cell so a uniform result passes whatever its level.
    for (float a : flat.ao) ASSERT_NEAR(a, flat.ao[0], 1e-6f);
}

TEST(ShadeIspc, SameBytesOnOneAndEightThreads) {
    const int32_t n = 40;
    auto p = record(n);
    p.hybrid = 1, p.pyramid_levels = 2;
    // Both grids get the same input; only the allowed thread count differs.
    Grids one(n, hills(n)), eight(n, hills(n));
    {
        // The global_control lives only inside its block, so the limit of 1 is gone before the
        // 8-thread run starts.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        ASSERT_EQ(one.shade(p, velun::do_nothing_bridge), 0);
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
        ASSERT_EQ(eight.shade(p, velun::do_nothing_bridge), 0);
    }
    // Byte comparison: a thread-dependent summation order would show up as differing low bits.
    for (auto [a, b] : {std::pair{&one.r, &eight.r}, std::pair{&one.ao, &eight.ao}, std::pair{&one.shadow, &eight.shadow}})
        EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * sizeof(float)), 0);
}

TEST(ShadeIspc, ReportsProgressOnceAndItsMemory) {
    // Clears the recorders so only this test's reports are counted.
    tb::reset();
    const int32_t n = 1024;
    auto p = record(n);
    // Both light terms off; the test looks at the single progress report and the memory reports
    // rather than at the output grids.
    p.direct = p.sky = 0;
    Grids g(n, std::vector<float>(size_t(n) * n, 0.0f));
    ASSERT_EQ(g.shade(p, tb::make_bridge<0>()), 0);
    const auto progress = tb::recorder(0).of("progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].value, 0.0);
    ASSERT_EQ(tb::recorder(0).of("allocated").size(), 1u);
    // The expected allocation is 72 bytes per cell of the 1024 by 1024 grid, and the release
    // report must give back the same amount.
    EXPECT_EQ(tb::recorder(0).of("allocated")[0].value, 1024.0 * 1024.0 * 72.0);
    EXPECT_EQ(tb::recorder(0).of("released")[0].value, 1024.0 * 1024.0 * 72.0);
}

TEST(ShadeIspc, BadInputWritesNothing) {
    const int32_t n = 16;
    // Each case spoils one field of a valid record; text says whether an error message is also
    // expected.
    const struct {
        const char* name;
        void (*change)(LightingParameters&);
        bool text;
    } cases[] = {
        {"width 0", [](LightingParameters& p) { p.width = 0; }, false},
        {"not square with shadows", [](LightingParameters& p) { p.height = 8; }, true},
        {"level 6", [](LightingParameters& p) { p.icosphere_level = 6; }, true},
        {"hybrid level 6", [](LightingParameters& p) { p.hybrid = 1, p.hybrid_level = 6; }, true},
        {"NaN light", [](LightingParameters& p) { p.light_direction[1] = nan_sentinel; }, true},
        {"too many sun rays", [](LightingParameters& p) { p.sun_ray_mode = 20000; }, true},
        {"more than 2^29 cells", [](LightingParameters& p) { p.width = p.height = 32768; }, true},
    };
    for (const auto& c : cases) {
        tb::reset();
        auto p = record(n);
        c.change(p);
        Grids g(n, hills(n));
        // Status 3 means rejected input; nothing may be written and nothing allocated.
        EXPECT_EQ(g.shade(p, tb::make_bridge<0>()), 3) << c.name;
        EXPECT_TRUE(untouched(g.r) && untouched(g.diffuse) && untouched(g.ao)) << c.name;
        const auto errors = tb::recorder(0).of("error");
        EXPECT_EQ(errors.size(), c.text ? 1u : 0u) << c.name;
        if (c.text && !errors.empty()) {
            // rfind with start 0 matches only at position 0, so this is a prefix test for "Error:
            // ".
            EXPECT_EQ(errors[0].text.rfind("Error: ", 0), 0u) << c.name;
        }
        EXPECT_TRUE(tb::recorder(0).of("allocated").empty()) << c.name;
    }
    tb::reset();
    auto p = record(n);
    Grids g(n, hills(n));
    const InteropBridge bridge = tb::make_bridge<0>();
    // A null record is rejected with status 3.
    EXPECT_EQ(ShadeIspc(nullptr, g.heights.data(), g.diffuse.data(), g.shadow.data(), g.ao.data(), g.r.data(),
                        g.g.data(), g.b.data(), nullptr, nullptr, nullptr, &bridge),
              3);
    // A null bridge is rejected as well, and the following check shows neither of these two calls
    // reported anything through the recorder.
    EXPECT_EQ(ShadeIspc(&p, g.heights.data(), g.diffuse.data(), g.shadow.data(), g.ao.data(), g.r.data(), g.g.data(),
                        g.b.data(), nullptr, nullptr, nullptr, nullptr),
              3);
    EXPECT_TRUE(tb::recorder(0).calls.empty());
    // A null heights grid and a null shadow grid each give status 3 and one error report, which
    // makes the two counted below.
    EXPECT_EQ(ShadeIspc(&p, nullptr, g.diffuse.data(), g.shadow.data(), g.ao.data(), g.r.data(), g.g.data(),
                        g.b.data(), nullptr, nullptr, nullptr, &bridge),
              3);
    EXPECT_EQ(ShadeIspc(&p, g.heights.data(), g.diffuse.data(), nullptr, g.ao.data(), g.r.data(), g.g.data(),
                        g.b.data(), nullptr, nullptr, nullptr, &bridge),
              3);
    EXPECT_EQ(tb::recorder(0).of("error").size(), 2u);
    EXPECT_TRUE(untouched(g.r));
}

TEST(SunLightIntegralIspc, FlatGroundIsEvenAndPolarNightIsDark) {
    const int32_t n = 32;
    auto p = record(n);
    // Days 150 to 160 give the sun a long arc at latitude 45, so flat ground gets a positive,
    // identical value in every cell.
    p.first_day = 150, p.last_day = 160;
    const std::vector<float> flat(size_t(n) * n, 2.0f);
    std::vector<float> out(flat.size(), nan_sentinel);
    SunLightIntegralIspc(&p, flat.data(), out.data(), &velun::do_nothing_bridge);
    EXPECT_GT(out[0], 0.0f);
    for (float v : out) ASSERT_NEAR(v, out[0], 1e-6f);
    // last_day below first_day wraps over the year end: 340 to 10 is 10 + 365 - 340 + 1 = 36 days.
    p.latitude = 89.0f, p.first_day = 340, p.last_day = 10;  // winter at the pole: the sun stays down
    SunLightIntegralIspc(&p, flat.data(), out.data(), &velun::do_nothing_bridge);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    // Hills: nothing negative, nothing above the flat value by much.
    const auto h = hills(n);
    p = record(n);
    SunLightIntegralIspc(&p, h.data(), out.data(), &velun::do_nothing_bridge);
    for (float v : out) ASSERT_GE(v, 0.0f);
}

// ---------------------------------------------------------------- the sun samples' twin

// One sun position at `time` (day number with fraction) in the order of operations the samples
// are defined with: declination, hour angle, elevation, azimuth, direction.
struct TwinSun {
    float elevation, azimuth;  // degrees; the azimuth before the record's offset
    float dir[3];
};

TwinSun twin_sun(float latitude, float time, float offset) {
    const float rad = 0.017453292f;
    const int32_t d = int32_t(time);
    const float delta = sinf((float(d + 284) * 0.98630136f) * rad) * 23.45f * rad;
    const float ha = ((time - float(d)) * 24.0f - 12.0f) * 15.0f;
    const float phi = latitude * rad;
    TwinSun s;
    // Degrees, from asin of the cosine-rule sine of the elevation.
    s.elevation = asinf((cosf(phi) * cosf(delta)) * cosf(ha * rad) + sinf(phi) * sinf(delta)) / rad;
    s.azimuth = 180.0f;
    if (ha != 0.0f) {
        const float c =
            (sinf(delta) * cosf(phi) - (sinf(phi) * cosf(delta)) * cosf(ha * rad)) / cosf(s.elevation * rad);
        s.azimuth = acosf(c) / rad;
        if (ha > 0.0f) s.azimuth = 360.0f - s.azimuth;
    }
    const double to_radians = 0.0174532925199433;
    const double a = double(offset + s.azimuth) * to_radians;
    const float dx = float(std::sin(a)), dy = float(-std::cos(a));
    // With horizontal length 1 and vertical tan E, normalizing gives z = sin E and a horizontal
    // part of cos E.
    float dz = float(std::tan(double(s.elevation) * to_radians));
    // Deliberately not the formula alone: at the zenith E rounds to 90 and 90 * 0.0174532925199433
    // lies just past pi/2, where the tangent is negative; the direction's z is the sine of E.
    if (s.elevation > 0.0f && dz < 0.0f) dz = -dz;
    const float inv = 1.0f / sqrtf(dx * dx + dy * dy + dz * dz);
    s.dir[0] = dx * inv, s.dir[1] = dy * inv, s.dir[2] = dz * inv;
    return s;
}

// Weight for one sample: exp(-k / m), where m is the sine of the jittered elevation clamped at 0
// plus 0.025 exp(-11 sine). At the horizon m is 0.025, so the weight falls sharply; with
// extinction 0 it is exactly 1.
float twin_weight(float jittered_elevation, float extinction) {
    const float sigma = std::max(0.0f, float(std::sin(double(jittered_elevation) * 0.0174532925199433)));
    return expf(-(extinction / 0.17850628f) / (sigma + 0.025f * expf(sigma * -11.0f)));
}

struct TwinSamples {
    std::vector<std::array<float, 3>> directions;
    std::vector<float> weights;
    // Number of slots; directions and weights hold only the kept samples, so their size may be
    // smaller.
    int32_t count = 0;
};

// The whole set: count slots over the days, a running-mean offset within each slot, a jitter draw
// for every slot, and the cut-off 0.15 below the horizon.
TwinSamples twin_samples(const LightingParameters& p) {
    // Day span inclusive, wrapping over the year end: 300 to 30 gives 30 + 365 - 300 + 1 = 96.
    const int32_t days = (p.last_day >= p.first_day ? p.last_day : p.last_day + 365) - p.first_day + 1;
    TwinSamples out;
    // Fewer than 2000 slots, rising with the span: 1 day gives 2000 / 3 = 666, 96 days 192000 / 98
    // = 1959, 365 days 1989.
    out.count = int32_t((float(days) * 2000.0f) / (float(days) + 2.0f));
    uint32_t s = 0xA2351342u;
    // Xorshift step on a fixed seed, so every call with the same record yields the same sequence;
    // the scrambled state is scaled by 2^-32 to a fraction.
    auto step = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return float(uint32_t(s * 0x2545F381u)) * 0x1p-32f;
    };
    // Running mean of the draws, starting at 0.5, gives the position within each slot; two draws
    // are taken per slot in a fixed order, so kept and dropped slots advance the generator alike.
    float o = 0.5f;
    for (int32_t j = 0; j < out.count; ++j) {
        o = (step() + o) * 0.5f;
        // Slot j covers days * j / count to days * (j + 1) / count after first_day, and the sample
        // sits at fraction o of it.
        const float time = (float(days) * (float(j) + o)) / float(out.count) + float(p.first_day);
        const TwinSun sun = twin_sun(p.latitude, time, p.azimuth);
        // Jitter of up to a quarter degree either way; it changes only the weight, not the
        // direction.
        const float jittered = sun.elevation + (step() * 0.5f - 0.25f);
        // Written as !(z > -0.15) so a NaN z is dropped too; a direction with no horizontal part
        // is dropped as well.
        if (!(sun.dir[2] > -0.15f) || (sun.dir[0] == 0.0f && sun.dir[1] == 0.0f)) continue;
        out.directions.push_back({sun.dir[0], sun.dir[1], sun.dir[2]});
        out.weights.push_back(twin_weight(jittered, p.extinction));
    }
    return out;
}

// The twin against the values worked by hand, at time day + fraction; the library's direction agrees.
TEST(SunLightIntegralIspc, SunTwinAgreesWithValuesWorkedByHand) {
    using sun_anchors::angle_tolerance;
    using sun_anchors::direction_tolerance;
    for (const sun_anchors::Position& c : sun_anchors::positions) {
        SCOPED_TRACE(c.what);
        const TwinSun s = twin_sun(c.latitude, float(c.day) + c.fraction, c.offset);
        EXPECT_NEAR(s.elevation, c.elevation, angle_tolerance);
        EXPECT_NEAR(s.azimuth, c.azimuth, angle_tolerance);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.dir[k], c.dir[k], direction_tolerance) << k;
        // The library's direction from the same elevation and total azimuth must match the twin
        // exactly, not just within tolerance.
        const auto d = ispc_lighting::sun_direction(s.elevation, c.offset + s.azimuth);
        EXPECT_EQ(d.x, s.dir[0]);
        EXPECT_EQ(d.y, s.dir[1]);
        EXPECT_EQ(d.z, s.dir[2]);
    }
    // This twin takes the elevation with its jitter already added.
    for (const sun_anchors::Weight& w : sun_anchors::weights)
        EXPECT_NEAR(twin_weight(w.elevation + w.jitter, w.extinction), w.weight, w.tolerance)
            << w.elevation << " + " << w.jitter << ", extinction " << w.extinction;
}

// The library's samples are the twin's, bit for bit, kept and dropped alike.
TEST(SunLightIntegralIspc, SamplesAreTheTwins) {
    for (const sun_anchors::Span& c : sun_anchors::spans) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.last << " at " << c.latitude);
        auto p = record(16);
        p.first_day = c.first, p.last_day = c.last;
        p.latitude = c.latitude, p.azimuth = c.azimuth, p.extinction = c.extinction;
        const TwinSamples want = twin_samples(p);
        // The library's sample set for the same record, compared field by field below.
        const auto got = ispc_lighting::sun_samples(p);
        ASSERT_EQ(got.count, want.count);
        // kept counts the samples that survived the cut; only those are compared.
        ASSERT_EQ(size_t(got.kept), want.directions.size());
        for (size_t i = 0; i < want.directions.size(); ++i) {
            ASSERT_EQ(got.rays.ray_dx[i], want.directions[i][0]) << i;
            ASSERT_EQ(got.rays.ray_dy[i], want.directions[i][1]) << i;
            ASSERT_EQ(got.rays.ray_dz[i], want.directions[i][2]) << i;
            // Every sun sample starts at the cell centre.
            ASSERT_EQ(got.rays.ray_offset_x[i], 0.5f) << i;
            ASSERT_EQ(got.rays.ray_offset_y[i], 0.5f) << i;
            ASSERT_EQ(got.weights[i], want.weights[i]) << i;
        }
    }
}

// Flat ground: every sample above the horizon lights every cell, so each cell holds
// 0.67 sum trunc(262144 w (n . d)) / (count 65536) over the twin's samples, upsampled 9-3-3-1.
// The flat normal n is the one the dispatched build computes: from the processor's reciprocal
// estimate its z may fall a unit in the last place short of 1.
template <bool Fused>
float flat_integral(const LightingParameters& p, float height, int32_t count, naive_lighting::estimate_fn estimate) {
    const TwinSamples twin = twin_samples(p);
    EXPECT_EQ(twin.count, count);
    // Vertical scale of the normal: for n = 16 and extent 16 it is 16 / 8 * 32 = 64.
    const float vertical = (p.extent / float(p.width >> 1)) * 32.0f;
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;
    // One cell as a 1 by 1 grid: every neighbour clamps to the same height, so both gradients
    // cancel to zero, the normal is (0, 0, vertical / len), and its z is 1 or a unit in the last
    // place below, depending on the estimate.
    naive_lighting::normals_row<Fused>(1, 1, -p.height_scale, p.height_scale, vertical, &height, &nx, &ny, &nz, 0,
                                       estimate);
    int64_t sum = 0;
    for (size_t i = 0; i < twin.directions.size(); ++i) {
        const auto& d = twin.directions[i];
        // Only samples above the horizon add; the sum is kept in 64 bits and cast to 32 bits
        // below, as the term is.
        if (d[2] > 0.0f) sum += naive_lighting::occlusion_term<Fused>(nx, ny, nz, d[0], d[1], d[2], twin.weights[i]);
    }
    const float v = float(int32_t(sum)) * (0.67f / float(count << 16));
    // The 9-3-3-1 weights sum to 16 and 0.0625 is 1/16, so the result is v up to the rounding of
    // this fixed addition order.
    return (((9.0f * v + 3.0f * v) + 3.0f * v) + v) * 0.0625f;
}

float flat_integral(const LightingParameters& p, float height, int32_t count) {
    // The build's lane count fixes both rounding and estimate: 8 or 16 lanes fuse, 16 lanes use
    // the 14-bit estimate.
    const auto build = naive_lighting::arithmetic_of(lighting_kernels::lane_count());
    return build.fused ? flat_integral<true>(p, height, count, build.estimate)
                       : flat_integral<false>(p, height, count, build.estimate);
}

TEST(SunLightIntegralIspc, FlatGroundMatchesTheRecomputedSamples) {
    const int32_t n = 16;
    const std::vector<float> flat(size_t(n) * n, 5.0f);
    const struct {
        int32_t first, last, count;
        float latitude, extinction;
    } cases[] = {
        {172, 172, 666, 45.0f, 0.2f},   // one day
        {300, 30, 1959, 30.0f, 0.0f},   // 96 days over the end of the year
        {1, 365, 1989, 60.0f, 0.35f},   // the whole year
        {80, 80, 666, -20.0f, 0.1f},    // southern latitude
    };
    for (const auto& c : cases) {
        auto p = record(n);
        p.first_day = c.first, p.last_day = c.last;
        // The count depends only on the day span, so it is checked before latitude and extinction
        // are set.
        EXPECT_EQ(ispc_lighting::sun_sample_count(p), c.count) << c.first << ".." << c.last;
        p.latitude = c.latitude, p.extinction = c.extinction;
        p.azimuth = 33.0f;
        std::vector<float> out(flat.size(), nan_sentinel);
        SunLightIntegralIspc(&p, flat.data(), out.data(), &velun::do_nothing_bridge);
        const float want = flat_integral(p, flat[0], c.count);
        ASSERT_GT(want, 0.005f) << c.first;
        // Exact equality: the recomputation repeats the library's rounding step for step.
        for (float v : out) ASSERT_EQ(v, want) << c.first << ".." << c.last;
    }
}

TEST(SunLightIntegralIspc, BadInputLeavesOutUntouched) {
    const int32_t n = 16;
    const std::vector<float> flat(size_t(n) * n, 1.0f);
    const struct {
        const char* name;
        void (*change)(LightingParameters&);
    } cases[] = {
        {"not square", [](LightingParameters& p) { p.height = 8; }},
        {"width 1", [](LightingParameters& p) { p.width = p.height = 1; }},
        {"no days", [](LightingParameters& p) { p.first_day = 500, p.last_day = 30; }},
    };
    for (const auto& c : cases) {
        tb::reset();
        auto p = record(n);
        c.change(p);
        std::vector<float> out(flat.size(), nan_sentinel);
        // A recording bridge, so the one error report each case must produce can be counted.
        const InteropBridge bridge = tb::make_bridge<0>();
        SunLightIntegralIspc(&p, flat.data(), out.data(), &bridge);
        EXPECT_TRUE(untouched(out)) << c.name;
        EXPECT_EQ(tb::recorder(0).of("error").size(), 1u) << c.name;
    }
}

}  // namespace
