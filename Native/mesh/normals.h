#pragma once

#include <velun/mesh.h>

#include <cstdint>

#include <tbb/parallel_for.h>

namespace mesh_port {

// Calls body(i) for every i in [first, last), `chunk` consecutive indices per task;
// one chunk runs on the calling thread.
template <class Body>
void parallel_for(int32_t first, int32_t last, int32_t chunk, Body&& body) {
    if (last <= first) return;
    const int64_t span = int64_t(last) - first;
    const int64_t chunks = (span + chunk - 1) / chunk;
    auto run_chunk = [&](int64_t c) {
        const int64_t begin = first + c * chunk;
        const int64_t end = std::min<int64_t>(last, begin + chunk);
        for (int64_t i = begin; i < end; ++i) body(int32_t(i));
    };
    if (chunks == 1) {
        run_chunk(0);
        return;
    }
    tbb::parallel_for(int64_t(0), chunks, run_chunk);
}

// Every per-vertex sum below is gathered by its vertex over the triangles around it, in triangle
// order, so the results are the same bits on any number of threads.

// Angle-weighted unit vertex normals from the triangles; allocates mesh.normals.
void compute_mesh_normals(interopmesh::Mesh& mesh);

// The same normals, then `iterations` passes of r = 0.5 n[v] + sum of neighbour normals
// (duplicates kept), normalised; each pass reads only the previous pass.
void compute_smoothed_normals(interopmesh::Mesh& mesh, uint32_t iterations);

}  // namespace mesh_port
