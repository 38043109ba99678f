/*
 * Reads a mesh file into a record by one of two routes. load_obj parses OBJ text with
 * tinyobjloader straight from a descriptor. import_in_process runs Assimp behind the pre-import
 * checks and flattens every mesh of the scene into one. Both routes swap the file's y and z so
 * that the record's z is height, and both give null for counts beyond 32 bits or for indices
 * outside the vertex range.
 */
#include <unistd.h>

#include <cstring>
#include <istream>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <ext/stdio_filebuf.h>
#include <tiny_obj_loader.h>

#include "mesh/confined_io.h"
#include "mesh/file_checks.h"
#include "mesh/mesh_files.h"

namespace mesh_port {

MeshPtr load_obj(const char* path) {
    const int fd = open_regular_file(path);
    // A file that cannot be opened gives the empty record, not null; only bad contents give null.
    if (fd < 0) return new_empty_mesh();
    if (!obj_indices_fit(path)) {
        ::close(fd);
        return nullptr;
    }
    // The descriptor-backed buffer reads the file once, without a copy into memory.
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::in, 1 << 16);
    std::istream stream(&buffer);
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    // No material reader: a material library named in the file is never opened (materials are unused).
    if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &stream, nullptr, true, true))
        return new_empty_mesh();

    const uint64_t vertex_count = attrib.vertices.size() / 3;
    uint64_t triangle_count = 0;
    for (const auto& shape : shapes)
        for (unsigned char n : shape.mesh.num_face_vertices) triangle_count += n == 3 ? 1 : n == 4 ? 2 : 0;
    // Checked before new_mesh, whose counts are 32-bit.
    if (vertex_count > UINT32_MAX || triangle_count > UINT32_MAX) return nullptr;

    MeshPtr mesh = new_mesh(uint32_t(vertex_count), uint32_t(triangle_count), -1, -1);
    for (size_t i = 0; i < vertex_count; ++i)
        mesh->vertices[i] = {attrib.vertices[3 * i], attrib.vertices[3 * i + 2], attrib.vertices[3 * i + 1], 0.0f};
    // The loader passes out-of-range and unresolved negative indices through; a mesh never holds them.
    bool valid = true;
    auto corner = [&](const tinyobj::index_t& index) {
        // A bad index marks the whole mesh invalid but filling goes on, and the record is dropped
        // after the loop.
        if (index.vertex_index < 0 || uint64_t(index.vertex_index) >= vertex_count) valid = false;
        return uint32_t(index.vertex_index);
    };
    size_t t = 0;
    for (const auto& shape : shapes) {
        size_t offset = 0;
        for (unsigned char n : shape.mesh.num_face_vertices) {
            const auto* f = shape.mesh.indices.data() + offset;
            if (n == 3) {
                mesh->triangles[t++] = {{corner(f[0]), corner(f[1]), corner(f[2])}, 0};
            } else if (n == 4) {
                mesh->triangles[t++] = {{corner(f[0]), corner(f[1]), corner(f[2])}, 0};
                // The quad f0 f1 f2 f3 is split along f0–f2 into f0 f1 f2 and f0 f2 f3.
                mesh->triangles[t++] = {{corner(f[0]), corner(f[2]), corner(f[3])}, 0};
            }
            offset += n;
        }
    }
    if (!valid) return nullptr;
    return mesh;
}

MeshPtr import_in_process(const char* path, const std::function<void()>& checked) {
    if (path == nullptr || !passes_import_checks(path)) return nullptr;
    // Runs only after the checks pass, before Assimp opens the file.
    if (checked) checked();

    Assimp::Importer importer;
    // Assimp's file reads go through a ConfinedIOSystem built for this path, and the importer
    // takes ownership of it.
    importer.SetIOHandler(new ConfinedIOSystem(path));
    // Structure validation keeps broken files (a truncated binary PLY) out of the post-processing.
    const aiScene* scene = importer.ReadFile(path, 0x800A | aiProcess_ValidateDataStructure);
    if (scene == nullptr) return nullptr;

    // Summed in 64 bits so the totals can be checked against 32 bits before anything is sized.
    uint64_t vertex_count = 0, face_count = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        vertex_count += scene->mMeshes[m]->mNumVertices;
        face_count += scene->mMeshes[m]->mNumFaces;
    }
    if (vertex_count > UINT32_MAX || face_count > UINT32_MAX) return nullptr;
    std::vector<interopmesh::vec3> vertices;
    std::vector<interopmesh::uvec3> triangles;
    vertices.reserve(vertex_count);
    // The face count is an upper bound, because faces without exactly three corners are skipped
    // below.
    triangles.reserve(face_count);
    uint32_t offset = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[m];
        for (unsigned i = 0; i < mesh->mNumVertices; ++i) {
            const aiVector3D& p = mesh->mVertices[i];
            vertices.push_back({p.x, p.z, p.y, 0.0f});
        }
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices != 3) continue;
            const uint32_t v[3] = {face.mIndices[0], face.mIndices[1], face.mIndices[2]};
            for (uint32_t k : v)
                if (k >= mesh->mNumVertices) return nullptr;
            triangles.push_back({{v[0] + offset, v[1] + offset, v[2] + offset}, 0});
        }
        offset += mesh->mNumVertices;
    }
    MeshPtr out = new_mesh(uint32_t(vertices.size()), uint32_t(triangles.size()), -1, -1);
    std::copy(vertices.begin(), vertices.end(), out->vertices);
    std::copy(triangles.begin(), triangles.end(), out->triangles);
    return out;
}

}  // namespace mesh_port
