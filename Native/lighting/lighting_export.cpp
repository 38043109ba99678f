/*
 * Provides the two C entry points the host calls for shading and for the sun-light integral. Each
 * one copies the parameter record, fills the bridge's defaults and checks the record against the
 * grids. A failed check reports its text through the bridge. Otherwise the work runs inside
 * `velun::run_native_export`, and any `std::exception` it throws is reported the same way.
 * `ShadeIspc` returns 0 on success and 3 on a refusal, while `SunLightIntegralIspc` returns
 * nothing.
 */
#include <velun/native_lighting.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/lighting_record.h"
#include "interop/native_frame.h"
#include "lighting/lighting.h"

namespace {

using ispc_lighting::Parameters;

// 2^29 floats take 2^31 bytes.
constexpr int64_t max_cells = int64_t(1) << 29;  // the kernels address cells with 32-bit byte offsets

// What a run with this record needs of the grids; an empty text when it can run.
std::string shade_problem(const Parameters& p, const float* heights, const float* diffuse, const float* shadow,
                          const float* ao, const float* out_r, const float* out_g, const float* out_b,
                          bool scalar_tint) {
    // Checks run in order and the first failure's text is returned, so a null grid is reported
    // before any size problem.
    if (!heights || !out_r || !out_g || !out_b) return "a null heights or output grid";
    const bool direct = p.direct != 0, shadows = direct && p.shadows != 0, ao_used = p.sky != 0 && p.ao != 0;
    const bool ao_runs = ao_used && p.keep_ao == 0;
    if (direct && !diffuse) return "a null diffuse grid with direct light";
    if (shadows && !shadow) return "a null shadow grid with shadows";
    if (ao_used && !ao) return "a null occlusion grid with ambient occlusion";
    if (int64_t(p.width) * p.height > max_cells) return "more than 2^29 cells";
    // Positions are 16.16 in int32_t, so (width - 1) << 16 must fit. The sweeps also index rows
    // with the width, which needs a square grid.
    if ((shadows || ao_runs) && (p.width != p.height || p.width >= 32768))
        return "the sweeps need a square grid narrower than 32768 cells";
    // The same refusals, with the same texts, as the device lighting.
    std::string problem = velun::shade_record_problem(p, scalar_tint);
    if (!problem.empty()) return problem;
    // Sweep items are (sun ray, line) pairs counted in int32_t. For width 4096, that allows fewer
    // than 524288 sun rays.
    if (shadows && int64_t(p.width) * ispc_lighting::sun_ray_count_for(p.sun_ray_mode) >= (int64_t(1) << 31))
        return "too many sun rays for the grid width";
    return {};
}

}  // namespace

VELUN_API int ShadeIspc(const LightingParameters* params, float* heights, float* diffuse, float* shadow, float* ao,
                        float* out_r, float* out_g, float* out_b, const float* tint_r, const float* tint_g,
                        const float* tint_b, const InteropBridge* bridge) {
    // Without a bridge there is nowhere to report a text, so these return 3 silently.
    if (params == nullptr || bridge == nullptr) return 3;
    const Parameters local = *params;
    const InteropBridge host = velun::with_defaults(*bridge);
    if (local.width < 1 || local.height < 1) return 3;
    const std::string problem = shade_problem(local, heights, diffuse, shadow, ao, out_r, out_g, out_b,
                                              !(tint_r && tint_g && tint_b));
    if (!problem.empty()) {
        velun::report_refusal(host, problem);
        return 3;
    }
    // Sizes are at least 1 here, so the figure exists.
    return velun::run_native_export(host, velun::memory_figure(local.width, local.height, 72), 3, [&]() -> int {
        try {
            ispc_lighting::Lighting lighting(local, heights, diffuse, shadow, ao, out_r, out_g, out_b, tint_r, tint_g,
                                             tint_b, host);
            lighting.run();
            return 0;
        } catch (const std::exception& e) {
            velun::report_refusal(host, e.what());
            return 3;
        }
    });
}

VELUN_API void SunLightIntegralIspc(const LightingParameters* params, const float* heights, float* out,
                                    const InteropBridge* bridge) {
    if (params == nullptr || bridge == nullptr) return;
    const Parameters p = *params;
    const InteropBridge host = velun::with_defaults(*bridge);
    std::string problem;
    // Integral checks run in this order, and only the first failing text is reported.
    if (!heights || !out) problem = "a null heights or output grid";
    else if (p.width != p.height || p.width < 2 || p.width >= 32768) problem = "the integral needs a square grid of 2 to 32767 cells a side";
    else if (velun::sun_day_span(p) < 1) problem = "fewer than one day";
    else problem = velun::sun_integral_record_problem(p);
    if (!problem.empty()) return velun::report_refusal(host, problem);
    velun::run_native_export(host, velun::memory_figure(p.width, p.height, 72), 0, [&] {
        try {
            ispc_lighting::Lighting::SunLightIntegral(p, heights, out);
        } catch (const std::exception& e) {
            velun::report_refusal(host, e.what());
        }
        // This returns 0 even after an exception, because the refusal has already been reported.
        return 0;
    });
}
