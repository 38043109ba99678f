#include "mesh/normals.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include <tbb/parallel_for.h>

#include "common/large_buffer.h"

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
// Clamped so rounding on thin triangles cannot push acos out of its domain; a NaN cosine
// becomes 1, as fmin(1, NaN) would make it. Written out to spare two library calls per corner.
float angle(v3 a, v3 b) {
    const float d = dot(unit(a), unit(b));
    const float upper = d < 1.0f ? d : 1.0f;
    return std::acos(upper > -1.0f ? upper : -1.0f);
}

// Runs body(begin, end) over consecutive blocks of [0, count) on the work-stealing loop; a single
// block runs on the calling thread. 64-bit, as vertex counts and corner counts can pass 2^31.
template <class Body>
void for_blocks(uint64_t count, uint64_t block, const Body& body) {
    const uint64_t blocks = (count + block - 1) / block;
    if (blocks == 0) return;
    if (blocks == 1) {
        body(uint64_t(0), count);
        return;
    }
    tbb::parallel_for(uint64_t(0), blocks,
                      [&](uint64_t b) { body(b * block, std::min(count, (b + 1) * block)); });
}

constexpr uint64_t triangle_block = 16384;
constexpr uint64_t vertex_block = 4096;

// The triangles around every vertex in triangle order: the list of v is
// corners[offsets[v] .. offsets[v + 1]), a triangle listed once per corner it has at v.
// Every per-vertex sum walks this list, so each vertex adds its terms in triangle order
// whatever the thread count, and no vertex is written by two threads.
struct Corners {
    large_buffer::vector<uint64_t> offsets;
    large_buffer::vector<uint32_t> triangles;
};

// offsets[v] becomes the sum of the counts up to and including v.
void running_sums(uint64_t* offsets, uint64_t n) {
    constexpr uint64_t block = 1 << 16;
    const uint64_t blocks = (n + block - 1) / block;
    std::vector<uint64_t> totals(blocks + 1, 0);
    for_blocks(n, block, [&](uint64_t begin, uint64_t end) {
        uint64_t s = 0;
        for (uint64_t v = begin; v < end; ++v) s += offsets[v];
        totals[begin / block + 1] = s;
    });
    for (uint64_t b = 1; b <= blocks; ++b) totals[b] += totals[b - 1];
    for_blocks(n, block, [&](uint64_t begin, uint64_t end) {
        uint64_t s = totals[begin / block];
        for (uint64_t v = begin; v < end; ++v) offsets[v] = s += offsets[v];
    });
}

Corners corners_of(const interopmesh::Mesh& mesh) {
    const uint64_t n = mesh.vertex_count, t_count = mesh.triangle_count;
    const interopmesh::uvec3* tri = mesh.triangles;
    Corners c;
    c.offsets.resize(n + 1);
    uint64_t* offsets = c.offsets.data();
    for_blocks(n + 1, vertex_block,
               [&](uint64_t begin, uint64_t end) { std::fill(offsets + begin, offsets + end, 0); });
    // Blocks of triangles share the vertices on their borders; the atomics only count and hand
    // out slots, no sum depends on their order. Neighbouring triangles share corners, so each
    // block first gathers a few corners per vertex in a small table, and one atomic operation
    // serves them all.
    auto slot_of = [](uint32_t v) { return (v * 2654435761u) >> 26; };
    for_blocks(t_count, triangle_block, [&](uint64_t begin, uint64_t end) {
        struct Pending {
            uint32_t vertex = UINT32_MAX;
            uint32_t count = 0;
        } pending[64];
        auto flush = [&](const Pending& p) {
            if (p.count == 0) return;
            std::atomic_ref<uint64_t>(offsets[p.vertex]).fetch_add(p.count, std::memory_order_relaxed);
        };
        for (uint64_t t = begin; t < end; ++t)
            for (int k = 0; k < 3; ++k) {
                const uint32_t v = tri[t].v[k];
                Pending& p = pending[slot_of(v)];
                if (p.vertex != v) {
                    flush(p);
                    p = {v, 0};
                }
                ++p.count;
            }
        for (const Pending& p : pending) flush(p);
    });
    running_sums(offsets, n);
    offsets[n] = n == 0 ? 0 : offsets[n - 1];
    c.triangles.resize(offsets[n]);
    uint32_t* list = c.triangles.data();
    // Each list fills from its end down; a block walks its triangles backwards, so what one block
    // puts in a list is already in triangle order. offsets[v] ends at the start of v's list.
    for_blocks(t_count, triangle_block, [&](uint64_t begin, uint64_t end) {
        struct Pending {
            uint32_t vertex = UINT32_MAX;
            uint32_t count = 0;
            uint32_t triangles[8];  // latest first
        } pending[64];
        auto flush = [&](const Pending& p) {
            if (p.count == 0) return;
            std::atomic_ref<uint64_t> start(offsets[p.vertex]);
            const uint64_t top = start.fetch_sub(p.count, std::memory_order_relaxed);
            for (uint32_t i = 0; i < p.count; ++i) list[top - 1 - i] = p.triangles[i];
        };
        for (uint64_t t = end; t-- > begin;)
            for (int k = 3; k-- > 0;) {
                const uint32_t v = tri[t].v[k];
                Pending& p = pending[slot_of(v)];
                if (p.vertex != v || p.count == 8) {
                    flush(p);
                    p.vertex = v;
                    p.count = 0;
                }
                p.triangles[p.count++] = uint32_t(t);
            }
        for (const Pending& p : pending) flush(p);
    });
    // Only lists that several blocks wrote can be out of order; the sort puts them back in
    // triangle order (a triangle listed twice gives equal entries).
    for_blocks(n, vertex_block, [&](uint64_t begin, uint64_t end) {
        for (uint64_t v = begin; v < end; ++v) {
            uint32_t* first = list + offsets[v];
            uint32_t* last = list + offsets[v + 1];
            if (!std::is_sorted(first, last)) std::sort(first, last);
        }
    });
    return c;
}

