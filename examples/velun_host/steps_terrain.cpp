// The terrain steps: particle erosion on either library, thermal weathering, hydrology and the
// median filter.
#include <cstring>

#include <velun/erosion.h>
#include <velun/hydrology.h>
#include <velun/median_filter.h>
#include <velun/thermal.h>

#include "library.h"
#include "steps.h"

namespace velun_host {
namespace {

// Builds the one parameter record that both the CPU and the device erosion use, so both run from
// the same options; the shaping, slope and carry fields are fixed here rather than taken from the
// options.
ParallelErosionParameters erosion_parameters(const Options& o, const Grid& heights) {
    auto p = sized_record<ParallelErosionParameters>(heights);
    p.extent = o.extent;
    p.height_scale = o.height_scale;
    p.feature_size = o.feature_size;
    // Each unit of rounds counts as 64: rounds of 2 give a factor of 128.
    p.rounds_factor = 64.0f * o.rounds;
    p.seed = int32_t(o.seed);
    p.erosion_strength = o.erosion_strength;
    p.shape_amount = 0.5f;
    p.shape_weight = 0.5f;
    p.shape_scale = 1.0f;
    p.steep_factor = 0.5f;
    p.steep_angle = 45.0f;
    p.low_slope_deposit = 0.5f;
    p.low_slope_angle = 5.0f;
    p.band_deposit = 0.25f;
    p.band_angle = 20.0f;
    p.carry_blend = 0.5f;
    return p;
}

// Moves each grid into the result, leaving the caller's flow, deposition, activity and erosion
// grids moved-from; with a null activity that output is skipped, so outputs run height, flow,
// deposition, then activity if any, then erosion.
void add_erosion_outputs(StepResult& result, const Grid& heights, Grid& flow, Grid& deposition, Grid* activity,
                         Grid& erosion) {
    result.outputs.push_back(height_output(heights));
    result.outputs.push_back({"flow", std::move(flow), true, false});
    result.outputs.push_back({"deposition", std::move(deposition), false, false});
    if (activity) result.outputs.push_back({"activity", std::move(*activity), true, false});
    result.outputs.push_back({"erosion", std::move(erosion), false, false});
}

}  // namespace

// Runs the CPU erosion, which reports a bool rather than a status code and takes the bridge itself
// rather than its address; the heights are passed by pointer and returned as the height output.
StepResult run_cpu_erosion(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* erode = library_of(step, context).require<decltype(ParallelErosion_Erode)>(step.export_name);
    const ParallelErosionParameters p = erosion_parameters(context.options, heights);
    const int w = heights.width, h = heights.height;
    Grid flow(w, h), deposition(w, h), activity(w, h), erosion(w, h);
    const bool finished = erode(&p, heights.data(), nullptr, flow.data(), deposition.data(), activity.data(),
                                erosion.data(), context.bridge);
    // When the export finishes, the default-constructed result is kept as it stands.
    StepResult result;
    if (!finished) {
        // The export answers false both when cancelled and when it failed; only a Ctrl-C
        // makes it a cancellation.
        if (!context.bridge.is_cancelled())
            return failed_result(std::string(step.export_name) + " returned false: the erosion failed");
        result = cancelled_result(step.export_name);
    }
    // Reached on success and on a cancellation alike, so a cancelled run still returns its partial
    // grids.
    add_erosion_outputs(result, heights, flow, deposition, &activity, erosion);
    return result;
}

// Runs the device erosion with the same parameters; unlike the CPU path it reports a status code
// and yields no activity output.
StepResult run_gpu_erosion(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* simulate = library_of(step, context).require<decltype(ParallelErosionSimulation)>(step.export_name);
    const ParallelErosionParameters p = erosion_parameters(context.options, heights);
    const int w = heights.width, h = heights.height;
    // The device erosion neither reads a spawn mask nor writes an activity grid.
    Grid flow(w, h), deposition(w, h), erosion(w, h);
    const int code = simulate(context.queue, heights.data(), nullptr, flow.data(), deposition.data(), nullptr,
                              erosion.data(), &p, &context.bridge);
    StepResult result = from_code(code, step.export_name);
    // A failed code returns before any grid is attached.
    if (result.status == StepStatus::failed) return result;
    add_erosion_outputs(result, heights, flow, deposition, nullptr, erosion);
    return result;
}

// Runs thermal weathering with a fixed weathering rate, focus and removal and the rest from the
// options, returning the heights with the loose and weathering grids.
StepResult run_thermal(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* simulate = library_of(step, context).require<decltype(ThermalSimulation)>(step.export_name);
    const Options& o = context.options;
    auto p = sized_record<ThermalParameters>(heights);
    p.duration = o.duration;
    p.weathering_rate = 0.5f;
    p.weathering_focus = 0.25f;
    p.talus_angle = o.talus_angle;
    p.feature_size = o.feature_size;
    p.extent = o.extent;
    p.height_scale = o.height_scale;
    p.removal = 0.05f;
    const int w = heights.width, h = heights.height;
    Grid loose(w, h), weathering(w, h);
    const int code =
        simulate(context.queue, heights.data(), loose.data(), weathering.data(), nullptr, nullptr, &p, &context.bridge);
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    result.outputs.push_back(height_output(heights));
    result.outputs.push_back({"loose", std::move(loose), false, false});
    result.outputs.push_back({"weathering", std::move(weathering), false, false});
    return result;
}

// Corrects the heights in place through the export and returns them as the only output; only the
// width is passed as size.
StepResult run_correction(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* correct = library_of(step, context).require<decltype(HydrologicalCorrection)>(step.export_name);
    HydrologyCorrectionParameters p;
    // Zeroing first leaves every field not set below at zero, since this record is not built by
    // sized_record.
    std::memset(&p, 0, sizeof p);
    p.size = heights.width;
    p.breach_profile = context.options.breach;
    const int code = correct(&p, heights.data(), context.bridge);
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    result.outputs.push_back(height_output(heights));
    return result;
}

// Runs the river export with its width and height, fixed meander, density and variation, and the
// options' seed, depth and source count; it writes six grids besides the heights.
StepResult run_rivers(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* rivers = library_of(step, context).require<decltype(Rivers)>(step.export_name);
    const Options& o = context.options;
    HydrologyRiversParameters p;
    std::memset(&p, 0, sizeof p);
    p.size = heights.width;
    p.height = heights.height;
    p.seed = int32_t(o.seed);
    p.meander = 0.2f;
    p.depth = o.river_depth;
    p.source_count = o.river_sources;
    p.river_density = 0.5f;
    p.variation = 0.0f;
    p.use_water_surface = 1;
    p.extra_levels = 0;
    const int n = heights.width;
    // All six output grids are n by n from the width alone.
    Grid mask(n, n), depth(n, n), surface(n, n), dir_r(n, n), dir_g(n, n), dir_b(n, n);
    const int code = rivers(&p, heights.data(), nullptr, mask.data(), depth.data(), surface.data(), dir_r.data(),
                            dir_g.data(), dir_b.data(), context.bridge);
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    result.outputs.push_back(height_output(heights));
    result.outputs.push_back({"river_mask", std::move(mask), true, false});
    result.outputs.push_back({"river_depth", std::move(depth), false, false});
    result.outputs.push_back({"water_surface", std::move(surface), true, true});
    result.outputs.push_back({"direction_r", std::move(dir_r), true, false});
    result.outputs.push_back({"direction_g", std::move(dir_g), true, false});
    result.outputs.push_back({"direction_b", std::move(dir_b), true, false});
    return result;
}

// Runs the median filter on the heights in place on the queue, with radius and iteration count
// from the options.
StepResult run_median(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* filter = library_of(step, context).require<decltype(MedianFilter)>(step.export_name);
    MedianFilterParameters p;
    std::memset(&p, 0, sizeof p);
    p.size = uint32_t(heights.width);
    p.radius = context.options.median_radius;
    p.iterations = uint32_t(context.options.median_iterations);
    // The filter reports no progress: show its start and end on the bar.
    context.bridge.progress(0.0);
    const int code = filter(context.queue, heights.data(), &p);
    // Reported before the code is checked, so the bar reaches its end even when the filter fails.
    context.bridge.progress(100.0);
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    result.outputs.push_back(height_output(heights));
    return result;
}

}  // namespace velun_host
