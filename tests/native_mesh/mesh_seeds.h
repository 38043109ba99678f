// Small valid files of every format the general importer reads, all holding one shape (4 vertices,
// 2 triangles), and the zip archives that carry 3MF and zipped COLLADA: seeds the damage tests cut,
// flip and bend.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <zlib.h>

#include "native_mesh/mesh_test_files.h"

namespace mesh_seeds {

// The one shape every seed holds: 4 vertices, 2 triangles.
inline constexpr float corners[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0.5f}};
// Corner indices into corners. Every seed writes these same two triangles, 0-based everywhere
// except OBJ, which adds 1.
inline constexpr uint32_t faces[2][3] = {{0, 2, 1}, {1, 2, 3}};

// Appends the raw bytes of value in host byte order. The binary seeds write every number through
// this.
template <class T>
inline void put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Base64 with '=' padding, used to carry the glTF buffer inside a data URI.
inline std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Packs up to three bytes into the low 24 bits of v. Bytes past the end stay zero.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        // Emits 6-bit groups from the top down. A group is a real digit only while i + k does not
        // exceed the size, so 1 leftover byte gives two digits and "==", and 2 leftover bytes give
        // three digits and "=". The 60-byte glTF buffer divides by 3 and needs no padding.
        for (size_t k = 0; k < 4; ++k) out += i + k <= bytes.size() ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// OBJ counts vertices from 1, so f 1 3 2 is the first entry of faces, {0, 2, 1}, plus one.
inline std::string obj_text() {
    return "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0.5\nf 1 3 2\nf 2 3 4\n";
}

// The header both PLY seeds share: 4 float vertices and 2 faces, each face a uchar corner count
// followed by int indices.
inline std::string ply_header(const char* format) {
    return std::string("ply\nformat ") + format +
           " 1.0\nelement vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
           "element face 2\nproperty list uchar int vertex_indices\nend_header\n";
}

inline std::string ply_ascii() { return ply_header("ascii") + "0 0 0\n1 0 0\n0 1 0\n1 1 0.5\n3 0 2 1\n3 1 2 3\n"; }

// After the header come 12 floats of 4 bytes, then for each face a count byte of 3 and three
// 32-bit indices: 48 + 2 × 13 = 74 bytes.
inline std::string ply_binary() {
    std::string out = ply_header("binary_little_endian");
    for (const auto& c : corners)
        for (float v : c) put(out, v);
    for (const auto& f : faces) {
        put(out, uint8_t(3));
        for (uint32_t v : f) put(out, int32_t(v));
    }
    return out;
}

// Each facet lists its corners through faces, and every facet gets the same written normal 0 0 1.
inline std::string stl_ascii() {
    std::ostringstream s;
    s << "solid s\n";
    for (const auto& f : faces) {
        s << "facet normal 0 0 1\nouter loop\n";
        for (uint32_t v : f) s << "vertex " << corners[v][0] << ' ' << corners[v][1] << ' ' << corners[v][2] << '\n';
        s << "endloop\nendfacet\n";
    }
    s << "endsolid s\n";
    return s.str();
}

// Binary STL: an 80-byte header, a 32-bit triangle count, then 50 bytes per triangle (normal,
// three corners, a 16-bit attribute word), 80 + 4 + 2 × 50 = 184 bytes in all.
inline std::string stl_binary() {
    std::string out(80, 'b');
    put(out, uint32_t(2));
    for (const auto& f : faces) {
        for (float n : {0.0f, 0.0f, 1.0f}) put(out, n);
        for (uint32_t v : f)
            for (float x : corners[v]) put(out, x);
        put(out, uint16_t(0));
    }
    return out;
}

// The OFF count line gives 4 vertices, 2 faces and 0 edges. Each face line starts with its corner
// count.
inline std::string off_text() { return "OFF\n4 2 0\n0 0 0\n1 0 0\n0 1 0\n1 1 0.5\n3 0 2 1\n3 1 2 3\n"; }

// Positions then 16-bit indices, as one glTF buffer.
inline std::string gltf_buffer() {
    std::string out;
    for (const auto& c : corners)
        for (float v : c) put(out, v);
    // Indices start at byte 48 (12 floats × 4) and take 6 × 2 = 12 bytes, making the 60 bytes
    // gltf_json declares.
    for (const auto& f : faces)
        for (uint32_t v : f) put(out, uint16_t(v));
    return out;
}

