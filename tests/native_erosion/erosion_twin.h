// A plain, single-threaded erosion written from the definition, for comparison with the
// library. It shares no code with Native/erosion: one level at a time, particles in list
// order, and every touched cell applied once at the end of its pass (which is what the
// library's last-contributor rule must amount to).
#pragma once

#include <cstdint>
#include <vector>

#include <velun/erosion.h>

namespace erosion_twin {

struct Grids {
    int width = 0;
    int height = 0;
    std::vector<float> heights, spawn_mask, flow_map, deposition, activity, erosion;  // spawn_mask may be empty
};

float schedule(int k, float q, float offset, float rate, float base, bool scale_first);

// The shaping change of cell (x, y) of a w x h grid, neighbours clamped to the grid.
float shape_change(const std::vector<float>& heights, int w, int h, int x, int y, float B, float shape_weight,
                   float gain, float strength);

// Runs the whole erosion; returns the number of levels (1 when only the root is eroded).
int erode(const ParallelErosionParameters& parameters, Grids& grids);

}  // namespace erosion_twin
