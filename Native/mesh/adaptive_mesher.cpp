/*
 * Builds a triangle mesh from a heightmap so that no edge piece is longer than a threshold. Grid
 * vertices are laid out in a square one unit wide. Each grid edge's inserted points are counted
 * first, then created and appended after the grid vertices. Each cell is then triangulated along
 * its ring of corners and inserted points. Edges are numbered horizontal first and then vertical,
 * so cells find their shared edges by index. Rows of cells are triangulated in parallel and merged
 * in row order, which gives the same mesh for any thread count.
 */
#include "mesh/adaptive_mesher.h"

#include <cmath>

#include <tbb/parallel_for.h>

#include "mesh/meshers.h"
#include "mesh/normals.h"

namespace shm {

namespace {

float distance(const Vertex& a, const Vertex& b) {
    const float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// One past the largest 32-bit index: a count no mesh can hold, so the caller's total check fails
// on it.
constexpr uint64_t too_many = uint64_t(UINT32_MAX) + 1;

}  // namespace

uint64_t inserted_point_count(const Vertex& a, const Vertex& b, float threshold) {
    const float l = distance(a, b);
    // A NaN or infinite length, e.g. from a NaN height, yields too_many, so the build gives up
    // instead of inserting points.
    if (!std::isfinite(l)) return too_many;
    if (!(l > threshold)) return 0;
    // Worked case: length 0.25, threshold 0.1 gives n = 2.5, floored to 2 points, which split the
    // edge into three pieces of about 0.083.
    const float n = l / threshold;
    // Beyond 2^32 points on one edge the mesh cannot be built anyway.
    return n >= 4294967296.0f ? too_many : uint64_t(n);
}

Edge subdivide_edge(const VertexList& vertices, VertexList& points, uint32_t grid_vertices,
                    uint32_t a, uint32_t b, float threshold) {
    Edge edge{a, b, 0, 0};
    const uint64_t n = inserted_point_count(vertices[a], vertices[b], threshold);
    if (n == 0) return edge;
    // Point indices continue after all grid vertices because the caller later appends the points
    // list to the vertex list in this same order.
    edge.first_point = grid_vertices + uint32_t(points.size());
    edge.point_count = uint32_t(n);
    const Vertex& pa = vertices[a];
    const Vertex d{vertices[b].x - pa.x, vertices[b].y - pa.y, vertices[b].z - pa.z};
    // The n points sit at fractions i/(n+1) from a toward b, splitting the edge into n+1 equal
    // pieces.
    const float steps = float(n + 1);
    for (uint64_t i = 1; i <= n; ++i) {
        const float f = float(i) / steps;
        points.push_back({pa.x + d.x * f, pa.y + d.y * f, pa.z + d.z * f});
    }
    return edge;
}

// Scale-free shape measure: 0.125 for an equilateral triangle, falling to 0 as the triangle
// flattens (a + b = c makes s − c zero); a zero-length side returns 0 before the division.
float triangle_quality(const Vertex& p0, const Vertex& p1, const Vertex& p2) {
    const float a = distance(p0, p1), b = distance(p1, p2), c = distance(p2, p0);
    const float abc = a * b * c;
    if (abc == 0.0f) return 0.0f;
    const float s = (a + b + c) * 0.5f;
    return (s - a) * (s - b) * (s - c) / abc;
}

namespace {

// Walks the square's boundary: corner of edge k at step 0, then that edge's points in ring order.
class Ring {
public:
    // forward_[k] is true when edge k's end vertex is shared with the next edge, so the ring walks
    // it from start to end; otherwise it walks that edge reversed.
    explicit Ring(const Edge (&edges)[4]) : edges_(edges) {
        for (int k = 0; k < 4; ++k) {
            const Edge& next = edges[(k + 1) % 4];
            forward_[k] = edges[k].end_vertex == next.start_vertex || edges[k].end_vertex == next.end_vertex;
        }
    }
    struct Pos {
        int k;
        uint32_t j;
    };
    uint32_t vertex(Pos p) const {
        const Edge& e = edges_[p.k];
        // Step 0 is the corner where the walk enters edge k. Later steps count through the points
        // from that side; with 3 points walked in reverse, step 1 is first_point + 2.
        if (p.j == 0) return forward_[p.k] ? e.start_vertex : e.end_vertex;
        return forward_[p.k] ? e.first_point + (p.j - 1) : e.first_point + (e.point_count - p.j);
    }
    // Stepping past the last point lands on the next edge's corner. Stepping back from a corner
    // lands on the previous edge's last point, or on its corner when that edge has no points.
    Pos forward(Pos p) const { return p.j < edges_[p.k].point_count ? Pos{p.k, p.j + 1} : Pos{(p.k + 1) % 4, 0}; }
    Pos backward(Pos p) const {
        if (p.j > 0) return {p.k, p.j - 1};
        const int k = (p.k + 3) % 4;
        return {k, edges_[k].point_count};
    }

private:
    const Edge (&edges_)[4];
    bool forward_[4];
};

}  // namespace

void triangulate_cell(const VertexList& vertices, const Edge (&edges)[4], std::vector<Triangle>& out) {
    const Ring ring(edges);
    uint32_t corner[4];
    for (int k = 0; k < 4; ++k) corner[k] = ring.vertex({k, 0});
    // d is 1 when diagonal 0–2 is shorter than diagonal 1–3. The strip starts at corner d and
    // grows two fronts, forward and backward, toward the opposite corner d + 2.
    const int d = distance(vertices[corner[2]], vertices[corner[0]]) < distance(vertices[corner[3]], vertices[corner[1]]);
    const uint32_t opposite = corner[d + 2];
    const Ring::Pos s{d, 0};
    Ring::Pos f = ring.forward(s);
    Ring::Pos r = ring.backward(s);
    out.push_back({{ring.vertex(s), ring.vertex(f), ring.vertex(r)}});
    for (;;) {
        const Ring::Pos f2 = ring.forward(f);
        const Ring::Pos r2 = ring.backward(r);
        const uint32_t vf = ring.vertex(f), vf2 = ring.vertex(f2), vr = ring.vertex(r), vr2 = ring.vertex(r2);
        // When both fronts would step onto the same vertex, one triangle closes the remaining gap.
        if (vf2 == vr2) {
            out.push_back({{vf, vf2, vr}});
            return;
        }
        // Stepping onto the opposite corner scores −1, so neither front reaches it early and the
        // two fronts meet there.
        const float x = vf2 == opposite ? -1.0f : triangle_quality(vertices[vf], vertices[vf2], vertices[vr]);
        const float y = vr2 == opposite ? -1.0f : triangle_quality(vertices[vf], vertices[vr], vertices[vr2]);
        // The better-shaped candidate is taken, ties going to the forward front; a flat candidate
        // of quality 0 is never taken.
        if (x >= y && x > 0.0f) {
            out.push_back({{vf, vf2, vr}});
            f = f2;
        } else if (y > 0.0f) {
            out.push_back({{vr2, vr, vf}});
            r = r2;
        } else {
            return;  // degenerate corners: the rest of the square stays open
        }
    }
}

mesh_port::MeshPtr heightmap_to_mesh_adaptive_subdivision(const float* heights, const mesh_port::Parameters& params) {
    const uint64_t w64 = params.width, h64 = params.height;
    // Fewer than 2 columns or rows leaves no cell, and more than UINT32_MAX grid vertices cannot
    // be indexed; both return null.
    if (w64 < 2 || h64 < 2 || w64 * h64 > UINT32_MAX) return nullptr;
    const uint32_t W = params.width, H = params.height;
    const uint32_t grid_vertices = W * H;
    // z is the height times vertical_extent / horizontal_extent, matching x, which spans 0 to 1
    // across the width.
    const float s = params.vertical_extent / params.horizontal_extent;
    VertexList vertices(grid_vertices);
    // Both x and y divide by W − 1, so rows keep the column spacing and y reaches (H − 1)/(W − 1).
    const float step = float(W - 1);
    tbb::parallel_for(uint32_t(0), H, [&](uint32_t r) {
        for (uint32_t c = 0; c < W; ++c) {
            const size_t i = c + size_t(r) * W;
            vertices[i] = {float(c) / step, float(r) / step, s * heights[i]};
        }
    });
    // The threshold is about twice the grid spacing. With W = 101, t = 0.0198 and spacing is 0.01:
    // a flat edge gets no points, while an edge rising 0.05 (length about 0.051) gets floor(2.57)
    // = 2 points.
    const float t = 2.0f / float(W);

    // Horizontal edges row by row, then vertical edges column by column.
    const uint64_t horizontal = uint64_t(W - 1) * H;
    // For W = 3 and H = 2 this gives 4 horizontal plus 3 vertical edges, 7 in all.
    const uint64_t edge_count = horizontal + uint64_t(W) * (H - 1);
    auto edge_ends = [&](uint64_t e, uint32_t& a, uint32_t& b) {
        if (e < horizontal) {
            // Horizontal edges are row-major, vertical edges column-major. With W = 3 and H = 2,
            // edge 4 is vertical edge 0, from vertex 0 to vertex 3.
            const uint32_t r = uint32_t(e / (W - 1)), c = uint32_t(e % (W - 1));
            a = c + r * W;
            b = a + 1;
        } else {
            const uint64_t v = e - horizontal;
            const uint32_t c = uint32_t(v / (H - 1)), r = uint32_t(v % (H - 1));
            a = c + r * W;
            b = a + W;
        }
    };

    // Count first: a steep field would ask for more points than a mesh can index.
    uint64_t total = grid_vertices;
    for (uint64_t e = 0; e < edge_count; ++e) {
        uint32_t a, b;
        edge_ends(e, a, b);
        total += inserted_point_count(vertices[a], vertices[b], t);
        // The build stops as soon as the running total leaves 32-bit range, before any point list
        // is allocated.
        if (total > UINT32_MAX) return nullptr;
    }

    VertexList points;
    // The reserve is exactly the counted points, since subdivide_edge counts the same way.
    points.reserve(total - grid_vertices);
    large_buffer::vector<Edge> edges(edge_count);
    for (uint64_t e = 0; e < edge_count; ++e) {
        uint32_t a, b;
        edge_ends(e, a, b);
        // This loop must stay sequential: each edge's first_point comes from points.size() at the
        // moment it is subdivided.
        edges[e] = subdivide_edge(vertices, points, grid_vertices, a, b, t);
    }
    vertices.insert(vertices.end(), points.begin(), points.end());
    // Releases the temporary point list now that the points are part of vertices.
    points = {};

    // These lookups mirror the numbering in edge_ends.
    auto horizontal_edge = [&](uint32_t r, uint32_t c) { return edges[uint64_t(r) * (W - 1) + c]; };
    auto vertical_edge = [&](uint32_t c, uint32_t r) { return edges[horizontal + uint64_t(c) * (H - 1) + r]; };
    const auto triangles = parallel_collect_and_merge<Triangle>(H - 1, [&](uint32_t r) {
        std::vector<Triangle> row;
        row.reserve(size_t(5) * W);
        for (uint32_t c = 0; c + 1 < W; ++c) {
            // The edges are passed in the order top, left, bottom, right, which triangulate_cell
            // expects.
            const Edge cell[4] = {horizontal_edge(r, c), vertical_edge(c, r), horizontal_edge(r + 1, c),
                                  vertical_edge(c + 1, r)};
            triangulate_cell(vertices, cell, row);
        }
        return row;
    });
    // The merged triangle count must fit the 32-bit count new_mesh takes.
    if (triangles.size() > UINT32_MAX) return nullptr;

    mesh_port::MeshPtr mesh = mesh_port::new_mesh(uint32_t(vertices.size()), uint32_t(triangles.size()), -1, -1);
    for (size_t i = 0; i < vertices.size(); ++i)
        mesh->vertices[i] = {vertices[i].x, vertices[i].y, vertices[i].z, 0.0f};
    for (size_t i = 0; i < triangles.size(); ++i)
        mesh->triangles[i] = {{triangles[i].v[0], triangles[i].v[1], triangles[i].v[2]}, 0};
    if (params.compute_normals) {
        mesh_port::compute_smoothed_normals(*mesh, params.smoothing_iterations);
    }
    return mesh;
}

}  // namespace shm
