// A deterministic fractal terrain for runs without an input heightmap.
#pragma once

#include <cstdint>

#include "grid.h"

namespace velun_host {

// Heights in 0..1: ridged and smooth gradient-noise octaves over a broad dome, the same bytes
// for the same size and seed on every machine and thread count. The features scale with the
// grid, so a small grid looks like a reduced copy of a large one.
Grid generate_terrain(int width, int height, uint32_t seed);

}  // namespace velun_host
