/*
 * Builds mesh records from three kinds of input: a regular height grid, a point set triangulated
 * in the plane by its x and y, and ready vertex and index arrays. Each function checks its input
 * before calling new_mesh, then fills vertices and triangles. Normals come last, because they are
 * computed from the finished triangles. A null MeshPtr means the input was refused.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <tbb/parallel_for.h>

#include "common/delaunator.h"
#include "mesh/meshers.h"
#include "mesh/normals.h"

namespace mesh_port {

MeshPtr heightmap_to_mesh(const float* heights, const Parameters& params) {
    const uint64_t w = params.width, h = params.height;
    // The counts are formed in 64 bits before narrowing, e.g. 65536 x 65537 gives 4295032832
    // vertices, above UINT32_MAX, so it is refused.
    if (w < 2 || h < 2 || w * h > UINT32_MAX || 2 * (w - 1) * (h - 1) > UINT32_MAX) return nullptr;
    const uint32_t W = params.width, H = params.height;
    MeshPtr mesh = new_mesh(W * H, 2 * (W - 1) * (H - 1), int32_t(W), int32_t(H));
    // x and y run from 0 to 1, so the heights are scaled by the ratio of the vertical to the
    // horizontal extent.
    const float s = params.vertical_extent / params.horizontal_extent;
    interopmesh::vec3* vertices = mesh->vertices;
    interopmesh::uvec3* triangles = mesh->triangles;
    // Every row has the same x coordinates: W divisions instead of W x H.
    std::vector<float> x(W);
    for (uint32_t c = 0; c < W; ++c) x[c] = float(c) / float(W - 1);
    tbb::parallel_for(uint32_t(0), H, [&](uint32_t r) {
        const float y = float(r) / float(H - 1);
        const float* row = heights + size_t(r) * W;
        interopmesh::vec3* out = vertices + size_t(r) * W;
        for (uint32_t c = 0; c < W; ++c) out[c] = {x[c], y, row[c] * s, 0.0f};
    });
    tbb::parallel_for(uint32_t(0), H - 1, [&](uint32_t r) {
        // Row r's triangles start at 2 * r * (W - 1), so rows can be written in parallel without
        // overlapping.
        interopmesh::uvec3* out = triangles + 2 * size_t(r) * (W - 1);
        for (uint32_t c = 0, e = r * W; c + 1 < W; ++c, ++e) {
            // A cell with top-left vertex e splits along the edge from e + W to e + 1, e.g. W = 3,
            // r = 0, c = 0 gives (0, 3, 1) and (1, 3, 4).
            out[2 * c] = {{e, e + W, e + 1}, 0};
            out[2 * c + 1] = {{e + 1, e + W, e + W + 1}, 0};
        }
    });
    if (params.compute_normals) {
        compute_smoothed_normals(*mesh, params.smoothing_iterations);
    }
    return mesh;
}

MeshPtr point_cloud_to_mesh(const float* points, uint32_t count, bool with_normals) {
    // The triangulation reads past the input below three points.
    if (points == nullptr || count < 3) return nullptr;
    for (size_t i = 0; i < size_t(count) * 3; ++i)
        if (!std::isfinite(points[i])) return nullptr;
    // Only x and y, widened to double, go to the triangulation; z is copied into the vertices
    // below.
    delaunator::buffer<double> coords(size_t(count) * 2);
    for (size_t i = 0; i < count; ++i) {
        coords[2 * i] = double(points[3 * i]);
        coords[2 * i + 1] = double(points[3 * i + 1]);
    }
    delaunator::Delaunator d(coords);
    const size_t triangle_count = d.triangles.size() / 3;
    // The triangulation's count and indices are size_t, and the record holds 32-bit counts.
    if (triangle_count > UINT32_MAX) return nullptr;
    MeshPtr mesh = new_mesh(count, uint32_t(triangle_count), -1, -1);
    for (size_t i = 0; i < count; ++i) {
        mesh->vertices[i].x = points[3 * i];
        mesh->vertices[i].y = points[3 * i + 1];
        mesh->vertices[i].z = points[3 * i + 2];
    }
    for (size_t t = 0; t < triangle_count; ++t)
        mesh->triangles[t] = {{d.triangles[3 * t], d.triangles[3 * t + 1], d.triangles[3 * t + 2]}, 0};
    if (with_normals) compute_mesh_normals(*mesh);
    return mesh;
}

MeshPtr triangles_to_mesh(const float* positions, uint32_t vertex_count, const uint32_t* indices,
                          uint32_t triangle_count, int32_t grid_width, int32_t grid_height, bool with_normals) {
    if ((positions == nullptr && vertex_count != 0) || (indices == nullptr && triangle_count != 0)) return nullptr;
    // Indices are checked before allocating, so a bad index returns null and nothing is allocated.
    for (size_t i = 0; i < size_t(triangle_count) * 3; ++i)
        if (indices[i] >= vertex_count) return nullptr;
    MeshPtr mesh = new_mesh(vertex_count, triangle_count, grid_width, grid_height);
    for (size_t i = 0; i < vertex_count; ++i)
        mesh->vertices[i] = {positions[3 * i], positions[3 * i + 1], positions[3 * i + 2], 0.0f};
    for (size_t t = 0; t < triangle_count; ++t)
        mesh->triangles[t] = {{indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]}, 0};
    if (with_normals) compute_mesh_normals(*mesh);
    return mesh;
}

}  // namespace mesh_port
