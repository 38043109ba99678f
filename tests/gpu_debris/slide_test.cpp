// The slide of single particles on small fixtures, on the host through the step functions the
// kernel runs.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "debris/debris.h"
#include "debris/slide.h"

namespace {

constexpr uint32_t N = 64;

debris::GlobalContext context(float friction, float blend) {
    debris::Parameters p{};
    p.resolution = N;
    p.world_size = float(N);  // one world unit a cell
    p.height_scale = 1.0f;    // slope scale 0.5: the sampled gradient is the world slope
    p.friction = friction;
    p.collision_blend = blend;
    return debris::make_context(p);
}

struct Field {
    std::vector<float> h = std::vector<float>(size_t(N) * N, 0.0f);
    std::vector<float> trail = std::vector<float>(size_t(N) * N, -1.0f);
    int trail_writes = 0;
    auto height() const {
        return [this](uint32_t x, uint32_t y) { return h[size_t(y) * N + x]; };
    }
    auto mark() {
        return [this](uint32_t x, uint32_t y, float v) {
            trail[size_t(y) * N + x] = v;
            ++trail_writes;
        };
    }
};

Field plane(float slope_x) {
    Field f;
    for (uint32_t y = 0; y < N; ++y)
        for (uint32_t x = 0; x < N; ++x) f.h[size_t(y) * N + x] = slope_x * float(x);
    return f;
}

debris::SlideState at(float x, float y, float size = 1.0f) {
    return {x, y, size, {0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, true};
}

float speed(const debris::SlideState& s) { return std::hypot(s.velocity.x(), s.velocity.y()); }

TEST(DebrisSlide, FlatGroundAndGentleSlopesHold) {
    for (float slope : {0.0f, 0.15f, 0.28f}) {
        SCOPED_TRACE(slope);
        Field f = plane(slope);
        const debris::GlobalContext c = context(0.3f, 0.5f);
        debris::SlideState s = at(30.5f, 20.5f);
        debris::slide(s, c, 1.0f, f.height(), f.mark());
        EXPECT_EQ(s.x, 30.5f);
        EXPECT_EQ(s.y, 20.5f);
        EXPECT_EQ(speed(s), 0.0f);
        EXPECT_TRUE(s.alive);
        EXPECT_EQ(f.trail[20 * N + 30], 0.0f) << "the trail under it holds speed 0";
    }
}

// On a slope steeper than the friction a particle gains a (sin t - mu cos t) a step, downhill.
TEST(DebrisSlide, SteepSlopesAccelerateDownhill) {
    Field f = plane(1.0f);
    const debris::GlobalContext c = context(0.3f, 0.5f);
    const debris::StepRules rules = debris::async_rules(c);
    const float gain = 0.2943f * (std::sin(0.7853982f) - 0.3f * std::cos(0.7853982f));
    debris::SlideState s = at(40.5f, 20.5f);
    for (int step = 1; step <= 3; ++step) {
        ASSERT_TRUE(debris::accelerate(s, c, rules, f.height(), f.mark()));
        ASSERT_TRUE(debris::move(s, c.time_step, 1.0f, c.params.world_size));
        EXPECT_NEAR(speed(s), float(step) * gain, 2e-3f * float(step)) << step;
        EXPECT_LT(s.velocity.x(), 0.0f);
        EXPECT_NEAR(s.velocity.y(), 0.0f, 1e-6f);
    }
    EXPECT_LT(s.x, 40.5f);
}

// Running into rising ground: blend 0 damps the velocity by (1 + 0.75 c), blend 1 replaces it
// by v + 2 c d.
TEST(DebrisSlide, CollisionBlendEnds) {
    Field f = plane(0.5f);
    for (float blend : {0.0f, 1.0f}) {
        SCOPED_TRACE(blend);
        const debris::GlobalContext c = context(0.0f, blend);
        debris::SlideState s = at(30.5f, 30.5f);
        s.velocity = sycl::float2{2.0f, 0.0f};
        s.surface_velocity = sycl::float3{2.0f, 0.0f, 0.0f};  // heading into the rise along +x
        const float g = 0.5f, nl = std::sqrt(g * g + 1.0f);
        const float heading = -g / nl;  // unit heading (1, 0, 0) against n = (-g, 0, 1) / |.|
        const float pull = 0.2943f * std::sin(std::atan(g));
        const float v = 2.0f - pull;  // after gravity; no friction
        const float expected = blend == 0.0f ? (1.0f + 0.75f * heading) * v : v + 2.0f * heading;
        ASSERT_TRUE(debris::accelerate(s, c, debris::async_rules(c), f.height(), f.mark()));
        EXPECT_NEAR(s.velocity.x(), expected, 1e-5f);
        EXPECT_NEAR(s.velocity.y(), 0.0f, 1e-6f);
        // The surface velocity follows the surface with the speed of the velocity.
        const sycl::float3 u = s.surface_velocity;
        EXPECT_NEAR(std::sqrt(u.x() * u.x() + u.y() * u.y() + u.z() * u.z()), std::fabs(expected), 1e-5f);
    }
}

// A particle that crosses the left edge is dead where it landed and writes no more trail.
TEST(DebrisSlide, LeavingParticleDiesInPlace) {
    Field f;
    const debris::GlobalContext c = context(0.0f, 0.5f);
    debris::SlideState s = at(0.1f, 10.5f);
    s.velocity = sycl::float2{-20.0f, 0.0f};
    s.surface_velocity = sycl::float3{-20.0f, 0.0f, 0.0f};
    debris::slide(s, c, 1.0f, f.height(), f.mark());
    EXPECT_FALSE(s.alive);
    EXPECT_NEAR(s.x, 0.1f - 0.03f * 20.0f, 1e-5f);
    EXPECT_EQ(f.trail_writes, 1);
    EXPECT_NEAR(f.trail[10 * N + 0], 0.02f, 1e-6f);
}

// Size 0 still samples 2.2515 cells either side.
TEST(DebrisSlide, SmallestFootprint) {
    const debris::GlobalContext c = context(0.3f, 0.5f);
    std::set<uint32_t> columns, rows;
    auto height = [&](uint32_t x, uint32_t y) {
        columns.insert(x);
        rows.insert(y);
        return 0.0f;
    };
    debris::sample_landscape(c, height, 10.0f, 20.5f, 0.0f);
    EXPECT_EQ(columns, (std::set<uint32_t>{7, 12}));
    EXPECT_EQ(rows, (std::set<uint32_t>{18, 22}));
}

// Terrain beyond float range turns the slope into infinities: the slide ends where the
// particle last was, finite.
TEST(DebrisSlide, ExtremeSlopesEndTheSlideFinite) {
    Field f;
    for (uint32_t y = 0; y < N; ++y)
        for (uint32_t x = 0; x < N; ++x) f.h[size_t(y) * N + x] = (x % 7 < 3) ? 3e38f : -3e38f;
    const debris::GlobalContext c = context(0.1f, 0.5f);
    for (float x0 : {5.5f, 20.3f, 41.9f}) {
        debris::SlideState s = at(x0, 33.3f, 2.0f);
        debris::slide(s, c, 1.0f, f.height(), f.mark());
        EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.y));
        EXPECT_TRUE(std::isfinite(s.velocity.x()) && std::isfinite(s.velocity.y()));
    }
}

}  // namespace
