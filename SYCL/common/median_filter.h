// The median filter behind the MedianFilter export: per cell, the mean of the three middle
// values within a disc, on 32 x 32 work-groups that share a bordered tile of the grid.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/median_filter.h>

namespace median_filter {

// The disc must fit the sample array: radius 8 holds 213 cells, radius 9 would hold 261.
inline constexpr int32_t max_radius = 8;
inline constexpr uint32_t work_group_side = 32;
// Sample slots past the disc hold this, so they sort after every ordinary height.
inline constexpr float filler = 1e8f;
// Deliberately not exactly one third: a constant grid shrinks by this factor per pass.
inline constexpr float third = 0.333333f;

// Cells (i, j) with i*i + j*j <= r*r + 2 for i, j in -r..r.
constexpr uint32_t disc_cells(int32_t r) {
    uint32_t n = 0;
    for (int32_t i = -r; i <= r; ++i)
        for (int32_t j = -r; j <= r; ++j)
            if (i * i + j * j <= r * r + 2) ++n;
    return n;
}

// Filters the size x size grid in place, `iterations` times, with the radius capped at 8.
// A radius of 0 or below, no iterations or a size of 0 leave the grid untouched. Any size
// works: the launch is rounded up to whole work-groups and the items past the edge only help
// load the tile. Returns when the grid holds the result; throws what the runtime throws.
template <unsigned Capacity>
void filter(sycl::queue& queue, float* grid, Parameters parameters);

extern template void filter<256u>(sycl::queue&, float*, Parameters);

}  // namespace median_filter
