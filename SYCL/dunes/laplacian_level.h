// The dune run's one level, at the full resolution of the host's grids.
#pragma once

#include <sycl/sycl.hpp>

#include "common/usm_ptr.h"

namespace arrakis {

using Grid = velun::usm_ptr<float, 2>;

class LaplacianLevel {
public:
    // Root: takes over the host-backed grids, makes bedrock and sand_change, and initialises
    // them (the input heights are ground without sand).
    LaplacianLevel(Grid&& heights, Grid&& sand, Grid&& streamlines, sycl::queue& queue);
    LaplacianLevel(const LaplacianLevel&) = delete;
    LaplacianLevel& operator=(const LaplacianLevel&) = delete;
    // Host-backed grids write back as their last handle goes.
    ~LaplacianLevel() = default;

    sycl::queue* queue;
    sycl::range<2> range;
    LaplacianLevel* finer = nullptr;
    Grid heights;
    Grid sand;
    Grid bedrock;
    Grid streamlines;
    Grid sand_change;
};

}  // namespace arrakis
