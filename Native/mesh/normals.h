#pragma once

#include <velun/mesh.h>

#include <cstdint>

namespace mesh_port {

// Every per-vertex sum below is gathered by its vertex over the triangles around it, in triangle
// order, so the results are the same bits on any number of threads.

// Angle-weighted unit vertex normals from the triangles; allocates mesh.normals.
void compute_mesh_normals(interopmesh::Mesh& mesh);

// The same normals, then `iterations` passes of r = 0.5 n[v] + sum of neighbour normals
// (duplicates kept), normalised; each pass reads only the previous pass.
void compute_smoothed_normals(interopmesh::Mesh& mesh, uint32_t iterations);

}  // namespace mesh_port
