#pragma once

#include <cstdint>

namespace mesh_port {

// What the import helper may use for a file of `file_bytes`; both the helper (which sets the
// first two on itself) and the library (which kills it past the third) read them from here.
struct ImportLimits {
    uint64_t address_space;  // bytes
    uint64_t cpu_seconds;
    int64_t wall_ms;
};

ImportLimits import_limits(uint64_t file_bytes);

// The helper's file name; it sits beside the library (or the executable) holding the loader.
inline constexpr const char* import_helper_name = "velun_mesh_import";

}  // namespace mesh_port
