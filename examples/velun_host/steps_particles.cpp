// The particle simulations of the GPU library that read the terrain rather than carve it:
// flow, colour transport, rock debris and dunes.
#include <algorithm>
#include <array>
#include <cstring>

#include <velun/color_transport.h>
#include <velun/debris.h>
#include <velun/dunes.h>
#include <velun/flow.h>

#include "library.h"
#include "png_io.h"
#include "steps.h"

namespace velun_host {
namespace {

// Meadow, grass, earth, rock and snow from the lowest height to the highest.
std::array<float, 3> ramp_colour(float t) {
    // Each row is a position on the 0..1 ramp followed by red, green and blue; positions must rise
    // from row to row, since the search below walks them in order.
    static const float stops[5][4] = {{0.00f, 0.18f, 0.32f, 0.14f},
                                      {0.35f, 0.42f, 0.52f, 0.22f},
                                      {0.60f, 0.52f, 0.42f, 0.30f},
                                      {0.80f, 0.58f, 0.57f, 0.55f},
                                      {1.00f, 0.95f, 0.95f, 0.97f}};
    t = std::clamp(t, 0.0f, 1.0f);
    // The search stops at segment 3 at most, so any t above 0.80 falls in the last pair. Example:
    // t = 0.7 passes 0.35 and 0.60 but not 0.80, leaving i = 2, the pair at 0.60 and 0.80.
    int i = 0;
    while (i < 3 && t > stops[i + 1][0])
        ++i;
    // Fraction through the segment: for t = 0.7, f = (0.7 - 0.60) / (0.80 - 0.60) = 0.5, so red
    // becomes 0.52 + (0.58 - 0.52) * 0.5 = 0.55.
    const float f = (t - stops[i][0]) / (stops[i + 1][0] - stops[i][0]);
    std::array<float, 3> c{};
    for (int k = 0; k < 3; ++k)
        c[size_t(k)] = stops[i][k + 1] + (stops[i + 1][k + 1] - stops[i][k + 1]) * f;
    return c;
}

}  // namespace

// Fills the flow parameters from the options on a record sized to the heights, runs the named
// export into a fresh flow grid and returns that grid; the heights are not added as an output.
StepResult run_flow(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* simulate = library_of(step, context).require<decltype(FlowSimulation)>(step.export_name);
    const Options& o = context.options;
    auto p = sized_record<FlowParameters>(heights);
    p.path_length = o.path_length;
    p.height_change = o.height_change;
    p.seed = o.seed;
    Grid flow(heights.width, heights.height);
    const int code = simulate(context.queue, heights.data(), flow.data(), nullptr, &p, &context.bridge);
    StepResult result = from_code(code, step.export_name);
    // A failing code returns at once, so no output grid is attached to a failed result.
    if (result.status == StepStatus::failed) return result;
    result.outputs.push_back({"flow", std::move(flow), true, false});
    return result;
}

// Seeds red, green and blue grids from the height ramp, then lets the export carry those colours
// over the terrain.
StepResult run_colour(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* simulate = library_of(step, context).require<decltype(ColorTransportSimulation)>(step.export_name);
    const Options& o = context.options;
    auto p = sized_record<ColorTransportParameters>(heights);
    p.path_length = o.path_length;
    p.transport_strength = o.transport_strength;
    p.blend_rate = o.blend_rate;
    p.height_gain = o.height_change;
    p.color_persistence = o.colour_persistence;
    p.seed = o.seed;
    const int w = heights.width, h = heights.height;
    Grid red(w, h), green(w, h), blue(w, h);
    // The ramp spans the terrain's own range, so every terrain starts with every colour.
    const ValueRange range = finite_range(heights);
    for (size_t i = 0; i < heights.size(); ++i) {
        // Example: with heights spanning 0.1..0.9, a height of 0.66 maps to t = 0.7.
        const auto c = ramp_colour((heights.cells[i] - range.low) / (range.high - range.low));
        red.cells[i] = c[0];
        green.cells[i] = c[1];
        blue.cells[i] = c[2];
    }
    const int code = simulate(context.queue, heights.data(), red.data(), green.data(), blue.data(), nullptr, nullptr,
                              &p, &context.bridge);
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    result.outputs.push_back({"colour_r", std::move(red), true, false});
    result.outputs.push_back({"colour_g", std::move(green), true, false});
    result.outputs.push_back({"colour_b", std::move(blue), true, false});
    // The indices 0, 1 and 2 point at the three channel outputs just pushed, so their order above
    // must stay as it is.
    result.colour_previews.push_back({"colour", 0, 1, 2});
    return result;
}

StepResult run_debris(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* simulate = library_of(step, context).require<decltype(DebrisSimulation)>(step.export_name);
    const Options& o = context.options;
    // Every grid here is n by n from the width alone, so the heightmap is taken to be square.
    const int n = heights.width;
    // World size of one cell: an extent of 1024 over 512 cells gives 2, so a debris_size of 3
    // makes max_size 6 and min_size 1.5.
    const float cell = o.extent / float(n);
    DebrisParameters p;
    // Zeroing first leaves every field not set below at zero.
    std::memset(&p, 0, sizeof p);
    p.resolution = uint32_t(n);
    p.world_size = o.extent;
    p.height_scale = o.height_scale;
    p.particle_count = uint32_t(o.debris_count);
    p.max_size = o.debris_size * cell;
    p.min_size = 0.25f * p.max_size;
    p.friction = o.friction;
    p.collision_blend = 0.5f;
    // On gentle slopes most rocks hold where they land; they are debris all the same.
    p.render_unmoved = 1;
    p.size_distribution = 1;
    p.seed = o.seed;
    Grid pieces(n, n), mask(n, n), trail(n, n);
    // The export is not asked to stop: a Ctrl-C takes effect after it.
    const int code = simulate(context.queue, heights.data(), pieces.data(), mask.data(), trail.data(), &p,
                              &context.bridge);
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    result.outputs.push_back(height_output(heights));
    result.outputs.push_back({"pieces", std::move(pieces), false, false});
    result.outputs.push_back({"mask", std::move(mask), true, false});
    result.outputs.push_back({"trail", std::move(trail), false, false});
    return result;
}

StepResult run_dunes(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* simulate = library_of(step, context).require<decltype(DuneSimulation)>(step.export_name);
    const Options& o = context.options;
    auto p = sized_record<DuneParameters>(heights);
    p.duration = o.dune_duration;
    p.repose_angle = o.repose_angle;
    p.world_size = o.extent;
    p.world_height = o.height_scale;
    Grid sand(heights.width, heights.height, o.sand), streamlines(heights.width, heights.height);
    const int code = simulate(context.queue, heights.data(), sand.data(), streamlines.data(), &p, &context.bridge);
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    // The dunes answer 0 when cancelled too; only the host knows it asked.
    if (context.bridge.is_cancelled()) result = cancelled_result(step.export_name);
    // The outputs are attached after a cancellation as well, so a cancelled run still hands back
    // its height, sand and streamline grids.
    result.outputs.push_back(height_output(heights));
    result.outputs.push_back({"sand", std::move(sand), false, false});
    result.outputs.push_back({"streamlines", std::move(streamlines), false, false});
    return result;
}

}  // namespace velun_host