// buffer is spliced in ahead of byteLength, so it must be empty or end with a comma. The two views
// split the 60 bytes at 48. The accessors declare 4 VEC3 positions of glTF component type 5126
// (float) with their bounds, and 6 indices of type 5123 (unsigned short), matching gltf_buffer's
// layout.
inline std::string gltf_json(const std::string& buffer) {
    return "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{" + buffer +
           "\"byteLength\":60}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":48},"
           "{\"buffer\":0,\"byteOffset\":48,\"byteLength\":12}],\"accessors\":[{\"bufferView\":0,"
           "\"componentType\":5126,\"count\":4,\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,1,0.5]},"
           "{\"bufferView\":1,\"componentType\":5123,\"count\":6,\"type\":\"SCALAR\"}],\"meshes\":[{\"primitives\":"
           "[{\"attributes\":{\"POSITION\":0},\"indices\":1}]}],\"nodes\":[{\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}],"
           "\"scene\":0}";
}

inline std::string gltf_text() {
    // Text glTF carries the buffer inline as a base64 data URI. The trailing comma keeps the JSON
    // valid before byteLength.
    return gltf_json("\"uri\":\"data:application/octet-stream;base64," + base64(gltf_buffer()) + "\",");
}

inline std::string glb() {
    // With no uri, buffer 0 is the GLB's binary chunk.
    std::string json = gltf_json("");
    // Pads the JSON with spaces to a multiple of 4 so the next chunk stays 4-aligned. The 60-byte
    // buffer is already aligned.
    json.resize((json.size() + 3) / 4 * 4, ' ');
    const std::string bin = gltf_buffer();
    std::string out = "glTF";
    put(out, uint32_t(2));
    // Total length: the 12-byte file header, two 8-byte chunk heads and both chunk bodies.
    put(out, uint32_t(12 + 8 + json.size() + 8 + bin.size()));
    put(out, uint32_t(json.size()));
    out += "JSON" + json;
    put(out, uint32_t(bin.size()));
    // The chunk type ends in a NUL, so the length-taking constructor is needed to keep that zero.
    out += std::string("BIN\0", 4) + bin;
    return out;
}

// The same positions and triangle corners as corners and faces, written as COLLADA text.
inline std::string collada() { return mesh_test::collada("0 0 0 1 0 0 0 1 0 1 1 0.5", 4, 2, "0 2 1 1 2 3"); }

// A 3DS chunk: id, length including the 6-byte head, body.
inline std::string chunk(uint16_t id, const std::string& body) {
    std::string out;
    put(out, id);
    put(out, uint32_t(6 + body.size()));
    return out + body;
}

// Chunks nest from the inside out. Each wrapper's length covers everything inside it, so each body
// is built before its head.
inline std::string three_ds() {
    std::string vertices, triangles;
    // Vertex list: a 16-bit count, then 12 floats.
    put(vertices, uint16_t(4));
    for (const auto& c : corners)
        for (float v : c) put(vertices, v);
    put(triangles, uint16_t(2));
    for (const auto& f : faces) {
        for (uint32_t v : f) put(triangles, uint16_t(v));
        // Each face has a fourth 16-bit word after its three indices, left 0.
        put(triangles, uint16_t(0));
    }
    const std::string mesh = chunk(0x4100, chunk(0x4110, vertices) + chunk(0x4120, triangles));
    // The object chunk's body begins with the NUL-terminated name "m" before the mesh chunk. The
    // length 2 keeps the NUL.
    return chunk(0x4D4D, chunk(0x3D3D, chunk(0x4000, std::string("m\0", 2) + mesh)));
}

// One named archive entry, holding its data uncompressed.
struct Part {
    std::string name, data;
};

