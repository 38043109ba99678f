// FlowSimulation: the export, in the shared GPU export frame with 28 bytes per cell.
#include <velun/bridge_copy.hpp>
#include <velun/flow.h>

#include "common/export_frame.h"
#include "flow/flow.h"

namespace {

// This unit's copy of the host's bridge: its error texts and memory_released go here.
velun::BridgeCopy unit_bridge;

constexpr std::int64_t bytes_per_cell = 28;

}  // namespace

VELUN_API int FlowSimulation(VelunSyclQueue* queue, float* heights, float* flow_map, float* seed_mask,
                             const FlowParameters* parameters, const InteropBridge* bridge) {
    if (!parameters) return 3;
    const flow::Parameters p = *parameters;
    return velun::run_simulation_export(queue, bridge, unit_bridge, p.width, p.height, bytes_per_cell,
                                        [&](sycl::queue& q, const InteropBridge& b) -> int {
                                            flow::check_run(p, heights, flow_map);
                                            flow::Flow simulation(q, p, heights, flow_map, seed_mask, b);
                                            simulation.process();
                                            return simulation.cancelled ? 1 : 0;
                                        });
}
