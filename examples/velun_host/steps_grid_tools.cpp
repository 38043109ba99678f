// The processor's grid tools: the box blur and per-cell formulas.
#include <cstdio>
#include <cstring>

#include <velun/blur.h>
#include <velun/mathx.h>

#include "host_bridge.h"
#include "library.h"
#include "png_io.h"
#include "steps.h"

namespace velun_host {

StepResult run_blur(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* blur = library_of(step, context).require<decltype(FastBlur_Process)>(step.export_name);
    auto p = sized_record<FastBlurParameters>(heights);
    p.radius = context.options.blur_radius;
    p.passes = context.options.blur_passes;
    // The blur takes no bridge: show its start and end on the bar.
    context.bridge.progress(0.0);
    const bool done = blur(&p, heights.data());
    context.bridge.progress(100.0);
    if (!done) return failed_result(std::string(step.export_name) + " returned false: not enough memory");
    StepResult result;
    result.outputs.push_back(height_output(heights));
    return result;
}

namespace {

// MathX_Compute over `heights` into `out`: an empty text when every cell was written, else the
// export's message.
std::string compute_formula(const StepInfo& step, const StepContext& context, const Grid& heights, Grid& out) {
    const SharedLibrary& library = library_of(step, context);
    auto* compute = library.require<decltype(MathX_Compute)>(step.export_name);
    auto* free_message = library.require<decltype(MathX_FreeErrorMessage)>("MathX_FreeErrorMessage");
    const Options& o = context.options;
    auto info = sized_record<MathXGridInfo>(heights);
    info.unit_range = 1;
    char* error = compute(o.formula.c_str(), o.constants.c_str(), out.data(), heights.data(), nullptr, nullptr, &info);
    if (!error) return {};
    const std::string message = std::string(step.export_name) + " refused '" + o.formula + "': " + error;
    free_message(error);
    return message;
}

}  // namespace

// A formula that does not compile fails on one cell as on the whole grid.
void check_formula(const StepInfo& step, StepContext& context) {
    Grid cell(1, 1), out(1, 1);
    const std::string problem = compute_formula(step, context, cell, out);
    if (!problem.empty()) throw HostError("step " + std::string(step.name) + ": " + problem);
}

StepResult run_formula(const StepInfo& step, StepContext& context, Grid& heights) {
    Grid out(heights.width, heights.height);
    context.bridge.progress(0.0);
    const std::string problem = compute_formula(step, context, heights, out);
    context.bridge.progress(100.0);
    if (!problem.empty()) return failed_result(problem);
    heights = std::move(out);
    const ValueRange range = finite_range(heights);
    if (range.low < 0.0f || range.high > 1.0f) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "    formula: heights now span %g .. %g; the height images clamp them to 0 .. 1",
                      double(range.low), double(range.high));
        print_line(text);
    }
    StepResult result;
    result.outputs.push_back(height_output(heights));
    return result;
}

}  // namespace velun_host
