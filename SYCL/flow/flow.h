// The flow simulation object: the host's grids as buffers, the device-only working grids, and
// the run (pit filling, seeding, batches of traces, folds into the flow map).
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include <velun/flow.h>
#include <velun/interop_bridge.h>

#include "color_transport/laplacian_level.h"
#include "common/simulation_base.h"

namespace flow {

using Grid = sycl::buffer<float, 2>;
using Points = sycl::buffer<sycl::float2, 1>;
// The pyramid level is the colour transport's: the same grids, rebuild and deleter.
using LaplacianLevel = color_transport::LaplacianLevel;

// Throws std::invalid_argument for grids the simulation cannot run on; the export turns that
// into 3 and an "Error: ..." text before any grid is touched.
void check_run(const Parameters& parameters, const float* heights, const float* flow_map);

// The full trace length: width * path_length + 2 as one fused multiply-add, with a NaN or
// negative path_length taken as 0 and the result kept inside the unsigned 32-bit range.
float full_steps(const Parameters& parameters);

class Flow : public SimulationBase {
public:
    // Reports progress 0. `seed_mask` may be null (a one-cell buffer: no mask).
    Flow(sycl::queue& queue, const Parameters& parameters, float* heights, float* flow_map, float* seed_mask,
         const InteropBridge& bridge);
    Flow(const Flow&) = delete;
    Flow& operator=(const Flow&) = delete;
    // Buffers go in reverse order; the flow map is written back as it goes.
    ~Flow() = default;

    void process();

    // One work item per seed point points[start + i]; each step adds 1 to `counts` at its cell.
    void flow(Points& points, std::uint32_t start, std::uint32_t count, std::uint32_t steps, Grid& heights,
              Grid& counts, Points& directions);
    // One pit-filling pass with marks.
    void fill_pits(Grid& heights, Grid& scratch, Grid& fill_mask);
    // Fills the pits of working_heights over the width's pyramid, coarsest level first.
    void fill_pits_multilevel();

    sycl::queue queue_;
    sycl::range<2> range;
    Parameters params;
    Grid heights;
    Grid working_heights;
    Grid flow_map;
    Grid visit_counts;
    Grid seed_mask;

private:
    void copy_heights();
    void clear_maps();
    void fold(float factor, float height_step);
};

}  // namespace flow
