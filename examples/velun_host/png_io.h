// Height grids in and out of PNG files through libpng.
#pragma once

#include <string>

#include "grid.h"

namespace velun_host {

// Reads a greyscale PNG (any bit depth; 16 bits for real heightmaps) as heights in 0..1.
// Throws HostError for a missing, unreadable or non-greyscale file.
Grid read_heightmap(const std::string& path);

// How a grid's values map onto the 0..full-scale range of an image.
struct ValueRange {
    float low = 0.0f;
    float high = 1.0f;
};

// The range of the finite values of a grid (0..1 when it has none, or when all are equal).
ValueRange finite_range(const Grid& grid);

// 16-bit greyscale, `range` mapped to 0..65535 with values outside clamped.
void write_png16(const std::string& path, const Grid& grid, ValueRange range);

// 8-bit greyscale preview stretched over `range`; `shaded` adds a light from the north-west so
// that height grids show their relief.
void write_preview(const std::string& path, const Grid& grid, ValueRange range, bool shaded);

// 8-bit RGB preview of three grids of one size, each stretched over the same `range`.
void write_rgb_preview(const std::string& path, const Grid& red, const Grid& green, const Grid& blue,
                       ValueRange range);

}  // namespace velun_host
