#include "mesh/mesh_record.h"

#include <cstddef>
#include <cstdint>

#include "common/large_buffer.h"

namespace mesh_port {

namespace {

// Mesh arrays of large fields run to hundreds of MB, and first touching them page by page
// costs as much as filling them; ask for huge pages over the aligned part of the block.
template <class T>
T* new_array(uint32_t count) {
    T* array = new T[count];
    large_buffer::advise_huge_pages(array, size_t(count) * sizeof(T));
    return array;
}

}  // namespace

int64_t mesh_bytes(const interopmesh::Mesh& mesh) {
    return int64_t(mesh.vertex_count) * 16 + int64_t(mesh.triangle_count) * 32 + 8;
}

void free_mesh(interopmesh::Mesh* mesh) noexcept {
    if (mesh == nullptr) return;
    delete[] mesh->vertices;
    delete[] mesh->triangles;
    delete[] mesh->normals;
    mesh->vertices = nullptr;
    mesh->triangles = nullptr;
    mesh->normals = nullptr;
    mesh->vertex_count = 0;
    mesh->triangle_count = 0;
    delete mesh;
}

MeshPtr new_mesh(uint32_t vertex_count, uint32_t triangle_count, int32_t grid_width, int32_t grid_height) {
    MeshPtr mesh(new interopmesh::Mesh{});
    mesh->grid_width = grid_width;
    mesh->grid_height = grid_height;
    mesh->vertices = new_array<interopmesh::vec3>(vertex_count);
    mesh->vertex_count = vertex_count;
    mesh->triangles = new_array<interopmesh::uvec3>(triangle_count);
    mesh->triangle_count = triangle_count;
    return mesh;
}

MeshPtr new_empty_mesh() {
    MeshPtr mesh(new interopmesh::Mesh{});
    mesh->grid_width = -1;
    mesh->grid_height = -1;
    return mesh;
}

bool indices_in_range(const interopmesh::Mesh& mesh) {
    for (uint32_t t = 0; t < mesh.triangle_count; ++t) {
        const auto& v = mesh.triangles[t].v;
        if (v[0] >= mesh.vertex_count || v[1] >= mesh.vertex_count || v[2] >= mesh.vertex_count) return false;
    }
    return true;
}

}  // namespace mesh_port
