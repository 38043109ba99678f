/*
 * Builds the root level from the moved-in host grids plus newly allocated bedrock and sand_change
 * of the same range, then queues the kernel that fills them.
 */
#include "dunes/laplacian_level.h"

#include <utility>

#include "dunes/kernels.h"

namespace arrakis {

LaplacianLevel::LaplacianLevel(Grid&& heights_grid, Grid&& sand_grid, Grid&& streamlines_grid, sycl::queue& q)
    : queue(&q),
      range(heights_grid.range()),
      heights(std::move(heights_grid)),
      sand(std::move(sand_grid)),
      bedrock(range, q),
      streamlines(std::move(streamlines_grid)),
      sand_change(range, q) {
    submit_initialise(q, range, heights.get(), sand.get(), bedrock.get(), streamlines.get(), sand_change.get());
}

}  // namespace arrakis
