// Pit filling: passes that raise every cell with at most one lower neighbour to its
// second-lowest neighbour, run on the coarse levels of a pyramid so that wide hollows fill in
// few passes. Shared by the colour transport and the flow simulation.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <deque>

#include "color_transport/laplacian_level.h"

namespace color_transport {

inline constexpr int passes_per_level = 20;

// One pass: marking kernel into `scratch` and `raised` (1 where the cell is not above its fill
// level; never cleared here), then the copy back into `values`.
void submit_fill_pass(sycl::queue& queue, Grid& values, Grid& scratch, Grid& raised);
// The same pass without marks, taking the larger of the cell and its fill level.
void submit_fill_pass(sycl::queue& queue, Grid& values, Grid& scratch);

// Coarser levels the width asks for: trunc(log2(width / 128)) - 1, none below 512 columns.
int coarser_levels_for_width(std::int32_t width);

// Builds `children` coarser levels under a root over `heights`, gives each 20 passes of `pass`
// from the coarsest up and rebuilds each finer level from it; the root gets no pass. Each
// level's scratch grid and the level itself go as soon as its rebuild is submitted.
template <class Record, class Pass>
void fill_pits_over_pyramid(sycl::queue& queue, Grid& heights, int children, Record& record, const Pass& pass) {
    LaplacianLevel root(heights, queue);
    std::deque<LaplacianLevelPtr> levels;
    LaplacianLevel* current = &root;
    for (int i = 0; i < children; ++i) {
        levels.push_back(current->create_subsequent_level(record));
        current = levels.back().get();
    }
    while (!levels.empty()) {
        LaplacianLevel& level = *levels.back();
        {
            Grid scratch(level.extent);
            for (int k = 0; k < passes_per_level; ++k) pass(level.values, scratch, level.raised);
            level.reconstruct(record);
        }
        levels.pop_back();
    }
}

}  // namespace color_transport
