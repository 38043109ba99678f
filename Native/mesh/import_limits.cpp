#include "mesh/import_limits.h"

namespace mesh_port {

ImportLimits import_limits(uint64_t file_bytes) {
    constexpr uint64_t mib = uint64_t(1) << 20;
    // A second per started MiB on top of 10 s: a damaged file under 1 MiB ends within 11 s.
    const uint64_t seconds = 10 + (file_bytes + mib - 1) / mib;
    // The importer's peak grows with the file: a 2048 x 2048 grid, 159 MB as binary PLY, peaks at
    // 3 GiB of address space (19 times the file). A few bytes announcing billions of elements
    // fail at their first allocation.
    const uint64_t address_space = (uint64_t(3) << 30) + 48 * file_bytes;
    return {address_space, seconds, int64_t(seconds) * 1000};
}

}  // namespace mesh_port
