// ParallelErosionSimulation: the export, in the shared GPU export frame with 80 bytes per cell.
#include <stdexcept>

#include <velun/bridge_copy.hpp>
#include <velun/erosion.h>

#include "common/export_frame.h"
#include "erosion/parallel_erosion.h"

namespace {

// This unit's copy of the host's bridge: its error texts and memory_released go here.
velun::BridgeCopy unit_bridge;

constexpr int64_t bytes_per_cell = 80;

}  // namespace

VELUN_API int ParallelErosionSimulation(VelunSyclQueue* queue, float* g1, float* g2, float* g3, float* g4,
                                        float* g5, float* g6, const ParallelErosionParameters* params,
                                        const InteropBridge* bridge) {
    if (!params) return 3;
    const parallel_erosion::Parameters p = *params;
    return velun::run_simulation_export(
        queue, bridge, unit_bridge, p.width, p.height, bytes_per_cell,
        [&](sycl::queue& q, const InteropBridge& b) -> int {
            // Kernels write every cell of these grids: a missing one would be written out of bounds.
            if (!g1 || !g3 || !g4 || !g6) {
                throw std::invalid_argument("erosion needs the heights, flow map, deposition and erosion grids");
            }
            parallel_erosion::ParallelErosion::check_parameters(p);
            parallel_erosion::ParallelErosion simulation(q, p, g1, g2, g3, g4, g5, g6, b);
            simulation.erode();
            return simulation.cancelled ? 1 : 0;
        });
}
