/*
 * Encodes and decodes the reply that carries a mesh from the import helper to its parent.
 * write_reply sends the header, the vertex array, the triangle array and the end marker in that
 * order. read_reply takes them back in the same order through the caller's reader and checks every
 * count and index before it builds a record with no grid. Both sides must use the same magic,
 * version and end marker below.
 */
#include "mesh/import_reply.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/large_buffer.h"

namespace mesh_port {

namespace {

constexpr char magic[4] = {'V', 'L', 'M', 'R'};
constexpr char end_marker[8] = {'V', 'L', 'M', 'R', 'E', 'N', 'D', '\0'};
constexpr uint32_t version = 1;

struct Header {
    char magic[4];
    uint32_t version;
    uint64_t vertex_count;
    uint64_t triangle_count;
};
static_assert(sizeof(Header) == 24);

// Loops because a pipe write may take only part of the bytes. An interrupted call is retried,
// while an error or a zero-byte write ends with false.
bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Reads `count` elements into an array that doubles as they arrive (from 64 Ki elements), so a
// count the sender lies about costs at most twice the bytes it really sent.
template <class T>
std::unique_ptr<T[]> read_array(uint64_t count, const std::function<bool(void*, size_t)>& read_exact) {
    // Huge pages, as for the record's own arrays, asked for before the first touch.
    auto allocate = [](uint64_t n) {
        std::unique_ptr<T[]> block(new T[n]);
        large_buffer::advise_huge_pages(block.get(), n * sizeof(T));
        return block;
    };
    // Starts at no more than 65536 elements, and a zero count reads nothing. For 200000 elements
    // the reads fill 65536, then up to 131072, then the last 68928 once capacity is clamped to the
    // count.
    uint64_t capacity = std::min<uint64_t>(count, 1 << 16), filled = 0;
    std::unique_ptr<T[]> array = allocate(capacity);
    while (filled < count) {
        if (filled == capacity) {
            capacity = std::min(count, 2 * capacity);
            std::unique_ptr<T[]> grown = allocate(capacity);
            std::memcpy(static_cast<void*>(grown.get()), array.get(), filled * sizeof(T));
            array = std::move(grown);
        }
        // Asks for the whole unfilled part at once. Because read_exact gets every byte or fails,
        // success means the array is full to its capacity.
        if (!read_exact(array.get() + filled, (capacity - filled) * sizeof(T))) return nullptr;
        filled = capacity;
    }
    return array;
}

}  // namespace

bool write_reply(int fd, const interopmesh::Mesh& mesh) {
    Header header{};
    std::memcpy(header.magic, magic, 4);
    header.version = version;
    header.vertex_count = mesh.vertex_count;
    header.triangle_count = mesh.triangle_count;
    return write_all(fd, &header, sizeof header) &&
           write_all(fd, mesh.vertices, size_t(mesh.vertex_count) * sizeof(interopmesh::vec3)) &&
           write_all(fd, mesh.triangles, size_t(mesh.triangle_count) * sizeof(interopmesh::uvec3)) &&
           write_all(fd, end_marker, sizeof end_marker);
}

MeshPtr read_reply(const std::function<bool(void*, size_t)>& read_exact) {
    Header header;
    if (!read_exact(&header, sizeof header)) return nullptr;
    if (std::memcmp(header.magic, magic, 4) != 0 || header.version != version) return nullptr;
    // Checked before any allocation so the counts fit the record's 32-bit fields.
    if (header.vertex_count > UINT32_MAX || header.triangle_count > UINT32_MAX) return nullptr;
    auto vertices = read_array<interopmesh::vec3>(header.vertex_count, read_exact);
    if (!vertices) return nullptr;
    auto triangles = read_array<interopmesh::uvec3>(header.triangle_count, read_exact);
    if (!triangles) return nullptr;
    char end[sizeof end_marker];
    if (!read_exact(end, sizeof end) || std::memcmp(end, end_marker, sizeof end) != 0) return nullptr;

    const uint32_t vertex_count = uint32_t(header.vertex_count), triangle_count = uint32_t(header.triangle_count);
    for (uint32_t i = 0; i < vertex_count; ++i) vertices[i].unused = 0.0f;
    for (uint32_t t = 0; t < triangle_count; ++t) {
        auto& triangle = triangles[t];
        // An index equal to the vertex count is already out of range: with 4 vertices only 0 to 3
        // pass.
        if (triangle.v[0] >= vertex_count || triangle.v[1] >= vertex_count || triangle.v[2] >= vertex_count)
            return nullptr;
        triangle.unused = 0;
    }
    MeshPtr mesh(new interopmesh::Mesh{});
    mesh->grid_width = mesh->grid_height = -1;
    // The arrays leave their unique_ptrs only after every check, so a rejected reply frees them on
    // return.
    mesh->vertices = vertices.release();
    mesh->vertex_count = vertex_count;
    mesh->triangles = triangles.release();
    mesh->triangle_count = triangle_count;
    return mesh;
}

}  // namespace mesh_port
