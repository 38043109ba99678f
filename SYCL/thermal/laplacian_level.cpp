/*
 * Builds and unwinds the pyramid levels. The root constructor takes over the host-backed buffers.
 * The coarser constructor shares already downsampled heights and masks and allocates its own
 * loose, weathering and scratch grids. create_subsequent_level is called on the current coarsest
 * level. reconstruct_previous_level is later called on the level that call returned, folding its
 * state back into the finer level before the coarse level goes.
 */
#include "thermal/laplacian_level.h"

#include <cstdint>
#include <utility>

#include "common/resampling.h"

namespace thermal {

LaplacianLevel::LaplacianLevel(Grid&& heights_, Grid&& loose_, Grid&& weathering_, Grid&& weathering_mask_,
                               Grid&& removal_mask_, sycl::queue& queue_)
    : queue(&queue_),
      range(heights_.get_range()),
      finer(nullptr),
      heights(std::move(heights_)),
      loose(std::move(loose_)),
      weathering(std::move(weathering_)),
      next_heights(range),
      next_loose(range),
      outflow(range),
      detail(range),
      weathering_mask(std::move(weathering_mask_)),
      removal_mask(std::move(removal_mask_)) {
    // Whatever the host put in loose and weathering is dropped; every run starts both at 0.
    submit_clear(*queue, loose, weathering);
}

LaplacianLevel::LaplacianLevel(const Grid& heights_, const Grid& weathering_mask_, const Grid& removal_mask_,
                               sycl::queue& queue_, LaplacianLevel* finer_)
    : queue(&queue_),
      range(heights_.get_range()),
      finer(finer_),
      heights(heights_),
      loose(range),
      weathering(range),
      next_heights(range),
      next_loose(range),
      outflow(range),
      detail(range),
      weathering_mask(weathering_mask_),
      removal_mask(removal_mask_) {
    submit_clear(*queue, loose, weathering);
}

std::unique_ptr<LaplacianLevel> LaplacianLevel::create_subsequent_level(Parameters& parameters) {
    Grid coarse = resampling::downsample_magic(heights, *queue);
    // With the flag off, the finer mask is shared as it stands instead of being resampled.
    Grid coarse_weathering_mask =
        parameters.use_weathering_mask != 0 ? resampling::downsample_magic(weathering_mask, *queue) : weathering_mask;
    Grid coarse_removal_mask =
        parameters.use_removal_mask != 0 ? resampling::downsample_magic(removal_mask, *queue) : removal_mask;
    // The detail is taken before this level's rounds change its heights, so it holds exactly what
    // the downsample lost.
    submit_detail(*queue, heights, coarse, detail);
    return std::make_unique<LaplacianLevel>(coarse, coarse_weathering_mask, coarse_removal_mask, *queue, this);
}

void LaplacianLevel::reconstruct_previous_level(const Parameters& parameters) {
    LaplacianLevel& f = *finer;
    // This uses the coarser level's own column count: extent 1000, 250 columns and height scale 2
    // give a cell scale of 2.
    const float cell_scale = parameters.extent / (float(std::int32_t(range[1])) * parameters.height_scale);
    const bool use_mask = mask_in_use(parameters.use_removal_mask, f.removal_mask);
    const ReconstructionGrids grids{f.heights, heights,   f.loose,         loose,       f.weathering,
                                    weathering, f.detail, f.removal_mask, removal_mask};
    submit_reconstruction(*queue, grids, cell_scale, use_mask, parameters.removal);
}

}  // namespace thermal