// Calls corner(t, k) for each corner k of the triangles around v, in list order. A triangle
// listed twice (two corners at v) gives its corners in ascending order.
template <class Corner>
void for_each_corner(const Corners& c, const interopmesh::uvec3* tri, uint32_t v, Corner&& corner) {
    uint32_t previous = 0;
    int k = -1;
    for (uint64_t e = c.offsets[v]; e < c.offsets[size_t(v) + 1]; ++e) {
        const uint32_t t = c.triangles[e];
        k = (e > c.offsets[v] && t == previous) ? k + 1 : 0;
        while (tri[t].v[k] != v) ++k;
        previous = t;
        corner(t, k);
    }
}

// A block of the mesh's own allocation kind, so it can replace the normal array.
std::unique_ptr<interopmesh::vec3[]> new_normals(uint32_t n) {
    std::unique_ptr<interopmesh::vec3[]> a(new interopmesh::vec3[n]);
    large_buffer::advise_huge_pages(a.get(), size_t(n) * sizeof(interopmesh::vec3));
    return a;
}

void gather_normals(const interopmesh::Mesh& mesh, const Corners& c, interopmesh::vec3* out) {
    const interopmesh::uvec3* tri = mesh.triangles;
    for_blocks(mesh.vertex_count, vertex_block, [&](uint64_t begin, uint64_t end) {
        for (uint64_t v = begin; v < end; ++v) {
            v3 sum{0.0f, 0.0f, 0.0f};
            float weight = 0.0f;
            for_each_corner(c, tri, uint32_t(v), [&](uint32_t t, int k) {
                const v3 p[3] = {at(mesh, tri[t].v[0]), at(mesh, tri[t].v[1]), at(mesh, tri[t].v[2])};
                const v3 a = sub(p[1], p[0]), b = sub(p[2], p[0]);
                const v3 n_face = unit({a.z * b.y - a.y * b.z, a.x * b.z - a.z * b.x, a.y * b.x - a.x * b.y});
                // The angle at corner k between the edges to the other two corners, in corner order.
                const int o1 = k == 0 ? 1 : 0, o2 = k == 2 ? 1 : 2;
                const float w = angle(sub(p[o1], p[k]), sub(p[o2], p[k]));
                sum = {sum.x + w * n_face.x, sum.y + w * n_face.y, sum.z + w * n_face.z};
                weight += w;
            });
            const v3 u = unit({sum.x / weight, sum.y / weight, sum.z / weight});
            out[v] = {u.x, u.y, u.z, 0.0f};
        }
    });
}

// One smoothing pass from `in` to `out`; a corner's neighbours are the triangle's other two
// corners in corner order.
void smooth_pass(const interopmesh::Mesh& mesh, const Corners& c, const interopmesh::vec3* in,
                 interopmesh::vec3* out) {
    const interopmesh::uvec3* tri = mesh.triangles;
    for_blocks(mesh.vertex_count, vertex_block, [&](uint64_t begin, uint64_t end) {
        for (uint64_t v = begin; v < end; ++v) {
            v3 s{0.0f, 0.0f, 0.0f};
            for_each_corner(c, tri, uint32_t(v), [&](uint32_t t, int k) {
                for (int j = 0; j < 3; ++j) {
                    if (j == k) continue;
                    const auto& q = in[tri[t].v[j]];
                    s = {s.x + q.x, s.y + q.y, s.z + q.z};
                }
            });
            const v3 r{0.5f * in[v].x + s.x, 0.5f * in[v].y + s.y, 0.5f * in[v].z + s.z};
            const v3 u = unit(r);
            out[v] = {u.x, u.y, u.z, 0.0f};
        }
    });
}

}  // namespace

void compute_mesh_normals(interopmesh::Mesh& mesh) { compute_smoothed_normals(mesh, 0); }

void compute_smoothed_normals(interopmesh::Mesh& mesh, uint32_t iterations) {
    const Corners c = corners_of(mesh);
    auto normals = new_normals(mesh.vertex_count);
    gather_normals(mesh, c, normals.get());
    if (iterations > 0) {
        // Each pass reads only the previous one: two arrays take turns.
        auto other = new_normals(mesh.vertex_count);
        for (uint32_t pass = 0; pass < iterations; ++pass) {
            smooth_pass(mesh, c, normals.get(), other.get());
            normals.swap(other);
        }
    }
    delete[] mesh.normals;
    mesh.normals = normals.release();
}

}  // namespace mesh_port
