/*
 * Tests MeshPort_HeightmapToMeshWithAdaptiveSubdivision. Flat fields keep the plain grid split,
 * squares are cut on their shorter diagonal, and edges longer than the threshold get evenly spaced
 * inserted points. The output bytes must match for one and eight TBB threads and equal the naive
 * twin exactly. Helpers build parameters with unit horizontal extent, call the mesher through a
 * recording bridge and wrap the result in OwnedMesh, while signed_area_xy checks winding and
 * tiling. Parameters that would make insertion unbounded must return null before the bridge is
 * used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tbb/global_control.h>
#include <velun/mesh.h>

#include "native_mesh/mesh_helpers.h"
#include "native_mesh/naive_adaptive.h"
#include "support/grids.h"
#include "support/recording_bridge.h"

namespace tb = testing_bridge;
using mesh_test::OwnedMesh;
using mesh_test::triangle_list;

namespace {

MeshPortParameters params(uint32_t w, uint32_t h, float vertical = 1.0f) {
    MeshPortParameters p{};
    p.width = w;
    p.height = h;
    p.horizontal_extent = 1.0f;
    p.vertical_extent = vertical;
    return p;
}

OwnedMesh adaptive(const std::vector<float>& heights, const MeshPortParameters& p) {
    const InteropBridge bridge = tb::make_bridge();
    return OwnedMesh(MeshPort_HeightmapToMeshWithAdaptiveSubdivision(heights.data(), &p, &bridge));
}

// Half the z component of (b - a) × (c - a), computed in double, so a negative value means
// clockwise with y up.
double signed_area_xy(const InteropMesh& m, uint32_t t) {
    const auto& a = m.vertices[m.triangles[t].v[0]];
    const auto& b = m.vertices[m.triangles[t].v[1]];
    const auto& c = m.vertices[m.triangles[t].v[2]];
    return 0.5 * ((double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x));
}

TEST(AdaptiveMesher, FlatFieldKeepsTwoTrianglesPerSquare) {
    const uint32_t w = 5, h = 3;
    OwnedMesh m = adaptive(std::vector<float>(w * h, 0.7f), params(w, h));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->vertex_count, w * h);
    EXPECT_EQ(m->grid_width, -1);
    EXPECT_EQ(m->grid_height, -1);
    std::vector<uint32_t> expect;
    for (uint32_t r = 0; r + 1 < h; ++r)
        for (uint32_t c = 0; c + 1 < w; ++c) {
            const uint32_t k = c + r * w;
            // For w = 5 and k = 0 this gives triangles (1, 0, 6) and (0, 5, 6), so every flat
            // square is split along its k to k + w + 1 diagonal.
            expect.insert(expect.end(), {k + 1, k, k + w + 1, k, k + w, k + w + 1});
        }
    EXPECT_EQ(triangle_list(*m), expect);
    // Both coordinates step by 1 / (w - 1): the mesh spans (h - 1) / (w - 1) in y.
    EXPECT_EQ(m->vertices[w * h - 1].y, 2.0f / 4.0f);
}

TEST(AdaptiveMesher, ShorterDiagonalCutsEachSquare) {
    std::vector<float> heights(8, 0.0f);
    heights[5] = 0.1f;
    OwnedMesh m = adaptive(heights, params(4, 2));
    ASSERT_TRUE(m);
    // Raising vertex 5 makes the 0–5 diagonal of the first square longer than 1–4, so only that
    // square switches to (0, 4, 1), (4, 5, 1). The other two keep the default k + 1, k, k + w + 1
    // pattern, because their chosen diagonals avoid vertex 5.
    EXPECT_EQ(triangle_list(*m), (std::vector<uint32_t>{0, 4, 1, 4, 5, 1, 2, 1, 6, 1, 5, 6, 3, 2, 7, 2, 6, 7}));
}

TEST(AdaptiveMesher, EdgeOfTwoAndAHalfThresholdsGetsTwoPoints) {
    // 2 x 2 grid: threshold 1 and unit steps. Rows differ by sqrt(5.25) in height, so both
    // horizontal edges are 2.5 long and both vertical edges exactly 1 (kept whole).
    const float z = std::sqrt(5.25f);
    OwnedMesh m = adaptive({0.0f, z, 0.0f, z}, params(2, 2));
    ASSERT_TRUE(m);
    // There are four grid vertices plus two inserted points on each horizontal edge, appended
    // after the grid in edge order.
    ASSERT_EQ(m->vertex_count, 8u);
    for (int e = 0; e < 2; ++e) {
        for (int i = 0; i < 2; ++i) {
            const auto& p = m->vertices[4 + 2 * e + i];
            // An edge 2.5 thresholds long needs three pieces of at most one, so the inner points
            // sit at f = 1/3 and 2/3, with z rising linearly along them.
            const float f = float(i + 1) / 3.0f;
            EXPECT_FLOAT_EQ(p.x, f);
            EXPECT_FLOAT_EQ(p.y, float(e));
            EXPECT_FLOAT_EQ(p.z, z * f);
        }
    }
    double area = 0;
    for (uint32_t t = 0; t < m->triangle_count; ++t) {
        EXPECT_LT(signed_area_xy(*m, t), 0.0) << "triangle " << t << " not clockwise";
        area += signed_area_xy(*m, t);
    }
    EXPECT_EQ(m->triangle_count, 6u);
    EXPECT_NEAR(area, -1.0, 1e-6);
}

// A steep field: the square tiling survives (clockwise, no gaps, no overlap), pieces along
// grid lines stay within the threshold, and the bytes do not depend on the thread count.
TEST(AdaptiveMesher, SteepFieldIsTiledWithShortBoundaryPieces) {
    const uint32_t w = 24, h = 17;
    const auto heights = test_grids::uniform(size_t(w) * h, 99, 0.0f, 1.0f);
    const MeshPortParameters p = params(w, h, 0.6f);
    std::vector<std::vector<uint8_t>> bytes;
    for (int threads : {1, 8}) {
        // global_control caps TBB parallelism only while it lives, so each loop pass meshes under
        // its own limit.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        OwnedMesh m = adaptive(heights, p);
        ASSERT_TRUE(m);
        ASSERT_GT(m->vertex_count, w * h);
        const auto* v = reinterpret_cast<const uint8_t*>(m->vertices);
        const auto* t = reinterpret_cast<const uint8_t*>(m->triangles);
        std::vector<uint8_t> b;
        // Only the first 12 bytes of each 16-byte vertex and triangle record are kept, so
        // positions and indices are compared and the fourth word is not.
        for (uint32_t i = 0; i < m->vertex_count; ++i) b.insert(b.end(), v + 16 * i, v + 16 * i + 12);
        for (uint32_t i = 0; i < m->triangle_count; ++i) b.insert(b.end(), t + 16 * i, t + 16 * i + 12);
        bytes.push_back(b);
        if (threads != 1) continue;

        // With w = 24, step is 1/23 and threshold is 1/12. Only edges that lie along a grid row or
        // column are length-checked.
        const float step = 1.0f / float(w - 1), threshold = 2.0f / float(w);
        double area = 0;
        for (uint32_t i = 0; i < m->triangle_count; ++i) {
            const double a = signed_area_xy(*m, i);
            ASSERT_LE(a, 0.0) << "triangle " << i;
            area += a;
            for (int k = 0; k < 3; ++k) {
                const auto& p0 = m->vertices[m->triangles[i].v[k]];
                const auto& p1 = m->vertices[m->triangles[i].v[(k + 1) % 3]];
                // Accepts a coordinate that is within a thousandth of a step of some multiple of
                // step.
                auto on_line = [&](float a) { return std::fabs(a / step - std::round(a / step)) < 1e-3f; };
                const bool on_row = p0.y == p1.y && on_line(p0.y);
                const bool on_column = p0.x == p1.x && on_line(p0.x);
                if (!on_row && !on_column) continue;
                const float d = std::sqrt((p1.x - p0.x) * (p1.x - p0.x) + (p1.y - p0.y) * (p1.y - p0.y) +
                                          (p1.z - p0.z) * (p1.z - p0.z));
                EXPECT_LE(d, threshold * 1.0001f) << "triangle " << i;
            }
        }
        // There are 23 × 16 squares of side 1/23, so the total area is 368/529, about 0.696.
        EXPECT_NEAR(-area, double(w - 1) * (h - 1) * step * step, 1e-4);
    }
    EXPECT_EQ(bytes[0], bytes[1]);
}

TEST(AdaptiveMesher, MatchesTheTwinOnSteepFields) {
    struct Case {
        uint32_t w, h;
        float vertical;
    };
    for (const Case c : {Case{6, 4, 0.9f}, Case{21, 13, 0.8f}, Case{16, 16, 2.5f}}) {
        const auto heights = test_grids::uniform(size_t(c.w) * c.h, c.w + c.h, 0.0f, 1.0f);
        OwnedMesh m = adaptive(heights, params(c.w, c.h, c.vertical));
        ASSERT_TRUE(m);
        // Vertices and triangles are compared with exact equality, so insertion order and float
        // rounding must match the twin.
        const auto twin = naive_mesh::adaptive(heights, c.w, c.h, c.vertical);
        ASSERT_EQ(m->vertex_count, twin.vertices.size()) << c.w << "x" << c.h;
        ASSERT_GT(m->vertex_count, c.w * c.h) << "no edge was subdivided";
        for (uint32_t v = 0; v < m->vertex_count; ++v) {
            ASSERT_EQ(m->vertices[v].x, twin.vertices[v].x) << "vertex " << v;
            ASSERT_EQ(m->vertices[v].y, twin.vertices[v].y) << "vertex " << v;
            ASSERT_EQ(m->vertices[v].z, twin.vertices[v].z) << "vertex " << v;
        }
        EXPECT_EQ(triangle_list(*m), twin.triangles) << c.w << "x" << c.h;
    }
}

TEST(AdaptiveMesher, UnboundedInsertionIsRefusedBeforeAllocating) {
    tb::reset();
    const auto heights = test_grids::uniform(64 * 64, 3, 0.0f, 1.0f);
    const InteropBridge bridge = tb::make_bridge();
    // The empty recorder after all three extents shows that no call went through the bridge.
    for (float vertical : {1e9f, INFINITY, NAN}) {
        const MeshPortParameters p = params(64, 64, vertical);
        EXPECT_EQ(MeshPort_HeightmapToMeshWithAdaptiveSubdivision(heights.data(), &p, &bridge), nullptr) << vertical;
    }
    EXPECT_TRUE(tb::recorder().calls.empty());
}

}  // namespace
