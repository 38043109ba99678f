// ColorTransportSimulation: the export, in the shared GPU export frame with 64 bytes per cell.
#include <velun/bridge_copy.hpp>
#include <velun/color_transport.h>

#include "color_transport/color_transport.h"
#include "common/export_frame.h"

namespace {

// This unit's copy of the host's bridge: its error texts and memory_released go here.
velun::BridgeCopy unit_bridge;

constexpr std::int64_t bytes_per_cell = 64;

}  // namespace

VELUN_API int ColorTransportSimulation(VelunSyclQueue* queue, float* heights, float* color1, float* color2,
                                       float* color3, float* density, float* path_length_scale,
                                       const ColorTransportParameters* parameters, const InteropBridge* bridge) {
    if (!parameters) return 3;
    const color_transport::Parameters p = *parameters;
    return velun::run_simulation_export(
        queue, bridge, unit_bridge, p.width, p.height, bytes_per_cell,
        [&](sycl::queue& q, const InteropBridge& b) -> int {
            color_transport::check_run(p, heights, color1, color2, color3);
            color_transport::ColorTransport simulation(q, p, heights, color1, color2, color3, density,
                                                       path_length_scale, b);
            simulation.process();
            return simulation.cancelled ? 1 : 0;
        });
}
