/*
 * Writes a mesh record to a file through Assimp. save rejects records the scene cannot hold,
 * build_scene turns the record into a scene with one mesh and one material, and export_scene picks
 * the exporter from the file extension. The record's z is its height and becomes the scene's y,
 * while the horizontal coordinates are placed into the x0..x1 and y0..y1 ranges of the options.
 * Normals, texture coordinates and quad faces are added only when the options ask for them.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <assimp/Exporter.hpp>
#include <assimp/material.h>
#include <assimp/metadata.h>
#include <assimp/scene.h>

#include "mesh/mesh_files.h"

namespace mesh_port {

namespace {

aiVector3D unit_or_zero(const aiVector3D& v) {
    const float l = v.Length();
    // A zero vector is returned as is rather than divided by a zero length.
    return l != 0.0f ? aiVector3D(v.x / l, v.y / l, v.z / l) : v;
}

float corner_angle(const aiVector3D& a, const aiVector3D& b) {
    const float c = unit_or_zero(a) * unit_or_zero(b);
    // Clamped because rounding can push the dot product of two unit vectors just past 1 or -1,
    // where acos gives NaN. A zero-length edge gives a dot of 0 and so an angle of pi/2.
    return std::acos(std::fmax(-1.0f, std::fmin(1.0f, c)));
}

}  // namespace

// Angle-weighted normals of the placed mesh; zero-length vectors stay zero instead of NaN.
void compute_scene_normals(aiMesh& mesh) {
    const unsigned n = mesh.mNumVertices;
    mesh.mNormals = new aiVector3D[n]();
    std::unique_ptr<float[]> weight(new float[n]());
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        const aiFace& face = mesh.mFaces[f];
        // Only the first three corners of a face are read, so a quad's normal comes from the
        // triangle they form.
        if (face.mNumIndices < 3) continue;
        const unsigned i[3] = {face.mIndices[0], face.mIndices[1], face.mIndices[2]};
        const aiVector3D& p0 = mesh.mVertices[i[0]];
        const aiVector3D& p1 = mesh.mVertices[i[1]];
        const aiVector3D& p2 = mesh.mVertices[i[2]];
        // The cross product of two edges gives the face normal. Each corner's angle weights that
        // normal, so a face adds little to a vertex where it meets it at a narrow angle.
        const aiVector3D normal = unit_or_zero((p1 - p0) ^ (p2 - p0));
        const float w[3] = {corner_angle(p1 - p0, p2 - p0), corner_angle(p0 - p1, p2 - p1),
                            corner_angle(p0 - p2, p1 - p2)};
        for (int k = 0; k < 3; ++k) {
            mesh.mNormals[i[k]] += w[k] * normal;
            weight[i[k]] += w[k];
        }
    }
    for (unsigned v = 0; v < n; ++v) {
        aiVector3D m = mesh.mNormals[v];
        // A vertex that no face touches keeps weight 0 and so keeps a zero normal.
        if (weight[v] != 0.0f) m = aiVector3D(m.x / weight[v], m.y / weight[v], m.z / weight[v]);
        mesh.mNormals[v] = unit_or_zero(m);
    }
}

std::unique_ptr<aiScene> build_scene(const interopmesh::Mesh& record, const ExportOptions& o) {
    auto scene = std::make_unique<aiScene>();
    // Some exporters read the scene's metadata without checking it.
    scene->mMetaData = new aiMetadata();
    scene->mRootNode = new aiNode("RootNode");
    scene->mRootNode->mMeshes = new unsigned[1]{0};
    scene->mRootNode->mNumMeshes = 1;

    scene->mMaterials = new aiMaterial*[1]();
    scene->mNumMaterials = 1;
    scene->mMaterials[0] = new aiMaterial();
    const aiString name("DefaultMaterial");
    scene->mMaterials[0]->AddProperty(&name, "?mat.name", 0, 0);
    const float diffuse[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    scene->mMaterials[0]->AddBinaryProperty(diffuse, sizeof diffuse, "$clr.diffuse", 0, 0, aiPTI_Float);

    scene->mMeshes = new aiMesh*[1]();
    scene->mNumMeshes = 1;
    aiMesh* mesh = scene->mMeshes[0] = new aiMesh();
    mesh->mName = aiString("Mesh");
    mesh->mMaterialIndex = 0;
    // Four-sided faces are declared as polygons: exporters trusting a triangle flag mis-write
    // or abort on them.
    mesh->mPrimitiveTypes = o.write_quads ? aiPrimitiveType_POLYGON : aiPrimitiveType_TRIANGLE;

    const unsigned n = record.vertex_count;
    // Centering shifts placement by half. With x0 0, x1 1 and centered, p.x 0 maps to -0.5 and p.x
    // 1 maps to 0.5 before scale.
    const float c = o.centered ? -0.5f : 0.0f;
    mesh->mVertices = new aiVector3D[n];
    mesh->mNumVertices = n;
    for (unsigned v = 0; v < n; ++v) {
        const auto& p = record.vertices[v];
        mesh->mVertices[v] = aiVector3D(((o.x1 - o.x0) * p.x + o.x0 + c) * o.scale,
                                        std::fabs(o.x0 - o.x1) * o.scale * p.z,
                                        ((o.y1 - o.y0) * p.y + o.y0 + c) * o.scale);
    }
    if (o.write_uvs) {
        mesh->mTextureCoords[0] = new aiVector3D[n];
        mesh->mNumUVComponents[0] = 2;
        const float w = float(record.grid_width), h = float(record.grid_height);
        for (unsigned v = 0; v < n; ++v) {
            const auto& p = record.vertices[v];
            const float vv = o.flip_v ? 1.0f - p.y : p.y;
            // A record from a grid maps 0..1 onto texel centers: with grid width 4, u runs from
            // 0.125 at p.x 0 to 0.875 at p.x 1. Records without a grid (-1) keep their raw
            // coordinates.
            mesh->mTextureCoords[0][v] = record.grid_width == -1
                                             ? aiVector3D(p.x, vv, 0.0f)
                                             : aiVector3D(p.x * (w - 1.0f) / w + 0.5f / w,
                                                          vv * (h - 1.0f) / h + 0.5f / h, 0.0f);
        }
    }
    const interopmesh::uvec3* t = record.triangles;
    if (o.write_quads) {
        // Triangles are taken in pairs 2k and 2k+1, so an odd last triangle is not written.
        const unsigned quads = record.triangle_count / 2;
        mesh->mFaces = new aiFace[quads];
        mesh->mNumFaces = quads;
        for (unsigned k = 0; k < quads; ++k) {
            const auto& t0 = t[2 * k].v;
            const auto& t1 = t[2 * k + 1].v;
            aiFace& face = mesh->mFaces[k];
            // t0[1] and t1[0] are not read, so each pair must repeat them among the four corners
            // used here.
            face.mIndices = new unsigned[4]{t0[0], t1[1], t1[2], t0[2]};
            face.mNumIndices = 4;
        }
    } else {
        mesh->mFaces = new aiFace[record.triangle_count];
        mesh->mNumFaces = record.triangle_count;
        for (unsigned k = 0; k < record.triangle_count; ++k) {
            aiFace& face = mesh->mFaces[k];
            face.mIndices = new unsigned[3]{t[k].v[0], t[k].v[1], t[k].v[2]};
            face.mNumIndices = 3;
        }
    }
    if (o.write_normals) compute_scene_normals(*mesh);
    return scene;
}

bool export_scene(const aiScene& scene, const char* path) {
    const char* dot = std::strrchr(path, '.');
    // A path without a dot is taken whole as the extension. The extension is lower-cased in ASCII
    // before matching.
    std::string ext = dot == nullptr ? std::string(path) : std::string(dot + 1);
    if (ext.empty()) return false;
    for (char& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');

    Assimp::Exporter exporter;
    std::string format;
    // glTF extensions map to fixed exporter ids. Any other extension takes the first exporter that
    // lists it.
    if (ext == "gltf") {
        format = "gltf2";
    } else if (ext == "glb") {
        format = "glb2";
    } else {
        for (size_t i = 0; i < exporter.GetExportFormatCount(); ++i) {
            const aiExportFormatDesc* d = exporter.GetExportFormatDescription(i);
            if (d != nullptr && d->fileExtension != nullptr && ext == d->fileExtension) {
                format = d->id;
                break;
            }
        }
        if (format.empty()) return false;
    }
    Assimp::ExportProperties properties;
    // FBX is written in binary. OBJ has GENERATE_NORMALS turned off and WRITE_MATERIALS turned on.
    if (ext == "fbx") properties.SetPropertyInteger("EXPORT_FBX_BINARY", 1);
    if (ext == "obj") {
        properties.SetPropertyInteger("GENERATE_NORMALS", 0);
        properties.SetPropertyInteger("WRITE_MATERIALS", 1);
    }
    return exporter.Export(&scene, format, path, 0, &properties) == AI_SUCCESS;
}

bool save(const char* path, const interopmesh::Mesh& mesh, ExportOptions options) {
    // The exporter's scene copy frees empty arrays twice; quads need a pair of triangles.
    if (mesh.vertex_count == 0 || mesh.triangle_count == 0 || mesh.vertices == nullptr || mesh.triangles == nullptr)
        return false;
    // A single triangle would make zero quads.
    if (options.write_quads && mesh.triangle_count < 2) return false;
    if (!indices_in_range(mesh)) return false;
    // Widened only when both ranges are empty, for example x0 = x1 = 3 becomes 3..4; otherwise
    // every vertex, heights included, would land on one point.
    if (options.x1 == options.x0 && options.y1 == options.y0) {
        options.x1 += 1.0f;
        options.y1 += 1.0f;
    }
    const std::unique_ptr<aiScene> scene = build_scene(mesh, options);
    return export_scene(*scene, path);
}

}  // namespace mesh_port
