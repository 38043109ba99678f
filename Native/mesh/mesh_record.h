#pragma once

#include <velun/mesh.h>

#include <cstdint>
#include <memory>

namespace mesh_port {

// vertex_count * 16 + triangle_count * 32 + 8, formed in 64 bits.
int64_t mesh_bytes(const interopmesh::Mesh& mesh);

// Frees the record and its three arrays (array delete; null arrays are fine).
void free_mesh(interopmesh::Mesh* mesh) noexcept;

struct MeshDeleter {
    void operator()(interopmesh::Mesh* mesh) const noexcept { free_mesh(mesh); }
};
using MeshPtr = std::unique_ptr<interopmesh::Mesh, MeshDeleter>;

// A record with both arrays allocated (also for count 0), no normals, reserved words 0.
MeshPtr new_mesh(uint32_t vertex_count, uint32_t triangle_count, int32_t grid_width, int32_t grid_height);

// The empty record of an unreadable OBJ file: null arrays, zero counts, grid -1.
MeshPtr new_empty_mesh();

// True when every triangle index is below vertex_count.
bool indices_in_range(const interopmesh::Mesh& mesh);

}  // namespace mesh_port
