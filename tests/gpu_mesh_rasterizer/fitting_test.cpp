// Bounding box and fit of the vertices into the grid, against the worked cases and the twin.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/usm_ptr.h"
#include "gpu_mesh_rasterizer/mesh_fixture.h"
#include "mesh_rasterizer/mesh_rasterizer.h"
#include "support/gpu_devices.h"

namespace {

using gpu_test::DeviceTest;
using raster_test::record;
using vec3 = mesh_rasterizer::vec3;

// The vector is taken by value, so the caller's vertices are left as they were; the fitted
// positions reach the returned copy only because the usm_ptr is reset before the return.
std::vector<vec3> fitted(std::vector<vec3> v, MeshRasterizerParameters p, sycl::queue& q) {
    velun::usm_ptr<vec3, 1> grid(sycl::range<1>(v.size()), q, v.data(), true, false);
    MeshRasterizer::process_vertices(grid, q, p);
    grid = {};  // written back
    return v;
}

class Fitting : public DeviceTest {};

TEST_F(Fitting, BoxOfNoVerticesIsZerosAndCombinesWithItsStart) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    velun::usm_ptr<vec3, 1> empty(sycl::range<1>(0), *q);
    // Every output starts at 1, so the check below shows that an empty input sets all six to zero
    // instead of leaving them alone.
    float b[6] = {1, 1, 1, 1, 1, 1};
    mesh_rasterizer::compute_bounding_box(empty, *q, b[0], b[1], b[2], b[3], b[4], b[5]);
    for (float v : b) EXPECT_EQ(v, 0.0f);

    std::vector<vec3> v = {{3, -2, 7, 0}, {-1, 5, 2, 0}, {0.5f, 0, -4, 0}};
    velun::usm_ptr<vec3, 1> grid(sycl::range<1>(3), *q, v.data(), false, false);
    mesh_rasterizer::compute_bounding_box(grid, *q, b[0], b[1], b[2], b[3], b[4], b[5]);
    // Outputs come in min/max pairs per axis: x over {3, -1, 0.5} gives -1 and 3, y over {-2, 5,
    // 0} gives -2 and 5, and z over {7, 2, -4} gives -4 and 7.
    EXPECT_EQ(std::vector<float>(b, b + 6), (std::vector<float>{-1, 3, -2, 5, -4, 7}));
}

TEST_F(Fitting, TwoByOneByOneBoxFitsItsNarrowestAxis) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    // v[0] and v[1] are opposite corners, so they hold the minimum and maximum of every fitted
    // axis checked below.
    const std::vector<vec3> box = {{0, 0, 0, 0}, {2, 1, 1, 0}, {2, 0, 0, 0}, {0, 1, 1, 0}};
    struct Case {
        float height_scale, x0, x1, y0, y1, z0, z1;
    };
    // By the twin's formula the first case scales by min(100/2, 100/1, 100*1/1) = 50 about the
    // centre (1, 0.5, 0.5), so x runs 0..100, y 25..75 and z (±25 + 50)/100 = 0.25..0.75. With
    // height_scale 0.25 the height span of 25 is the tightest, giving x 25..75, y 37.5..62.5 and z
    // 0..1.
    for (const Case& c : {Case{1.0f, 0, 100, 25, 75, 0.25f, 0.75f}, Case{0.25f, 25, 75, 37.5f, 62.5f, 0, 1}}) {
        MeshRasterizerParameters p = record(100, 100);
        p.height_scale = c.height_scale;
        const auto v = fitted(box, p, *q);
        EXPECT_FLOAT_EQ(v[0].x, c.x0);
        EXPECT_FLOAT_EQ(v[1].x, c.x1);
        EXPECT_FLOAT_EQ(v[0].y, c.y0);
        EXPECT_FLOAT_EQ(v[1].y, c.y1);
        EXPECT_FLOAT_EQ(v[0].z, c.z0);
        EXPECT_FLOAT_EQ(v[1].z, c.z1);
    }
}

