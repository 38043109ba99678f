// Vertex normals on meshes large enough that the triangles around one vertex are collected by
// several tasks: the same bits on 1 and 8 threads, and the twin's bits, on every creator that
// computes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <velun/mesh.h>

#include "native_mesh/mesh_helpers.h"
#include "native_mesh/naive_normals.h"
#include "support/grids.h"
#include "support/recording_bridge.h"

namespace tb = testing_bridge;
using mesh_test::OwnedMesh;
using mesh_test::triangle_list;

namespace {

MeshPortParameters grid_params(uint32_t w, uint32_t h, float vertical, uint32_t passes) {
    MeshPortParameters p{};
    p.width = w;
    p.height = h;
    p.horizontal_extent = 1.0f;
    p.vertical_extent = vertical;
    p.compute_normals = 1;
    p.smoothing_iterations = passes;
    return p;
}

std::vector<naive_mesh::N3> positions(const InteropMesh& m) {
    std::vector<naive_mesh::N3> out;
    for (uint32_t v = 0; v < m.vertex_count; ++v) out.push_back({m.vertices[v].x, m.vertices[v].y, m.vertices[v].z});
    return out;
}

std::vector<uint8_t> normal_bytes(const InteropMesh& m) {
    const auto* b = reinterpret_cast<const uint8_t*>(m.normals);
    return std::vector<uint8_t>(b, b + size_t(m.vertex_count) * sizeof(MeshVec3));
}

::testing::AssertionResult matches_twin(const InteropMesh& m, uint32_t passes) {
    const auto twin = naive_mesh::normals(positions(m), triangle_list(m), passes);
    for (uint32_t v = 0; v < m.vertex_count; ++v) {
        const float got[4] = {m.normals[v].x, m.normals[v].y, m.normals[v].z, m.normals[v].unused};
        const float want[4] = {twin[v].x, twin[v].y, twin[v].z, 0.0f};
        if (std::memcmp(got, want, sizeof(got)) != 0)
            return ::testing::AssertionFailure() << "vertex " << v << ": (" << got[0] << ", " << got[1] << ", "
                                                 << got[2] << ") vs (" << want[0] << ", " << want[1] << ", "
                                                 << want[2] << ")";
    }
    return ::testing::AssertionSuccess();
}

// A bumpy grid mesh with its triangles in shuffled order (winding kept), so that most vertices'
// triangles lie far apart in the list.
struct Soup {
    std::vector<float> positions;
    std::vector<uint32_t> indices;
};

Soup shuffled_grid(uint32_t w, uint32_t h) {
    Soup s;
    const auto z = test_grids::uniform(size_t(w) * h, 41, 0.0f, 0.05f);
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c)
            s.positions.insert(s.positions.end(), {float(c) / float(w - 1), float(r) / float(h - 1), z[c + r * w]});
    std::vector<std::array<uint32_t, 3>> tri;
    for (uint32_t r = 0; r + 1 < h; ++r)
        for (uint32_t c = 0; c + 1 < w; ++c) {
            const uint32_t e = c + r * w;
            tri.push_back({e, e + w, e + 1});
            tri.push_back({e + 1, e + w, e + w + 1});
        }
    std::mt19937 rng(8);
    std::shuffle(tri.begin(), tri.end(), rng);
    for (const auto& t : tri) s.indices.insert(s.indices.end(), t.begin(), t.end());
    return s;
}

struct Creator {
    std::string name;
    uint32_t passes;
    std::function<InteropMesh*(const InteropBridge*)> make;
};

}  // namespace

// Odd sizes spanning several blocks of vertices and of triangles; 8 threads may cut the work
// differently from 1, but every vertex sums its terms in the same order.
TEST(VertexNormals, SameBitsOnOneAndEightThreadsAndTheTwinsBits) {
    const uint32_t w = 131, h = 129;
    const auto bumpy = test_grids::uniform(size_t(w) * h, 23, 0.0f, 1.0f);
    const MeshPortParameters regular = grid_params(w, h, 1.0f, 2);
    // A gentle scale keeps the adaptive mesher's insertions to a few per steep edge.
    const MeshPortParameters adaptive = grid_params(w, h, 0.05f, 3);
    const Soup soup = shuffled_grid(w, h);
    const std::vector<Creator> creators = {
        {"regular", regular.smoothing_iterations,
         [&](const InteropBridge* b) { return MeshPort_HeightmapToMesh(bumpy.data(), &regular, b); }},
        {"adaptive", adaptive.smoothing_iterations,
         [&](const InteropBridge* b) {
             return MeshPort_HeightmapToMeshWithAdaptiveSubdivision(bumpy.data(), &adaptive, b);
         }},
        {"shuffled triangles", 0,
         [&](const InteropBridge* b) {
             return MeshPort_TrianglesToMesh(soup.positions.data(), uint32_t(soup.positions.size() / 3),
                                             soup.indices.data(), uint32_t(soup.indices.size() / 3),
                                             MeshPortInt2{-1, -1}, 1, b);
         }},
        {"point cloud", 0,
         [&](const InteropBridge* b) {
             return MeshPort_PointCloudToMesh(soup.positions.data(), uint32_t(soup.positions.size() / 3), 1, b);
         }},
    };
    const InteropBridge bridge = tb::make_bridge();
    for (const Creator& c : creators) {
        std::vector<uint8_t> one_thread;
        for (int threads : {1, 8}) {
            // An arena of its own gets all the threads asked for, whatever cores the machine has.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            tbb::task_arena arena(threads);
            OwnedMesh m(arena.execute([&] { return c.make(&bridge); }));
            ASSERT_TRUE(m && m->normals) << c.name;
            ASSERT_GT(m->triangle_count, 2u * 16384u) << c.name;  // three blocks of triangles at least
            if (threads == 1) {
                EXPECT_TRUE(matches_twin(*m, c.passes)) << c.name;
                one_thread = normal_bytes(*m);
            } else {
                EXPECT_TRUE(normal_bytes(*m) == one_thread) << c.name << " on " << threads << " threads";
            }
        }
    }
}

// A triangle that names one vertex twice has no normal of its own: its two vertices come out
// non-finite, and every other vertex keeps the normal the twin gives it.
TEST(VertexNormals, TriangleNamingAVertexTwiceSpoilsOnlyItsOwnVertices) {
    Soup s = shuffled_grid(5, 4);
    s.indices.insert(s.indices.end(), {6, 6, 12});
    const uint32_t vertex_count = uint32_t(s.positions.size() / 3), triangle_count = uint32_t(s.indices.size() / 3);
    const InteropBridge bridge = tb::make_bridge();
    OwnedMesh m(MeshPort_TrianglesToMesh(s.positions.data(), vertex_count, s.indices.data(), triangle_count,
                                         MeshPortInt2{5, 4}, 1, &bridge));
    ASSERT_TRUE(m && m->normals);
    std::vector<uint32_t> sound(s.indices.begin(), s.indices.end() - 3);
    const auto twin = naive_mesh::normals(positions(*m), sound, 0);
    for (uint32_t v = 0; v < vertex_count; ++v) {
        if (v == 6 || v == 12) {
            EXPECT_FALSE(std::isfinite(m->normals[v].x)) << "vertex " << v;
            continue;
        }
        EXPECT_EQ(m->normals[v].x, twin[v].x) << "vertex " << v;
        EXPECT_EQ(m->normals[v].y, twin[v].y) << "vertex " << v;
        EXPECT_EQ(m->normals[v].z, twin[v].z) << "vertex " << v;
    }
}
