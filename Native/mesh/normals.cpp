#include "mesh/normals.h"

#include <cmath>
#include <memory>
#include <vector>

namespace mesh_port {

namespace {

struct v3 {
    float x, y, z;
};

v3 at(const interopmesh::Mesh& mesh, uint32_t i) { return {mesh.vertices[i].x, mesh.vertices[i].y, mesh.vertices[i].z}; }
v3 sub(v3 a, v3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(v3 a, v3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(v3 a) { return std::sqrt(dot(a, a)); }
v3 unit(v3 a) {
    const float l = length(a);
    return {a.x / l, a.y / l, a.z / l};
}
// Clamped so rounding on thin triangles cannot push acos out of its domain.
float angle(v3 a, v3 b) { return std::acos(std::fmax(-1.0f, std::fmin(1.0f, dot(unit(a), unit(b))))); }

}  // namespace

void compute_mesh_normals(interopmesh::Mesh& mesh) {
    const uint32_t n = mesh.vertex_count;
    mesh.normals = new interopmesh::vec3[n]();
    std::vector<float> weight(n, 0.0f);
    for (uint32_t t = 0; t < mesh.triangle_count; ++t) {
        const uint32_t i0 = mesh.triangles[t].v[0], i1 = mesh.triangles[t].v[1], i2 = mesh.triangles[t].v[2];
        const v3 p0 = at(mesh, i0), p1 = at(mesh, i1), p2 = at(mesh, i2);
        const v3 a = sub(p1, p0), b = sub(p2, p0);
        const v3 n_face = unit({a.z * b.y - a.y * b.z, a.x * b.z - a.z * b.x, a.y * b.x - a.x * b.y});
        const float w[3] = {angle(a, b), angle(sub(p0, p1), sub(p2, p1)), angle(sub(p0, p2), sub(p1, p2))};
        const uint32_t idx[3] = {i0, i1, i2};
        for (int k = 0; k < 3; ++k) {
            auto& out = mesh.normals[idx[k]];
            out.x += w[k] * n_face.x;
            out.y += w[k] * n_face.y;
            out.z += w[k] * n_face.z;
            weight[idx[k]] += w[k];
        }
    }
    for (uint32_t v = 0; v < n; ++v) {
        auto& out = mesh.normals[v];
        const v3 m{out.x / weight[v], out.y / weight[v], out.z / weight[v]};
        const v3 u = unit(m);
        out = {u.x, u.y, u.z, 0.0f};
    }
}

void smoothen_normals_gather(interopmesh::Mesh& mesh, uint32_t iterations) {
    if (iterations == 0) return;
    const uint32_t n = mesh.vertex_count;
    std::vector<uint64_t> offsets(size_t(n) + 1, 0);  // 6 entries per triangle can pass 2^32
    for (uint32_t t = 0; t < mesh.triangle_count; ++t)
        for (uint32_t k = 0; k < 3; ++k) offsets[size_t(mesh.triangles[t].v[k]) + 1] += 2;
    for (size_t k = 1; k <= n; ++k) offsets[k] += offsets[k - 1];
    std::vector<uint32_t> neighbours(offsets[n]);
    std::vector<uint32_t> fill(n, 0);
    auto append = [&](uint32_t v, uint32_t neighbour) { neighbours[offsets[v] + fill[v]++] = neighbour; };
    for (uint32_t t = 0; t < mesh.triangle_count; ++t) {
        const uint32_t i0 = mesh.triangles[t].v[0], i1 = mesh.triangles[t].v[1], i2 = mesh.triangles[t].v[2];
        append(i0, i1);
        append(i0, i2);
        append(i1, i0);
        append(i1, i2);
        append(i2, i0);
        append(i2, i1);
    }
    std::vector<v3> smoothed(n);
    interopmesh::vec3* normals = mesh.normals;
    for (uint32_t pass = 0; pass < iterations; ++pass) {
        // Vertex counts are 32-bit unsigned; the loop index is signed, so run in two halves
        // when the count does not fit.
        auto body = [&](uint32_t v) {
            v3 s{0.0f, 0.0f, 0.0f};
            for (uint64_t k = offsets[v]; k < offsets[size_t(v) + 1]; ++k) {
                const auto& q = normals[neighbours[k]];
                s = {s.x + q.x, s.y + q.y, s.z + q.z};
            }
            const v3 r{0.5f * normals[v].x + s.x, 0.5f * normals[v].y + s.y, 0.5f * normals[v].z + s.z};
            smoothed[v] = unit(r);
        };
        const uint32_t half = n > uint32_t(INT32_MAX) ? uint32_t(INT32_MAX) : n;
        parallel_for(0, int32_t(half), 4096, [&](int32_t i) { body(uint32_t(i)); });
        if (half < n) parallel_for(0, int32_t(n - half), 4096, [&](int32_t i) { body(half + uint32_t(i)); });
        for (uint32_t v = 0; v < n; ++v) {
            normals[v].x = smoothed[v].x;
            normals[v].y = smoothed[v].y;
            normals[v].z = smoothed[v].z;
        }
    }
}

}  // namespace mesh_port
