#pragma once

#include <cstdint>
#include <string>

#include "mesh/mesh_record.h"

namespace mesh_port {

// The import helper beside the file that holds this code: the shared library, or an executable
// that links the mesh code itself. Empty when that file cannot be named.
const std::string& import_helper_path();

// Runs `helper` on `path` in a child process and builds the mesh from its reply. The child is
// started with posix_spawn, holds only its reply pipe and /dev/null, and is killed past
// `wall_ms` (negative: the limit import_limits gives for the file's size). Null, with the child
// reaped and every descriptor closed, on any end but a whole, valid reply.
MeshPtr load_in_helper(const char* path, const std::string& helper, int64_t wall_ms = -1);

}  // namespace mesh_port