TEST_F(Fitting, RotationsOffsetsAndRebaseAgainstTheTwin) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    // A centred cube's corner directions make every rotation visible.
    std::vector<vec3> v;
    // Bits of i pick the corner: bit 0 sets x to 0 or 1, bit 1 sets y to 0 or 2, and bit 2 sets z
    // to 0 or 0.5, so i = 5 gives (1, 0, 0.5).
    for (int i = 0; i < 8; ++i) v.push_back({float(i & 1), float((i >> 1) & 1) * 2.0f, float((i >> 2) & 1) * 0.5f, 0});
    v.push_back({0.3f, 1.7f, 0.1f, 0});
    struct Case {
        float rx, ry, rz, scale, ox, oy, base;
        bool rebase;
    };
    for (const Case& c : {Case{90, 0, 0, 1, 0, 0, 0, false}, Case{0, 90, 0, 1, 0, 0, 0, false},
                          Case{0, 0, 90, 1, 0, 0, 0, false}, Case{30, -45, 10, 2, 0.5f, 0.5f, 0.1f, false},
                          Case{15, 25, 35, 1, -0.2f, 0.1f, 0.1f, true}}) {
        MeshRasterizerParameters p = record(64, 48);
        p.rotation_x = c.rx, p.rotation_y = c.ry, p.rotation_z = c.rz;
        p.scale = c.scale, p.offset_x = c.ox, p.offset_y = c.oy, p.base_height = c.base;
        p.rebase_heights = c.rebase;
        const auto got = fitted(v, p, *q);
        std::vector<naive::V3> in;
        for (const vec3& x : v) in.push_back({x.x, x.y, x.z});
        const auto want = naive::fit(in, p);
        for (size_t i = 0; i < v.size(); ++i) {
            // EXPECT_EQ on floats requires the device fit and the twin to give identical values,
            // not merely close ones.
            EXPECT_EQ(got[i].x, want[i].x) << i;
            EXPECT_EQ(got[i].y, want[i].y) << i;
            EXPECT_EQ(got[i].z, want[i].z) << i;
        }
    }
}

TEST_F(Fitting, RotationMatrixTurnsTheAxesAsDocumented) {
    struct Case {
        float rx, ry, rz;
        naive::V3 in, out;
    };
    for (const Case& c : {Case{90, 0, 0, {0, 1, 0}, {0, 0, -1}}, Case{0, 0, 90, {1, 0, 0}, {0, -1, 0}},
                          Case{0, 90, 0, {1, 0, 0}, {0, 0, -1}}}) {
        MeshRasterizerParameters p = record(1, 1);
        p.rotation_x = c.rx, p.rotation_y = c.ry, p.rotation_z = c.rz;
        float m[16];
        mesh_rasterizer::rotation_matrix(p, m);
        const float rx = m[0] * c.in.x + m[1] * c.in.y + m[2] * c.in.z;
        const float ry = m[4] * c.in.x + m[5] * c.in.y + m[6] * c.in.z;
        const float rz = m[8] * c.in.x + m[9] * c.in.y + m[10] * c.in.z;
        EXPECT_NEAR(rx, c.out.x, 1e-6f);
        EXPECT_NEAR(ry, c.out.y, 1e-6f);
        EXPECT_NEAR(rz, c.out.z, 1e-6f);
        // The last entry must be 1, and the first row's fourth entry must be 0.
        EXPECT_EQ(m[15], 1.0f);
        EXPECT_EQ(m[3], 0.0f);
    }
}

TEST_F(Fitting, RebaseMovesAllThreeCoordinates) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    const std::vector<vec3> flat_slope = {{0, 0, 0, 0}, {1, 0, 0.4f, 0}, {0, 1, 0.4f, 0}};
    MeshRasterizerParameters p = record(10, 10);
    p.base_height = 0.1f;
    const auto plain = fitted(flat_slope, p, *q);
    p.rebase_heights = 1;
    const auto moved = fitted(flat_slope, p, *q);
    // With base 0.1 in a 10 x 10 grid, the scale is min(10, 10, 10/0.4) = 10. The plain heights
    // are then 0.4 and 0.8, so the shift is 0.4 - 0.1 = 0.3, and rebasing takes that same 0.3 from
    // x and y as well as from z.
    const float shift = std::min({plain[0].z, plain[1].z, plain[2].z}) - 0.1f;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(moved[i].x, plain[i].x - shift);
        EXPECT_FLOAT_EQ(moved[i].y, plain[i].y - shift);
        EXPECT_FLOAT_EQ(moved[i].z, plain[i].z - shift);
    }
    EXPECT_FLOAT_EQ(std::min({moved[0].z, moved[1].z, moved[2].z}), 0.1f);
}

}  // namespace
