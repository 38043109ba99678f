/*
 * Exposes two hydrology tools to the host as C-style entry points. Each one checks its pointers
 * and parameter record, reports any non-finite parameter to the host through the bridge, and then
 * runs a Hydrology context inside run_native_export. The result is 0 on success, 1 when the
 * context was cancelled, and 3 when the call is refused. Rivers wraps the host's six output grids
 * as size x size maps before generating rivers; HydrologicalCorrection breaches depressions
 * directly in the heights grid.
 */
#include <optional>
#include <string>

#include <velun/hydrology.h>

#include "common/record_fields.h"
#include "hydrology/hydrology.h"
#include "interop/native_frame.h"

namespace {
// Returned for every refused call and also handed to run_native_export.
constexpr int32_t failed = 3;
}

VELUN_API int32_t Rivers(const HydrologyRiversParameters* params, float* heights, const float* source_weights,
                         float* river_mask, float* river_depth, float* water_surface, float* direction_r,
                         float* direction_g, float* direction_b, InteropBridge bridge) {
    if (!params || !heights || !river_mask || !river_depth || !water_surface || !direction_r || !direction_g ||
        !direction_b)
        return failed;
    // Taken once as the context's record type, so the checks and the run read the same values.
    const hydrology::RiversParameters record = *params;
    // The tool reads and writes size x size cells: a shorter grid would be overrun.
    if (record.size < 1 || record.height < record.size) return failed;

    // A missing figure refuses the call before any work is done; otherwise the figure goes to
    // run_native_export.
    const std::optional<int64_t> figure = velun::memory_figure(record.size, record.height, 13);
    if (!figure) return failed;
    // A non-empty result names the offending field and is reported to the host instead of running.
    const std::string problem = velun::non_finite_field({{"meander", record.meander},
                                                         {"depth", record.depth},
                                                         {"river_density", record.river_density},
                                                         {"variation", record.variation}});
    if (!problem.empty()) {
        velun::report_refusal(bridge, problem);
        return failed;
    }
    return velun::run_native_export(bridge, figure, failed, [&]() -> int32_t {
        hydrology::Hydrology context(bridge);
        // Only size x size cells are read and written; taller host grids keep their extra rows.
        const Resolution r{record.size, record.size};
        context.river_mask = std::make_unique<Map<float>>(r, river_mask);
        context.river_depth = std::make_unique<Map<float>>(r, river_depth);
        context.water_surface = std::make_unique<Map<float>>(r, water_surface);
        context.direction_r = std::make_unique<Map<float>>(r, direction_r);
        context.direction_g = std::make_unique<Map<float>>(r, direction_g);
        context.direction_b = std::make_unique<Map<float>>(r, direction_b);
        context.rivers = record;
        context.generate_rivers(record.size, heights, source_weights);
        return context.cancelled ? 1 : 0;
    });
}

VELUN_API int32_t HydrologicalCorrection(const HydrologyCorrectionParameters* params, float* heights,
                                         InteropBridge bridge) {
    if (!params || !heights) return failed;
    const hydrology::CorrectionParameters record = *params;
    if (record.size < 1) return failed;
    const std::string problem = velun::non_finite_field({{"breach_profile", record.breach_profile}});
    if (!problem.empty()) {
        velun::report_refusal(bridge, problem);
        return failed;
    }

    // No memory figure is given here, unlike Rivers.
    return velun::run_native_export(bridge, std::nullopt, failed, [&]() -> int32_t {
        hydrology::Hydrology context(bridge);
        context.correction = record;
        // The host grid is corrected in place as size x size cells, with heights clamped at zero
        // by the root's final pass.
        context.hydrological_correction(heights, record.size);
        return context.cancelled ? 1 : 0;
    });
}
