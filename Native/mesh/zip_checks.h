#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mesh_port {

// The unsigned little-endian number of `bytes` (1 to 4) bytes at `at`, which the caller has
// checked lies within `b`.
inline uint32_t little_endian(std::string_view b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = v << 8 | uint8_t(b[at + size_t(k)]);
    return v;
}

// Whether the importer's zip library would open `file` as an archive: an end record in the last
// 64 kB whose counts and offsets it accepts. Zip-based readers (3MF, zipped COLLADA) claim such a
// file by its content, whatever its name.
bool opens_as_zip(std::string_view file);

// The archive is whole and consistent, so the importer never meets a part it cannot read (it
// aborts on a checksum that fails and on a 3MF start part that is missing): one end record
// closing the file, a central directory directly before it whose entries agree with their local
// headers, entries that lie within the file without overlapping, and each entry's data, stored or
// deflated, unpacks to its stated size with its stated CRC-32. Unpacked bytes together stay within
// 100 times the file's size plus 1 MiB, which no real mesh archive approaches and which keeps a
// small file from unpacking to gigabytes. Encrypted entries, other methods and zip64 are refused.
// When the archive holds `_rels/.rels`, its first 3D model relationship must name a part inside;
// a COLLADA document inside must pass the checks a .dae file gets.
bool zip_file(std::string_view file);

}  // namespace mesh_port
