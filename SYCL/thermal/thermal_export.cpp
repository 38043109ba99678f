// ThermalSimulation: the export, in the shared GPU export frame with 68 bytes per cell.
#include <velun/bridge_copy.hpp>
#include <velun/thermal.h>

#include "common/export_frame.h"
#include "thermal/thermal_simulation.h"

namespace {

// This unit's copy of the host's bridge: its error texts and memory_released go here.
velun::BridgeCopy unit_bridge;

constexpr std::int64_t bytes_per_cell = 68;

}  // namespace

VELUN_API int ThermalSimulation(VelunSyclQueue* queue, float* heights, float* loose, float* weathering,
                                float* weathering_mask, float* removal_mask, const ThermalParameters* parameters,
                                const InteropBridge* bridge) {
    if (!parameters) return 3;
    const thermal::Parameters p = *parameters;
    return velun::run_simulation_export(
        queue, bridge, unit_bridge, p.width, p.height, bytes_per_cell,
        [&](sycl::queue& q, const InteropBridge& b) -> int {
            thermal::check_run(p, heights, loose, weathering);
            thermal::Thermal simulation(q, heights, loose, weathering, weathering_mask, removal_mask, p, b);
            simulation.run();
            return simulation.cancelled ? 1 : 0;
        });
}
