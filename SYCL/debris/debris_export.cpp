// DebrisSimulation: no test allocation and no memory report; errors and late device errors
// still reach the host as texts and result codes.
#include <velun/bridge_copy.hpp>
#include <velun/debris.h>

#include "common/export_frame.h"
#include "debris/debris.h"

namespace {

// This unit's copy of the host's bridge: its error texts go here.
velun::BridgeCopy unit_bridge;

}  // namespace

VELUN_API int DebrisSimulation(VelunSyclQueue* queue, float* heights, float* pieces, float* mask, float* trail,
                               const DebrisParameters* parameters, const InteropBridge* bridge) {
    if (!parameters) return 3;
    const debris::Parameters p = *parameters;
    return velun::run_unprobed_export(queue, bridge, unit_bridge, [&](sycl::queue& q, const InteropBridge& b) -> int {
        debris::check_run(p, heights, pieces, mask, trail);
        {
            debris::Debris simulation(&q, heights, pieces, mask, trail, p, b);
            simulation.run();
        }
        return 0;
    });
}
