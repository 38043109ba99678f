// The thermal weathering simulation object: the pyramid over the host's grids, the driver that
// relaxes it coarse to fine, and the rounds on one level.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include <velun/interop_bridge.h>
#include <velun/thermal.h>

#include "common/simulation_base.h"
#include "thermal/laplacian_level.h"
#include "thermal/rounds.h"

namespace thermal {

// Throws std::invalid_argument for a record or grids the simulation cannot run on; the
// export turns that into 3 and an "Error: ..." text before any grid is touched.
void check_run(const Parameters& parameters, const float* heights, const float* loose, const float* weathering);

class Thermal : public SimulationBase {
public:
    // Wraps the host grids as write-back buffers and builds the root level, which clears the
    // loose and weathering grids.
    Thermal(sycl::queue& queue, float* heights, float* loose, float* weathering, float* weathering_mask,
            float* removal_mask, const Parameters& parameters, const InteropBridge& bridge);
    Thermal(const Thermal&) = delete;
    Thermal& operator=(const Thermal&) = delete;

    // Builds the coarser levels, relaxes coarse to fine and rebuilds each finer level; after a
    // cancel the remaining levels are still rebuilt down to the root, which is not relaxed.
    void run();

    // Relaxes one level for `rounds` rounds; `index` 0 is the coarsest level. The last argument
    // is not read.
    void simulation(float rounds, LaplacianLevel& level, std::int32_t index, float unused = 0.0f);

private:
    sycl::queue queue_;
    sycl::range<2> range_;
    LaplacianLevel root_;
    Parameters parameters_;
};

}  // namespace thermal
