#pragma once

#include <velun/mesh.h>

#include "mesh/mesh_record.h"

namespace mesh_port {

// Null when the grid is below 2 x 2 or its counts do not fit in 32 bits; heights are not read then.
MeshPtr heightmap_to_mesh(const float* heights, const Parameters& params);

// Null for fewer than 3 points or a non-finite coordinate; throws when no triangle exists.
MeshPtr point_cloud_to_mesh(const float* points, uint32_t count, bool with_normals);

// Null when an array is missing for a nonzero count or an index is out of range.
MeshPtr triangles_to_mesh(const float* positions, uint32_t vertex_count, const uint32_t* indices,
                          uint32_t triangle_count, int32_t grid_width, int32_t grid_height, bool with_normals);

}  // namespace mesh_port

namespace shm {

// Null when the grid is below 2 x 2, an edge length is not finite or the vertices do not fit in 32 bits.
mesh_port::MeshPtr heightmap_to_mesh_adaptive_subdivision(const float* heights, const mesh_port::Parameters& params);

}  // namespace shm
