// The dune simulation object: the host's grids on one level, the iteration loop and the
// closing streamline map.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/dunes.h>
#include <velun/interop_bridge.h>

#include "common/simulation_base.h"
#include "dunes/kernels.h"
#include "dunes/laplacian_level.h"

namespace arrakis {

// Throws std::invalid_argument for a record or grids the simulation cannot run on; the export
// turns that into 3 and an "Error: ..." text before any grid is touched.
void check_run(const Parameters& parameters, const float* heights, const float* sand, const float* streamlines);

// c, 1/c and the avalanche threshold, in single precision as the run uses them.
SlopeUnits slope_units(const Parameters& parameters);

// ceil(duration * 2560) in single precision; 0 for a duration of 0 or less.
int32_t iteration_count(const Parameters& parameters);

class Arrakis : public SimulationBase {
public:
    // Wraps the host grids (in place on a CPU device, else copies written back at the end) and
    // initialises the level.
    Arrakis(sycl::queue& queue, float* heights, float* sand, float* streamlines, const Parameters& parameters,
            const InteropBridge& bridge);
    Arrakis(const Arrakis&) = delete;
    Arrakis& operator=(const Arrakis&) = delete;

    void run();
    void simulation(float iterations, LaplacianLevel& level);

private:
    sycl::queue queue_;
    sycl::range<2> range_;
    LaplacianLevel root_;
    Parameters parameters_;
};

}  // namespace arrakis
