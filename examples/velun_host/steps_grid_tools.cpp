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
    FastBlurParameters p;
    std::memset(&p, 0, sizeof p);
    p.width = heights.width;
    p.height = heights.height;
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

StepResult run_formula(const StepInfo& step, StepContext& context, Grid& heights) {
    const SharedLibrary& library = library_of(step, context);
    auto* compute = library.require<decltype(MathX_Compute)>(step.export_name);
    auto* free_message = library.require<decltype(MathX_FreeErrorMessage)>("MathX_FreeErrorMessage");
    const Options& o = context.options;
    MathXGridInfo info;
    std::memset(&info, 0, sizeof info);
    info.width = heights.width;
    info.height = heights.height;
    info.unit_range = 1;
    Grid out(heights.width, heights.height);
    context.bridge.progress(0.0);
    char* error = compute(o.formula.c_str(), o.constants.c_str(), out.data(), heights.data(), nullptr, nullptr, &info);
    context.bridge.progress(100.0);
    if (error) {
        const std::string message = std::string(step.export_name) + " refused '" + o.formula + "': " + error;
        free_message(error);
        return failed_result(message);
    }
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
