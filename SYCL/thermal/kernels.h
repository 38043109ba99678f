// The thermal kernels, one submit function each. Every kernel is a plain parallel-for over the
// level's range (index 0 the row, index 1 the column), writes only its own cell and is ordered
// on the queue by the grids it declares.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "thermal/cell_math.h"

namespace thermal {

using Grid = sycl::buffer<float, 2>;

// Kernel 1: slope into `slope`, weathering of `loose` and `weathering`.
void submit_weathering(sycl::queue& queue, Grid& heights, Grid& loose, Grid& weathering, Grid& weathering_mask,
                       Grid& slope, const WeatheringValues& values);

// Kernel 4: scaled gradient into `direction_x` / `direction_y`, weathering at the directed rate.
void submit_directed_weathering(sycl::queue& queue, Grid& heights, Grid& loose, Grid& weathering,
                                Grid& weathering_mask, Grid& direction_x, Grid& direction_y,
                                const WeatheringValues& values);

// Kernel 2: each cell's drop sum into `outflow`, minus its departing material into `next_loose`.
void submit_outflow(sycl::queue& queue, Grid& heights, Grid& loose, Grid& slope, Grid& outflow, Grid& next_loose,
                    float talus_threshold);

// Kernel 3: arrivals from higher neighbours; new heights and loose thickness.
void submit_gather(sycl::queue& queue, Grid& loose, Grid& slope, Grid& heights, Grid& removal_mask, Grid& outflow,
                   Grid& next_loose, Grid& next_heights, float talus_threshold, float removal, bool use_removal_mask,
                   bool directed);

// Kernel 5: like kernel 2 without the slope test, each drop biased by the cell's direction.
void submit_directed_outflow(sycl::queue& queue, Grid& heights, Grid& loose, Grid& direction_x, Grid& direction_y,
                             Grid& outflow, Grid& next_loose);

// Kernel 6: like kernel 3 without the slope test, drops taken from the sender's side.
void submit_directed_gather(sycl::queue& queue, Grid& loose, Grid& heights, Grid& outflow, Grid& direction_x,
                            Grid& direction_y, Grid& removal_mask, Grid& next_loose, Grid& next_heights,
                            float removal, bool use_removal_mask, bool directed);

// Sets `loose` and `weathering` to 0.
void submit_clear(sycl::queue& queue, Grid& loose, Grid& weathering);

// detail = fine heights - upsample(coarse heights).
void submit_detail(sycl::queue& queue, Grid& heights, Grid& coarse_heights, Grid& detail);

// What the reconstruction of a finer level reads and writes.
struct ReconstructionGrids {
    Grid& fine_heights;
    Grid& coarse_heights;
    Grid& fine_loose;
    Grid& coarse_loose;
    Grid& fine_weathering;
    Grid& coarse_weathering;
    Grid& fine_detail;
    Grid& fine_removal_mask;
    Grid& coarse_removal_mask;
};

// Rebuilds the finer level's heights, loose and weathering from the coarse level and the detail.
void submit_reconstruction(sycl::queue& queue, const ReconstructionGrids& grids, float cell_scale,
                           bool use_removal_mask, float removal);

// Device copy of a whole grid.
void submit_copy(sycl::queue& queue, Grid& source, Grid& destination);

}  // namespace thermal
