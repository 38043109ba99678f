#pragma once

#include <cstdint>
#include <vector>

#include <tbb/parallel_for.h>

#include "common/large_buffer.h"

namespace shm {

struct Vertex {
    float x, y, z;
};

struct Edge {
    uint32_t start_vertex;
    uint32_t end_vertex;
    uint32_t first_point;  // vertex index of the first inserted point, when point_count > 0
    uint32_t point_count;
};

struct Triangle {
    uint32_t v[3];
};

using VertexList = large_buffer::vector<Vertex>;

// Pieces no longer than t: floor(L / t) points when the 3-D length L exceeds t, else none.
// Returns the point count in 64 bits so callers can size everything before inserting.
uint64_t inserted_point_count(const Vertex& a, const Vertex& b, float threshold);

// Appends the edge's points to `points` (indices continue after `grid_vertices`).
Edge subdivide_edge(const VertexList& vertices, VertexList& points, uint32_t grid_vertices,
                    uint32_t a, uint32_t b, float threshold);

float triangle_quality(const Vertex& p0, const Vertex& p1, const Vertex& p2);

// Appends the triangles of one square given its edges in the order top, left, bottom, right.
void triangulate_cell(const VertexList& vertices, const Edge (&edges)[4], std::vector<Triangle>& out);

}  // namespace shm

// Runs producer(i) for every i in [0, n) in parallel and concatenates the lists in index
// order, so the result does not depend on the thread count.
template <class T, class Producer>
large_buffer::vector<T> parallel_collect_and_merge(uint32_t n, Producer&& producer) {
    std::vector<std::vector<T>> lists(n);
    tbb::parallel_for(uint32_t(0), n, [&](uint32_t i) { lists[i] = producer(i); });
    std::vector<uint64_t> offsets(size_t(n) + 1, 0);
    for (uint32_t i = 0; i < n; ++i) offsets[i + 1] = offsets[i] + lists[i].size();
    large_buffer::vector<T> result(offsets[n]);
    tbb::parallel_for(uint32_t(0), n, [&](uint32_t i) {
        std::copy(lists[i].begin(), lists[i].end(), result.begin() + offsets[i]);
    });
    return result;
}
