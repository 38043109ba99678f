// The median filter behind the MedianFilter export: per cell, the mean of the three middle
// values within a disc. GPUs run 32 x 32 work-groups that share a bordered tile of the grid; CPU
// devices read the grid directly, a row segment per work item, with no tile and no barrier.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/median_filter.h>

#include "common/median_select.h"

namespace median_filter {

inline constexpr uint32_t work_group_side = 32;
// Neighbouring cells a CPU work item filters together, so the selection runs across lanes.
inline constexpr uint32_t row_lanes = 16;

// Filters the size x size grid in place, `iterations` times, with the radius capped at 8.
// A radius of 0 or below, no iterations or a size of 0 leave the grid untouched. Any size
// works: the GPU launch is rounded up to whole work-groups and the items past the edge only
// help load the tile. Returns when the grid holds the result; throws what the runtime throws.
template <unsigned Capacity>
void filter(sycl::queue& queue, float* grid, Parameters parameters);

extern template void filter<256u>(sycl::queue&, float*, Parameters);

}  // namespace median_filter