inline std::string raw_deflate(const std::string& data) {
    z_stream z{};
    // Negative window bits ask zlib for raw deflate, with no zlib header or checksum. A failed
    // call is recorded as a test failure, but the function carries on.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives enough room for a single Z_FINISH call to complete the stream.
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Trims the buffer to the bytes actually written.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A zip archive of `parts`, deflated (method 8) or stored (method 0).
inline std::string zip(const std::vector<Part>& parts, bool deflated = true) {
    std::string out, directory;
    for (const Part& p : parts) {
        const std::string packed = deflated ? raw_deflate(p.data) : p.data;
        // The checksum and uncompressed size come from the original data, and the compressed size
        // from packed. When deflated is false, the two sizes are equal.
        const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(p.data.data()), uInt(p.data.size())));
        // version, flags, method, time, date, crc, sizes, name and extra lengths: both headers
        auto common = [&](std::string& s) {
            put(s, uint16_t(20));
            put(s, uint16_t(0));
            put(s, uint16_t(deflated ? 8 : 0));
            // Time and date, two 16-bit zeros written as one 32-bit word.
            put(s, uint32_t(0));
            put(s, crc);
            put(s, uint32_t(packed.size()));
            put(s, uint32_t(p.data.size()));
            put(s, uint16_t(p.name.size()));
            put(s, uint16_t(0));
        };
        put(directory, uint32_t(0x02014b50));
        // The central entry has a version-made-by word ahead of the fields it shares with the
        // local header.
        put(directory, uint16_t(20));
        common(directory);
        for (int k = 0; k < 4; ++k) put(directory, uint16_t(0));  // comment, disk, attributes
        // With the loop's four words this makes 10 bytes, ending with the 4-byte external
        // attributes.
        put(directory, uint16_t(0));
        // Offset of this part's local header. It is read before that header is appended to out, so
        // it points at the header's first byte.
        put(directory, uint32_t(out.size()));
        directory += p.name;
        put(out, uint32_t(0x04034b50));
        common(out);
        out += p.name + packed;
    }
    // The directory starts right after the last part's data.
    const uint32_t directory_at = uint32_t(out.size());
    out += directory;
    put(out, uint32_t(0x06054b50));
    put(out, uint32_t(0));
    // Entry counts, on this disk and in total, are 16-bit fields.
    put(out, uint16_t(parts.size()));
    put(out, uint16_t(parts.size()));
    put(out, uint32_t(directory.size()));
    put(out, directory_at);
    // No archive comment.
    put(out, uint16_t(0));
    return out;
}

// The 22-byte end record of an empty archive, appended: the empty directory it names sits right
// before it, so the zip library opens the file as an archive.
inline std::string with_empty_zip_end(std::string bytes) {
    // The record names a directory of size 0 at its own offset, which is where the record itself
    // begins.
    const uint32_t at = uint32_t(bytes.size());
    put(bytes, uint32_t(0x06054b50));
    put(bytes, uint32_t(0));  // disk numbers
    put(bytes, uint32_t(0));  // entries, on this disk and in all
    put(bytes, uint32_t(0));  // directory size
    put(bytes, at);
    put(bytes, uint16_t(0));
    return bytes;
}

// Vertex and triangle indices are written 0-based straight from corners and faces. The build item
// places object 1.
inline std::string three_mf_model() {
    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
         "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources><object id=\"1\" "
         "type=\"model\"><mesh><vertices>";
    for (const auto& c : corners) s << "<vertex x=\"" << c[0] << "\" y=\"" << c[1] << "\" z=\"" << c[2] << "\"/>";
    s << "</vertices><triangles>";
    for (const auto& f : faces) s << "<triangle v1=\"" << f[0] << "\" v2=\"" << f[1] << "\" v3=\"" << f[2] << "\"/>";
    s << "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>\n";
    return s.str();
}

// The package's start relationship, pointing by default at the model part by absolute path.
inline std::string three_mf_rels(const std::string& target = "/3D/3DModel.model") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Target=\"" +
           target + "\" Id=\"rel0\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/>"
                    "</Relationships>\n";
}

// The parts of a 3MF package: content types, the start relationship, the model.
inline std::vector<Part> three_mf_parts() {
    // Zip entry names carry no leading slash, while the relationship target is
    // "/3D/3DModel.model".
    return {{"[Content_Types].xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types "
             "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
             "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
             "Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/></Types>\n"},
            {"_rels/.rels", three_mf_rels()},
            {"3D/3DModel.model", three_mf_model()}};
}

// The ASCII PLY seed written by the importer's own exporter in `format` ("fbxa", "assbin", ...);
// empty when this build of it lacks that exporter.
inline std::string exported(const char* format) {
    // The importer owns the scene it returns, so it must outlive the export.
    Assimp::Importer importer;
    const std::string ply = ply_ascii();
    // Flags 0 apply no post-processing. The hint names the format of the memory buffer.
    const aiScene* scene = importer.ReadFileFromMemory(ply.data(), ply.size(), 0, "ply");
    if (scene == nullptr) return {};
    Assimp::Exporter exporter;
    const aiExportDataBlob* blob = exporter.ExportToBlob(scene, format);
    // The blob belongs to exporter, so its bytes are copied into the string before exporter is
    // destroyed.
    return blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob->data), blob->size);
}

}  // namespace mesh_seeds
