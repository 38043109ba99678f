#pragma once

#include <cstddef>
#include <functional>

#include "mesh/mesh_record.h"

namespace mesh_port {

// The helper's answer, on its descriptor 3, in native byte order:
//   "VLMR", u32 version 1, u64 vertex count, u64 triangle count,
//   the vertices as 16-byte MeshVec3, the triangles as 16-byte MeshTriangle, "VLMREND\0".
// No reply (or a partial one) means the file gave no mesh.

// Writes the whole reply; false when the reader went away.
bool write_reply(int fd, const interopmesh::Mesh& mesh);

// Reads a reply through `read_exact` (false when the bytes cannot all be had) and trusts none of
// it: counts beyond 32 bits, an index at or beyond the vertex count or a missing end give null.
// Arrays grow with the bytes that arrived, never to a count that no bytes back up.
MeshPtr read_reply(const std::function<bool(void*, size_t)>& read_exact);

}  // namespace mesh_port
