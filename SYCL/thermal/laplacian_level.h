// One level of the thermal height pyramid: the root over the host's grids, every coarser level
// half the rows and columns, each finer level keeping the detail its coarser level lost.
#pragma once

#include <sycl/sycl.hpp>

#include <memory>

#include <velun/thermal.h>

#include "thermal/kernels.h"

namespace thermal {

// A mask is in use when its flag is set and the host supplied a grid: an absent mask is one cell.
inline bool mask_in_use(std::uint8_t flag, const Grid& mask) { return flag != 0 && mask.get_range().size() != 1; }

class LaplacianLevel {
public:
    // Root: the buffers over host grids 1 to 5. Clears loose and weathering on the device.
    LaplacianLevel(Grid&& heights, Grid&& loose, Grid&& weathering, Grid&& weathering_mask, Grid&& removal_mask,
                   sycl::queue& queue);
    // Coarser level over already downsampled heights and masks.
    LaplacianLevel(const Grid& heights, const Grid& weathering_mask, const Grid& removal_mask, sycl::queue& queue,
                   LaplacianLevel* finer);
    LaplacianLevel(const LaplacianLevel&) = delete;
    LaplacianLevel& operator=(const LaplacianLevel&) = delete;
    // Members go in reverse order, heights last; host-backed grids write back as they go.
    ~LaplacianLevel() = default;

    // The next coarser level, linked to this one; writes this level's detail.
    std::unique_ptr<LaplacianLevel> create_subsequent_level(Parameters& parameters);
    // Rebuilds the finer level's heights, loose and weathering from this level and its detail.
    void reconstruct_previous_level(const Parameters& parameters);

    bool is_root() const { return finer == nullptr; }

    sycl::queue* queue;
    sycl::range<2> range;
    LaplacianLevel* finer;
    Grid heights;
    Grid loose;
    Grid weathering;
    Grid next_heights;
    Grid next_loose;
    Grid outflow;
    Grid detail;
    Grid weathering_mask;
    Grid removal_mask;
};

}  // namespace thermal
