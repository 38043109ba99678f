// Shade and SunLightIntegral: the exports, in the shared GPU export frame with 72 bytes per cell.
#include <velun/bridge_copy.hpp>
#include <velun/lighting_gpu.h>

#include "common/export_frame.h"
#include "lighting/lighting_sycl.h"
#include "lighting/sun_light.h"

namespace {

// This unit's copy of the host's bridge. Only Shade stores into it; the integral's texts go
// through whatever the latest Shade call stored.
velun::BridgeCopy unit_bridge;

constexpr std::int64_t bytes_per_cell = 72;

}  // namespace

VELUN_API int Shade(VelunSyclQueue* queue, float* heights, float* diffuse, float* shadow, float* occlusion,
                    float* out_r, float* out_g, float* out_b, const float* tint_r, const float* tint_g,
                    const float* tint_b, const LightingParameters* parameters, const InteropBridge* bridge) {
    if (!parameters) return 3;
    const lighting::Parameters p = *parameters;
    return velun::run_simulation_export(
        queue, bridge, unit_bridge, p.width, p.height, bytes_per_cell,
        [&](sycl::queue& q, const InteropBridge& b) -> int {
            lighting::check_shade(p, heights, diffuse, shadow, occlusion, out_r, out_g, out_b,
                                  !(tint_r && tint_g && tint_b));
            lighting::LightingSYCL lighting(q, heights, diffuse, shadow, occlusion, out_r, out_g, out_b, tint_r,
                                            tint_g, tint_b, p, b);
            lighting.run();
            return lighting.cancelled ? 1 : 0;
        });
}

VELUN_API int SunLightIntegral(VelunSyclQueue* queue, const float* heights, float* output,
                               const LightingParameters* parameters, const InteropBridge* bridge) {
    if (!parameters) return 3;
    const lighting::Parameters p = *parameters;
    return velun::run_simulation_export(
        queue, bridge, unit_bridge, p.width, p.height, bytes_per_cell,
        [&](sycl::queue& q, const InteropBridge&) -> int {
            lighting::check_sun_light(p, heights, output);
            lighting::sun_light_integral(q, heights, output, p);
            return 0;
        },
        velun::memory_report::off);
}
