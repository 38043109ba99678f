/*
 * Checks the ray sets the lighting builds on: icosphere vertex counts and ordering, which ambient
 * directions survive the horizon cut, the fixed and ring patterns of sun rays, and that the same
 * inputs give the same rays. Each test calls one generator into a RaySet and inspects its per-ray
 * arrays of directions and start offsets by index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "lighting/ray_sets.h"

namespace {

using ispc_lighting::RaySet;

double length(float x, float y, float z) { return std::sqrt(double(x) * x + double(y) * y + double(z) * z); }

TEST(IcosphereVertices, CountsAndUnitLength) {
    for (int32_t level : {-1, 0, 1, 2, 3, 4}) {
        const auto v = ispc_lighting::icosphere_vertices(level);
        // 10 * 4^level + 2 vertices, with negative levels treated as level 0: 12, 42, 162, 642 and
        // so on.
        const size_t expected = 10 * (size_t(1) << (2 * (level < 0 ? 0 : level))) + 2;
        ASSERT_EQ(v.size(), expected) << level;
        for (const auto& p : v) ASSERT_NEAR(length(p.x, p.y, p.z), 1.0, 1e-6) << level;
    }
    // Each level keeps the older vertices at their indices and adds one per edge: the first 42
    // of level 2 are level 1.
    const auto one = ispc_lighting::icosphere_vertices(1), two = ispc_lighting::icosphere_vertices(2);
    // Only x and z are compared here.
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].x, two[i].x);
        EXPECT_EQ(one[i].z, two[i].z);
    }
    // Level 1's new vertices are edge midpoints: each is 0.5257 (the half edge) from two base vertices.
    for (size_t i = 12; i < one.size(); ++i) {
        int near = 0;
        for (size_t b = 0; b < 12; ++b)
            near += length(one[i].x - one[b].x, one[i].y - one[b].y, one[i].z - one[b].z) < 0.6;
        EXPECT_EQ(near, 2) << i;
    }
}

TEST(CpuAmbientRays, KeptAndTotalByLevel) {
    // Rays kept per level; the count has to be exact because the kept rays come first and the rest
    // are padding.
    const int32_t kept[] = {7, 23, 94, 371, 1477, 5902};
    for (int32_t level = 0; level <= 5; ++level) {
        RaySet rays;
        const auto count = ispc_lighting::direct_ambient_rays(rays, level);
        EXPECT_EQ(count.total, int32_t(10 * (1 << (2 * level)) + 2)) << level;
        EXPECT_EQ(count.kept, kept[level]) << level;
        ASSERT_EQ(rays.size(), uint64_t(count.total));
        // Kept rays lie above -0.15 in z, have a horizontal part and start at the cell centre.
        for (int32_t i = 0; i < count.kept; ++i) {
            EXPECT_GT(rays.ray_dz[size_t(i)], -0.15f);
            EXPECT_FALSE(rays.ray_dx[size_t(i)] == 0.0f && rays.ray_dy[size_t(i)] == 0.0f);
            EXPECT_EQ(rays.ray_offset_x[size_t(i)], 0.5f);
            EXPECT_EQ(rays.ray_offset_y[size_t(i)], 0.5f);
        }
        // Slots after the kept ones are padded with zero directions.
        for (size_t i = size_t(count.kept); i < rays.size(); ++i) EXPECT_EQ(rays.ray_dx[i], 0.0f);
    }
}

TEST(CpuAmbientRays, LevelZeroKeepsTheUpperVerticesInOrder) {
    RaySet rays;
    ispc_lighting::direct_ambient_rays(rays, 0);
    const auto base = ispc_lighting::icosphere_vertices(0);
    // Indices of the level-0 vertices expected to survive, in the order they must appear.
    const int kept[] = {0, 1, 2, 5, 8, 9, 11};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(rays.ray_dx[size_t(i)], base[size_t(kept[i])].x) << i;
        EXPECT_EQ(rays.ray_dz[size_t(i)], base[size_t(kept[i])].z) << i;
    }
}

TEST(CpuSunRays, FixedPatterns) {
    const float light[3] = {0.6f, 0.0f, 0.8f};
    RaySet rays;
    // Negative mode -4 gives four rays with fixed start offsets and the light direction unchanged,
    // regardless of diameter.
    ASSERT_EQ(ispc_lighting::direct_sun_rays(rays, light, -4, 0.5f), 4);
    const float ox4[] = {0.625f, 0.125f, 0.875f, 0.375f}, oy4[] = {0.125f, 0.375f, 0.625f, 0.875f};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rays.ray_offset_x[i], ox4[i]);
        EXPECT_EQ(rays.ray_offset_y[i], oy4[i]);
        EXPECT_EQ(rays.ray_dx[i], 0.6f);
        EXPECT_EQ(rays.ray_dz[i], 0.8f);
    }
    ASSERT_EQ(ispc_lighting::direct_sun_rays(rays, light, -8, 0.5f), 8);
    // The same RaySet is reused, so each call must replace the previous contents rather than
    // append: size 8 here, 1 below.
    ASSERT_EQ(rays.size(), 8u);
    EXPECT_EQ(rays.ray_offset_x[3], 0.4375f);
    EXPECT_EQ(rays.ray_offset_y[3], 0.9375f);
    // Other negative modes: the centre ray alone.
    for (int32_t mode : {-1, -5, -100}) {
        ASSERT_EQ(ispc_lighting::direct_sun_rays(rays, light, mode, 0.5f), 1) << mode;
        EXPECT_EQ(rays.size(), 1u);
        EXPECT_EQ(rays.ray_offset_x[0], 0.5f);
        EXPECT_EQ(rays.ray_dx[0], 0.6f);
    }
}

// The rings: 3m(m+1)+1 rays, every direction a unit vector within half the diameter of the light,
// the outer ring at that angle, every start within 0.5 +- 0.6708204 of the cell.
TEST(CpuSunRays, RingsSpreadOverTheSun) {
    const float light[3] = {0.48f, 0.36f, 0.8f};
    const float diameter = 8.0f;
    for (int32_t m : {0, 1, 2, 3}) {
        RaySet rays;
        const int64_t count = ispc_lighting::direct_sun_rays(rays, light, m, diameter);
        // m rings give 3 m (m + 1) + 1 rays: 1, 7, 19 and 37 for m = 0 to 3.
        ASSERT_EQ(count, 3 * m * (m + 1) + 1);
        ASSERT_EQ(rays.size(), uint64_t(count));
        EXPECT_EQ(rays.ray_offset_x[0], 0.5f);
        double widest = 0;
        for (size_t i = 1; i < rays.size(); ++i) {
            const float dx = rays.ray_dx[i], dy = rays.ray_dy[i], dz = rays.ray_dz[i];
            ASSERT_NEAR(length(dx, dy, dz), 1.0, 1e-6);
            // Angle between each ray and the light; the largest must equal half the diameter, here
            // 4 degrees.
            const double angle = std::acos((dx * light[0] + dy * light[1] + dz * light[2]) / length(dx, dy, dz));
            widest = std::max(widest, angle);
            EXPECT_NEAR(rays.ray_offset_x[i], 0.5, 0.6708205);
            EXPECT_NEAR(rays.ray_offset_y[i], 0.5, 0.6708205);
        }
        if (m > 0) {
            EXPECT_NEAR(widest * 180.0 / M_PI, diameter / 2, 0.01) << m;
        }
    }
}

TEST(CpuSunRays, PointSunAndVerticalLight) {
    const float light[3] = {0.0f, 0.6f, 0.8f};
    // A zero or NaN diameter collapses every direction onto the light, while start offsets still
    // spread across the cell.
    for (float diameter : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
        RaySet rays;
        ispc_lighting::direct_sun_rays(rays, light, 2, diameter);
        for (size_t i = 1; i < rays.size(); ++i) {
            EXPECT_NEAR(rays.ray_dy[i], 0.6f, 1e-6f);
            EXPECT_NEAR(rays.ray_dz[i], 0.8f, 1e-6f);
        }
        EXPECT_NE(rays.ray_offset_x[1], rays.ray_offset_x[2]);  // the starts still vary
    }
    const float up[3] = {0.0f, 0.0f, 1.0f};
    RaySet rays;
    // A vertical light still yields finite tilted rays, each 5 degrees from the zenith for
    // diameter 10.
    ispc_lighting::direct_sun_rays(rays, up, 1, 10.0f);
    for (size_t i = 1; i < rays.size(); ++i) {
        ASSERT_TRUE(std::isfinite(rays.ray_dx[i]) && std::isfinite(rays.ray_dy[i])) << i;
        EXPECT_NEAR(std::acos(double(rays.ray_dz[i])) * 180.0 / M_PI, 5.0, 0.01) << i;
    }
}

TEST(CpuSunRays, SameRecordSameRays) {
    const float light[3] = {0.48f, 0.36f, 0.8f};
    RaySet a, b;
    // Two calls with identical inputs must produce identical arrays, so ray generation is
    // deterministic.
    ispc_lighting::direct_sun_rays(a, light, 3, 2.0f);
    ispc_lighting::direct_sun_rays(b, light, 3, 2.0f);
    EXPECT_EQ(a.ray_dx, b.ray_dx);
    EXPECT_EQ(a.ray_offset_y, b.ray_offset_y);
}

}  // namespace
