// Meshes, records and grids for the rasterizer tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <velun/mesh_rasterizer.h>

#include "gpu_mesh_rasterizer/naive_rasterizer.h"
#include "support/same_bits.h"

namespace raster_test {

// A mesh record over vectors the test owns.
struct OwnedMesh {
    std::vector<MeshVec3> vertices;
    std::vector<MeshTriangle> triangles;
    std::vector<MeshVec3> normals;
    InteropMesh record{};

    // The record is rebuilt on each call, so its pointers follow the vectors' current storage. An
    // empty vector gives a null pointer rather than its data(), and the returned pointer refers to
    // this object's own member.
    const InteropMesh* get() {
        record = InteropMesh{};
        record.vertices = vertices.empty() ? nullptr : vertices.data();
        record.vertex_count = uint32_t(vertices.size());
        record.triangles = triangles.empty() ? nullptr : triangles.data();
        record.triangle_count = uint32_t(triangles.size());
        record.normals = normals.empty() ? nullptr : normals.data();
        record.grid_width = record.grid_height = -1;
        return &record;
    }
    // Drops the fourth component to give the twin's three-coordinate points.
    std::vector<naive::V3> points() const {
        std::vector<naive::V3> out;
        for (const MeshVec3& v : vertices) out.push_back({v.x, v.y, v.z});
        return out;
    }
    std::vector<uint32_t> indices() const {
        std::vector<uint32_t> out;
        // Writes three indices per triangle, in order: the flat layout that naive::draw reads.
        for (const MeshTriangle& t : triangles) out.insert(out.end(), {t.v[0], t.v[1], t.v[2]});
        return out;
    }
};

// A bumpy n x n grid mesh over the unit square, triangles clockwise seen from +z.
inline OwnedMesh terrain_mesh(int n, uint32_t seed, float amplitude = 0.2f) {
    OwnedMesh m;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> bump(-amplitude, amplitude);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            m.vertices.push_back({float(c) / float(n - 1), float(r) / float(n - 1), 0.5f + bump(rng), 0.0f});
    for (int r = 0; r + 1 < n; ++r) {
        for (int c = 0; c + 1 < n; ++c) {
            const uint32_t i = uint32_t(r * n + c);
            // Each cell gets two triangles, so n = 9 gives 81 vertices and 2*8*8 = 128 triangles.
            m.triangles.push_back({{i, i + uint32_t(n), i + 1}, 0});
            m.triangles.push_back({{i + 1, i + uint32_t(n), i + uint32_t(n) + 1}, 0});
        }
    }
    return m;
}

inline MeshRasterizerParameters record(int w, int h) {
    // Zero-initialised, so rotations, offsets, base height and every other field not set below
    // start at zero.
    MeshRasterizerParameters p{};
    p.width = w;
    p.height = h;
    p.height_scale = 1.0f;
    p.scale = 1.0f;
    return p;
}

using test_grids::same_bits;

}  // namespace raster_test
