// The sun and ambient ray sets: counts per mode and level, the fixed offsets, the cone of the
// rings, and equal records giving equal sets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gpu_lighting/lighting_fixtures.h"
#include "lighting/ray_sets.h"

namespace {

// Fixes the fixture's first argument at 8 for every sun test here and passes the light direction,
// mode and diameter through.
LightingParameters sun(float lx, float ly, float lz, int mode, float diameter) {
    return lighting_test::sun_record(8, lx, ly, lz, mode, diameter);
}

// Plain three-component dot product: dot(d, d) checks unit length, and dot(d, L) gives the cosine
// of a ray's angle to the light.
float dot(const sycl::vec<float, 3>& a, const sycl::vec<float, 3>& b) {
    return a.x() * b.x() + a.y() * b.y() + a.z() * b.z();
}

TEST(AmbientRays, KeptAndTotalPerLevel) {
    struct Case {
        int level, kept, total;
    };
    // Totals follow the icosphere vertex count 10·4^level + 2, e.g. level 2 gives 10·16 + 2 = 162,
    // and levels below 0 give the level-0 count of 12. Kept is the part of the total that passes
    // the checks below.
    for (const Case c : {Case{-3, 7, 12}, Case{0, 7, 12}, Case{1, 23, 42}, Case{2, 94, 162}, Case{3, 371, 642},
                         Case{4, 1477, 2562}, Case{5, 5902, 10242}}) {
        const auto set = lighting::ambient_rays(c.level);
        EXPECT_EQ(int(set.directions.size()), c.kept) << c.level;
        EXPECT_EQ(set.total, c.total) << c.level;
        EXPECT_EQ(lighting::icosphere_vertex_count(c.level), c.total) << c.level;
        for (size_t i = 0; i < set.directions.size(); ++i) {
            const auto& d = set.directions[i];
            // Each kept direction lies above z = -0.15, is not straight up (x and y both zero), is
            // a unit vector, and is cast from the cell centre (0.5, 0.5).
            ASSERT_GT(d.z(), -0.15f);
            ASSERT_TRUE(d.x() != 0.0f || d.y() != 0.0f);
            ASSERT_NEAR(dot(d, d), 1.0f, 1e-6f);
            ASSERT_EQ(set.offsets[i].x(), 0.5f);
            ASSERT_EQ(set.offsets[i].y(), 0.5f);
        }
    }
}

TEST(AmbientRays, IcosphereVerticesAreDistinctUnitVectors) {
    const auto v = lighting::icosphere_vertices(2);
    ASSERT_EQ(v.size(), 162u);
    for (size_t i = 0; i < v.size(); ++i) {
        ASSERT_NEAR(dot(v[i], v[i]), 1.0f, 1e-6f);
        // Every pair is compared. A dot product below 0.999 means no two vertices lie within about
        // 2.6 degrees of each other, so none repeat.
        for (size_t j = i + 1; j < v.size(); ++j) ASSERT_LT(dot(v[i], v[j]), 0.999f) << i << " " << j;
    }
    // The zenith, which the horizontal test drops, is a vertex from level 2 on.
    bool zenith = false;
    for (const auto& p : v) zenith |= p.x() == 0.0f && p.y() == 0.0f && p.z() > 0.0f;
    EXPECT_TRUE(zenith);
}

TEST(SunRays, CountPerMode) {
    struct Case {
        int mode, count;
    };
    // Modes 0, -1, -3 and -1000 give one ray, and -8 and -4 give that many fixed offsets. A
    // positive mode n gives 3n(n+1)+1 rays, a centre plus rings of 6k, e.g. 17 gives 3·17·18+1 =
    // 919, which must still fit sun_ray_capacity.
    for (const Case c : {Case{0, 1}, Case{-1, 1}, Case{-3, 1}, Case{-1000, 1}, Case{1, 7}, Case{2, 19}, Case{3, 37},
                         Case{17, 919}, Case{-8, 8}, Case{-4, 4}}) {
        const auto set = lighting::sun_rays(sun(0.6f, 0.3f, 0.74f, c.mode, 1.0f));
        EXPECT_EQ(int(set.directions.size()), c.count) << c.mode;
        EXPECT_EQ(set.offsets.size(), set.directions.size());
        EXPECT_LE(c.count, lighting::sun_ray_capacity);
    }
}

TEST(SunRays, FixedOffsetsKeepTheLightUnnormalised) {
    const auto eight = lighting::sun_rays(sun(2.0f, 0.0f, 1.0f, -8, 1.0f));
    // The eight offsets are odd sixteenths with each x value and each y value used once; the four
    // below are odd eighths in the same way.
    const float sixteenths[8][2] = {{1, 5}, {3, 9}, {5, 3}, {7, 15}, {9, 1}, {11, 13}, {13, 7}, {15, 11}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(eight.offsets[size_t(i)].x(), sixteenths[i][0] / 16.0f);
        EXPECT_EQ(eight.offsets[size_t(i)].y(), sixteenths[i][1] / 16.0f);
        // Every ray keeps the light (2, 0, 1) as given, with length √5, instead of a unit vector.
        EXPECT_EQ(eight.directions[size_t(i)].x(), 2.0f);
        EXPECT_EQ(eight.directions[size_t(i)].z(), 1.0f);
    }
    const auto four = lighting::sun_rays(sun(2.0f, 0.0f, 1.0f, -4, 1.0f));
    const float eighths[4][2] = {{5, 1}, {1, 3}, {7, 5}, {3, 7}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(four.offsets[size_t(i)].x(), eighths[i][0] / 8.0f);
        EXPECT_EQ(four.offsets[size_t(i)].y(), eighths[i][1] / 8.0f);
    }
    // Mode 0 casts its one ray from the cell centre, again along the unnormalised light.
    const auto centre = lighting::sun_rays(sun(2.0f, 0.0f, 1.0f, 0, 1.0f));
    EXPECT_EQ(centre.directions[0].x(), 2.0f);
    EXPECT_EQ(centre.offsets[0].x(), 0.5f);
    EXPECT_EQ(centre.offsets[0].y(), 0.5f);
}

TEST(SunRays, RingsSpreadOverTheSunsCone) {
    const float diameter = 4.0f;
    const sycl::vec<float, 3> L{0.48f, -0.6f, 0.64f};  // unit
    const auto set = lighting::sun_rays(sun(L.x(), L.y(), L.z(), 2, diameter));
    ASSERT_EQ(set.directions.size(), 19u);
    // Half the sun's diameter in radians: a diameter of 4 degrees gives 2 degrees, about 0.0349.
    const float half_angle = diameter / 2.0f * 3.14159265f / 180.0f;
    for (size_t i = 1; i < 19; ++i) {
        const auto& d = set.directions[i];
        EXPECT_NEAR(dot(d, d), 1.0f, 1e-6f);
        const float angle = std::acos(std::fmin(1.0f, dot(d, L)));
        // Ring 1 (rays 1-6) at half the cone, ring 2 (rays 7-18) on its edge.
        const float ring = i <= 6 ? 0.5f : 1.0f;
        // Worked: tan 2° ≈ 0.0349, so ring 1 lies atan(0.0175) ≈ 1.0 degree off the light and ring
        // 2 lies at the full 2 degrees. The 2e-4 radians allow for float rounding.
        EXPECT_NEAR(angle, std::atan(ring * std::tan(half_angle)), 2e-4f) << i;
        // Offsets of ring rays may leave the unit cell, but only by the same margin on all four
        // sides.
        EXPECT_GE(set.offsets[i].x(), -0.1708205f);
        EXPECT_LE(set.offsets[i].x(), 1.1708205f);
        EXPECT_GE(set.offsets[i].y(), -0.1708205f);
        EXPECT_LE(set.offsets[i].y(), 1.1708205f);
    }
    // The jitter moves each ray forward by less than 0.6 of its ring's spacing.
    for (size_t j = 0; j < 6; ++j) {
        const auto& o = set.offsets[1 + j];
        // Angle of the offset around the cell centre, measured from atan(0.5).
        const float along = std::atan2(o.y() - 0.5f, o.x() - 0.5f) - std::atan(0.5f);
        // Adding 2π before fmod keeps a negative angle within [0, 2π). Subtracting j·π/3 leaves
        // how far ray j lies past its 60-degree slot, which must be at least 0 and under 0.6 of
        // the spacing.
        float phi = std::fmod(along + 6.2831853f, 6.2831853f) - float(j) * 1.0471976f;
        EXPECT_GE(phi, -1e-4f) << j;
        EXPECT_LT(phi, 0.6f * 1.0471976f) << j;
    }
}

TEST(SunRays, AZeroDiameterPointsEveryRingRayAlongTheLight) {
    // A light of length 2.5: 1e19 times it would overflow a plain sum of squares.
    const auto set = lighting::sun_rays(sun(1.2f, -1.5f, 1.6f, 2, 0.0f));
    ASSERT_EQ(set.directions.size(), 19u);
    for (size_t i = 1; i < 19; ++i) {
        // With no cone to spread over, each ring ray collapses onto the light divided by its
        // length, e.g. 1.2 / 2.5 = 0.48.
        EXPECT_FLOAT_EQ(set.directions[i].x(), 0.48f) << i;
        EXPECT_FLOAT_EQ(set.directions[i].y(), -0.6f) << i;
        EXPECT_FLOAT_EQ(set.directions[i].z(), 0.64f) << i;
    }
    // The offsets still follow the ring angles.
    EXPECT_NE(set.offsets[1].x(), set.offsets[2].x());
}

TEST(SunRays, ALightStraightOverheadStillGivesUnitRingRays) {
    // Light parallel to the z axis: each ring ray must still be finite. With diameter 10 and mode
    // 1, each must lie on the cone's edge, 5 degrees off vertical.
    const auto set = lighting::sun_rays(sun(0.0f, 0.0f, 1.0f, 1, 10.0f));
    ASSERT_EQ(set.directions.size(), 7u);
    for (size_t i = 1; i < 7; ++i) {
        const auto& d = set.directions[i];
        EXPECT_TRUE(std::isfinite(d.x()) && std::isfinite(d.y()) && std::isfinite(d.z()));
        EXPECT_NEAR(std::acos(d.z()), std::atan(std::tan(5.0f * 3.14159265f / 180.0f)), 2e-4f);
    }
}

TEST(SunRays, EqualRecordsGiveEqualSets) {
    const auto p = sun(0.3f, 0.4f, 0.866f, 5, 1.5f);
    const auto a = lighting::sun_rays(p), b = lighting::sun_rays(p);
    ASSERT_EQ(a.directions.size(), b.directions.size());
    // Bitwise comparison, so equal records must give identical floats, not merely close ones; mode
    // 5 gives 91 rays.
    EXPECT_EQ(std::memcmp(a.directions.data(), b.directions.data(), a.directions.size() * sizeof(a.directions[0])), 0);
    EXPECT_EQ(std::memcmp(a.offsets.data(), b.offsets.data(), a.offsets.size() * sizeof(a.offsets[0])), 0);
}

}  // namespace
