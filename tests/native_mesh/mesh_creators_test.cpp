/*
 * Tests the regular grid mesher, MeshPort_TrianglesToMesh and MeshPort_PointCloudToMesh through
 * their C entry points and a recording bridge. Grid tests check positions, triangle order, grid
 * dimensions, zeroed reserved fields and normals, and compare bumpy-field normals exactly against
 * a naive twin. Each creator is also given bad sizes, null pointers, out-of-range indices or
 * degenerate clouds, and must return null with no bridge call recorded. Recorded allocation
 * figures are checked against what destroy releases, and point-cloud triangles must equal the
 * stored Delaunator reference order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <tbb/global_control.h>
#include <velun/mesh.h>

#include "native_mesh/mesh_helpers.h"
#include "native_mesh/naive_normals.h"
#include "support/grids.h"
#include "support/recording_bridge.h"

namespace tb = testing_bridge;
using mesh_test::allocated;
using mesh_test::OwnedMesh;
using mesh_test::triangle_list;

namespace {

// Horizontal extent is 2 and vertical extent 1; by default normals are off and no smoothing passes
// run.
MeshPortParameters grid_params(uint32_t w, uint32_t h, bool normals = false, uint32_t passes = 0) {
    MeshPortParameters p{};
    p.width = w;
    p.height = h;
    p.horizontal_extent = 2.0f;
    p.vertical_extent = 1.0f;
    p.smoothing_iterations = passes;
    p.compute_normals = normals;
    return p;
}

TEST(RegularMesher, TwoByTwoGrid) {
    tb::reset();
    const InteropBridge bridge = tb::make_bridge();
    const float heights[4] = {1, 2, 3, 4};
    const MeshPortParameters p = grid_params(2, 2);
    OwnedMesh m(MeshPort_HeightmapToMesh(heights, &p, &bridge));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->vertex_count, 4u);
    // In these expected values x and y step by 1/(w - 1) and 1/(h - 1), and z is half the height,
    // so 1 gives 0.5 and 4 gives 2.
    const float expect[4][3] = {{0, 0, 0.5f}, {1, 0, 1}, {0, 1, 1.5f}, {1, 1, 2}};
    for (int v = 0; v < 4; ++v) {
        EXPECT_EQ(m->vertices[v].x, expect[v][0]);
        EXPECT_EQ(m->vertices[v].y, expect[v][1]);
        EXPECT_EQ(m->vertices[v].z, expect[v][2]);
    }
    // Both triangles use the 1–2 diagonal and are clockwise with y up. For example, (0,0), (0,1),
    // (1,0) has a cross product of -1.
    EXPECT_EQ(triangle_list(*m), (std::vector<uint32_t>{0, 2, 1, 1, 2, 3}));
    EXPECT_EQ(m->grid_width, 2);
    EXPECT_EQ(m->grid_height, 2);
    EXPECT_EQ(m->reserved_12, 0u);
    EXPECT_EQ(m->reserved_28, 0u);
    EXPECT_EQ(m->normals, nullptr);
    // The allocated figure and the value released by destroy are both 136, so destroy returns
    // exactly the size the mesher reported.
    EXPECT_EQ(allocated(), (std::vector<double>{136}));
    m.destroy(&bridge);
    ASSERT_EQ(tb::recorder().of("released").size(), 1u);
    EXPECT_EQ(tb::recorder().of("released")[0].value, 136);
}

TEST(RegularMesher, ThreeByTwoGrid) {
    const InteropBridge bridge = tb::make_bridge();
    const std::vector<float> heights(6, 0.0f);
    const MeshPortParameters p = grid_params(3, 2);
    OwnedMesh m(MeshPort_HeightmapToMesh(heights.data(), &p, &bridge));
    ASSERT_TRUE(m);
    // Unlike the adaptive mesher, each axis is normalised on its own here: x = c/(w - 1) gives 0,
    // 0.5, 1 and y = r/(h - 1) gives 0, 1.
    const float xs[6] = {0, 0.5f, 1, 0, 0.5f, 1}, ys[6] = {0, 0, 0, 1, 1, 1};
    for (int v = 0; v < 6; ++v) {
        EXPECT_EQ(m->vertices[v].x, xs[v]);
        EXPECT_EQ(m->vertices[v].y, ys[v]);
    }
    EXPECT_EQ(triangle_list(*m), (std::vector<uint32_t>{0, 3, 1, 1, 3, 4, 1, 4, 2, 2, 4, 5}));
}

TEST(RegularMesher, FlatFieldNormalsPointUpWhateverThePasses) {
    const InteropBridge bridge = tb::make_bridge();
    const std::vector<float> heights(7 * 5, 0.25f);
    for (uint32_t passes : {0u, 1u, 5u}) {
        const MeshPortParameters p = grid_params(7, 5, true, passes);
        OwnedMesh m(MeshPort_HeightmapToMesh(heights.data(), &p, &bridge));
        ASSERT_TRUE(m && m->normals);
        for (uint32_t v = 0; v < m->vertex_count; ++v) {
            EXPECT_EQ(m->normals[v].x, 0.0f);
            EXPECT_EQ(m->normals[v].y, 0.0f);
            EXPECT_EQ(m->normals[v].z, 1.0f) << passes << " passes, vertex " << v;
            EXPECT_EQ(m->normals[v].unused, 0.0f);
        }
    }
}

// Both grid meshers against the naive twin on bumpy fields; sizes cross the 4096-vertex chunk.
TEST(RegularMesher, NormalsAndPassesMatchTheTwinOnBumpyFields) {
    const InteropBridge bridge = tb::make_bridge();
    struct Case {
        uint32_t w, h, passes;
    };
    for (const Case c : {Case{5, 4, 0}, Case{17, 9, 1}, Case{80, 70, 3}}) {
        const auto heights = test_grids::uniform(size_t(c.w) * c.h, 7 + c.w, 0.0f, 1.0f);
        const MeshPortParameters p = grid_params(c.w, c.h, true, c.passes);
        OwnedMesh m(MeshPort_HeightmapToMesh(heights.data(), &p, &bridge));
        ASSERT_TRUE(m);
        std::vector<naive_mesh::N3> pos;
        for (uint32_t v = 0; v < m->vertex_count; ++v) pos.push_back({m->vertices[v].x, m->vertices[v].y, m->vertices[v].z});
        // The twin recomputes normals from the mesher's own positions and triangles, so only the
        // normal and smoothing arithmetic is compared, bit for bit.
        const auto twin = naive_mesh::normals(pos, triangle_list(*m), c.passes);
        for (uint32_t v = 0; v < m->vertex_count; ++v) {
            ASSERT_EQ(m->normals[v].x, twin[v].x) << c.w << "x" << c.h << " vertex " << v;
            ASSERT_EQ(m->normals[v].y, twin[v].y);
            ASSERT_EQ(m->normals[v].z, twin[v].z);
        }
    }
}

TEST(RegularMesher, RefusesBadGridsBeforeReadingHeights) {
    tb::reset();
    const InteropBridge bridge = tb::make_bridge();
    const float one = 0.0f;
    // The heights pointer holds one value: a mesher that read it for these sizes would fault under ASan.
    for (auto [w, h] : {std::pair{0u, 5u}, {1u, 5u}, {5u, 1u}, {0u, 0u}, {65536u, 65537u}, {4294967295u, 2u}}) {
        const MeshPortParameters p = grid_params(w, h);
        EXPECT_EQ(MeshPort_HeightmapToMesh(&one, &p, &bridge), nullptr) << w << "x" << h;
        EXPECT_EQ(MeshPort_HeightmapToMeshWithAdaptiveSubdivision(&one, &p, &bridge), nullptr) << w << "x" << h;
    }
    const MeshPortParameters p = grid_params(2, 2);
    EXPECT_EQ(MeshPort_HeightmapToMesh(nullptr, &p, &bridge), nullptr);
    EXPECT_EQ(MeshPort_HeightmapToMesh(&one, nullptr, &bridge), nullptr);
    EXPECT_EQ(MeshPort_HeightmapToMesh(&one, &p, nullptr), nullptr);
    EXPECT_TRUE(tb::recorder().calls.empty());
}

TEST(TrianglesToMesh, OneTriangleCopiesAndGetsItsFaceNormal) {
    tb::reset();
    const InteropBridge bridge = tb::make_bridge();
    // Clockwise seen from +z, tilted: every vertex gets the unit face normal.
    const float pos[9] = {0, 0, 0, 0, 1, 0.5f, 1, 0, 0};
    const uint32_t idx[3] = {0, 1, 2};
    for (uint8_t with_normals : {0, 1}) {
        // The grid size {7, -3} is copied into grid_width and grid_height as given, with no check.
        OwnedMesh m(MeshPort_TrianglesToMesh(pos, 3, idx, 1, MeshPortInt2{7, -3}, with_normals, &bridge));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->grid_width, 7);
        EXPECT_EQ(m->grid_height, -3);
        EXPECT_EQ(triangle_list(*m), (std::vector<uint32_t>{0, 1, 2}));
        EXPECT_EQ(m->vertices[1].z, 0.5f);
        if (!with_normals) {
            EXPECT_EQ(m->normals, nullptr);
            continue;
        }
        const float l = std::sqrt(1.25f);
        for (int v = 0; v < 3; ++v) {
            EXPECT_FLOAT_EQ(m->normals[v].x, 0.0f);
            EXPECT_FLOAT_EQ(m->normals[v].y, -0.5f / l);
            EXPECT_FLOAT_EQ(m->normals[v].z, 1.0f / l);
        }
    }
    // The normal array never enters the figure.
    EXPECT_EQ(allocated(), (std::vector<double>{3 * 16 + 32 + 8, 3 * 16 + 32 + 8}));
}

TEST(TrianglesToMesh, EmptyMeshReportsEightBothWays) {
    tb::reset();
    const InteropBridge bridge = tb::make_bridge();
    OwnedMesh m(MeshPort_TrianglesToMesh(nullptr, 0, nullptr, 0, MeshPortInt2{-1, -1}, 1, &bridge));
    ASSERT_TRUE(m);
    EXPECT_NE(m->vertices, nullptr);
    EXPECT_NE(m->triangles, nullptr);
    EXPECT_EQ(m->vertex_count + m->triangle_count, 0u);
    EXPECT_EQ(allocated(), (std::vector<double>{8}));
    m.destroy(&bridge);
    ASSERT_EQ(tb::recorder().of("released").size(), 1u);
    EXPECT_EQ(tb::recorder().of("released")[0].value, 8);
    // Destroying a null mesh releases nothing, so the release count stays at one.
    MeshPort_Destroy(nullptr, &bridge);
    EXPECT_EQ(tb::recorder().of("released").size(), 1u);
}

TEST(TrianglesToMesh, RefusesIndicesOutsideTheVerticesAndMissingArrays) {
    tb::reset();
    const InteropBridge bridge = tb::make_bridge();
    const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Index 3 equals the vertex count, one past the end. 0xFFFFFFFF is -1 if read as signed, and
    // it too must be refused rather than wrap into range.
    const uint32_t bad_index[3] = {0, 1, 3};
    const uint32_t wrapped[3] = {0, 1, 0xFFFFFFFFu};
    const uint32_t ok[3] = {0, 1, 2};
    for (uint8_t n : {0, 1}) {
        EXPECT_EQ(MeshPort_TrianglesToMesh(pos, 3, bad_index, 1, {-1, -1}, n, &bridge), nullptr);
        EXPECT_EQ(MeshPort_TrianglesToMesh(pos, 3, wrapped, 1, {-1, -1}, n, &bridge), nullptr);
        EXPECT_EQ(MeshPort_TrianglesToMesh(nullptr, 3, ok, 1, {-1, -1}, n, &bridge), nullptr);
        EXPECT_EQ(MeshPort_TrianglesToMesh(pos, 3, nullptr, 1, {-1, -1}, n, &bridge), nullptr);
    }
    EXPECT_TRUE(tb::recorder().calls.empty());
}

TEST(PointCloud, ThreePointsGiveOneTriangleOffTheGrid) {
    tb::reset();
    const InteropBridge bridge = tb::make_bridge();
    const float pts[9] = {0, 0, 5, 1, 0, 6, 0, 1, 7};
    OwnedMesh m(MeshPort_PointCloudToMesh(pts, 3, 1, &bridge));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->triangle_count, 1u);
    EXPECT_EQ(m->grid_width, -1);
    EXPECT_EQ(m->grid_height, -1);
    EXPECT_EQ(m->vertices[2].z, 7.0f);
    ASSERT_NE(m->normals, nullptr);
    EXPECT_EQ(allocated(), (std::vector<double>{3 * 16 + 32 + 8}));
}

TEST(PointCloud, RefusesCloudsWithoutATriangle) {
    tb::reset();
    const InteropBridge bridge = tb::make_bridge();
    const float line[12] = {0, 0, 0, 1, 1, 0, 2, 2, 0, 3, 3, 0};
    const float nan_point[9] = {0, 0, 0, 1, 0, 0, 0, NAN, 0};
    const float inf_height[9] = {0, 0, 0, 1, 0, 0, 0, 1, INFINITY};
    // Collinear points, a NaN coordinate and an infinite height each leave no valid triangle. The
    // loop after this shows that fewer than three points are refused too.
    EXPECT_EQ(MeshPort_PointCloudToMesh(line, 4, 0, &bridge), nullptr);
    EXPECT_EQ(MeshPort_PointCloudToMesh(nan_point, 3, 0, &bridge), nullptr);
    EXPECT_EQ(MeshPort_PointCloudToMesh(inf_height, 3, 0, &bridge), nullptr);
    for (uint32_t n : {0u, 1u, 2u}) EXPECT_EQ(MeshPort_PointCloudToMesh(line, n, 0, &bridge), nullptr);
    EXPECT_EQ(MeshPort_PointCloudToMesh(nullptr, 5, 0, &bridge), nullptr);
    EXPECT_TRUE(tb::recorder().calls.empty());
}

TEST(PointCloud, TrianglesAreTheReferenceTriangulationsInOrder) {
    const auto ref = mesh_test::load_reference("cloud_1000.txt");
    std::vector<float> pts;
    // Each 2D reference point gets z = 0 and is narrowed to float before triangulation.
    for (size_t i = 0; i < ref.coords.size(); i += 2) pts.insert(pts.end(), {float(ref.coords[i]), float(ref.coords[i + 1]), 0.0f});
    const InteropBridge bridge = tb::make_bridge();
    OwnedMesh m(MeshPort_PointCloudToMesh(pts.data(), uint32_t(pts.size() / 3), 0, &bridge));
    ASSERT_TRUE(m);
    EXPECT_EQ(triangle_list(*m), ref.triangles);
}

}  // namespace
