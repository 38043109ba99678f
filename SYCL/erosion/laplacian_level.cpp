/*
 * Builds the levels of the height pyramid and carries eroded results back down it. The root
 * constructor wraps buffers it is handed and makes new work grids of the same range. The coarser
 * constructor halves its finer level's heights and spawn mask, then stores in finer->detail what
 * that halving lost. After a coarser level has been eroded, reconstruct_previous_level writes
 * finer's heights, deposition and erosion from this level's grids plus the detail stored at
 * construction.
 */
#include "erosion/laplacian_level.h"

#include "common/resampling.h"
#include "erosion/stages.h"

namespace parallel_erosion {

// range is taken from heights alone, so flow_map, deposition, erosion and spawn_mask are expected
// to share its size.
LaplacianLevel::LaplacianLevel(sycl::buffer<float, 2> heights_, sycl::buffer<float, 2> flow_map_,
                               sycl::buffer<float, 2> deposition_, sycl::buffer<float, 2> erosion_,
                               sycl::buffer<float, 2> spawn_mask_, sycl::queue& queue_)
    : queue(&queue_),
      range(heights_.get_range()),
      finer(nullptr),
      heights(heights_),
      flow_map(flow_map_),
      visits(range),
      shape_delta(range),
      deposition(deposition_),
      erosion(erosion_),
      detail(range),
      change_sums(range),
      pending(range),
      change_weights(range),
      spawn_mask(spawn_mask_) {
    // Zeroes the wrapped flow_map, deposition and erosion, so whatever the caller's grids held
    // before is overwritten.
    init();
}

// Each side is halved by a right shift, so an odd side drops its remainder: a 5 x 7 finer level
// gives 2 x 3.
LaplacianLevel::LaplacianLevel(sycl::queue& queue_, LaplacianLevel* finer_)
    : queue(&queue_),
      range(finer_->range[0] >> 1, finer_->range[1] >> 1),
      finer(finer_),
      heights(resampling::downsample_magic(finer_->heights, queue_)),
      flow_map(range),
      visits(range),
      shape_delta(range),
      deposition(range),
      erosion(range),
      detail(range),
      change_sums(range),
      pending(range),
      change_weights(range),
      spawn_mask(resampling::downsample_magic(finer_->spawn_mask, queue_)) {
    init();
    // Runs after init and after heights is built, because it needs both finer's heights and this
    // level's halved copy to fill finer->detail.
    stages::detail(*queue, finer->heights, heights, finer->detail);
}

void LaplacianLevel::init() {
    stages::zero_work_grids(*queue, flow_map, erosion, deposition, visits, shape_delta, change_sums, pending,
                            change_weights);
}

void LaplacianLevel::reconstruct_previous_level(const Parameters& params, int depth) {
    (void)depth;
    // Uses this level's column count: with extent 1000, height_scale 2 and 512 columns, the scale
    // is 1000 / 1024 ≈ 0.977.
    const float cell_scale =
        params.extent / (static_cast<float>(static_cast<int32_t>(range[1])) * params.height_scale);
    stages::reconstruct(*queue, heights, deposition, erosion, finer->detail, finer->heights, finer->deposition,
                        finer->erosion, cell_scale);
}

}  // namespace parallel_erosion
