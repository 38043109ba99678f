// The lighting steps: one record drives the device's Shade, the processor's ShadeIspc and the
// sun-light integral.
#include <cmath>
#include <cstring>

#include <velun/lighting_gpu.h>
#include <velun/native_lighting.h>

#include "host_bridge.h"
#include "library.h"
#include "steps.h"

namespace velun_host {
namespace {

LightingParameters lighting_parameters(const Options& o, const Grid& heights) {
    // sized_record zeroes the whole record, so every field not set below is 0.
    auto p = sized_record<LightingParameters>(heights);
    p.extent = o.extent;
    p.height_scale = o.height_scale;
    // Compass azimuth: north is up in the images, towards row 0.
    const double radians = 3.14159265358979323846 / 180.0;
    // Degrees are converted to radians.
    const double azimuth = double(o.sun_azimuth) * radians, elevation = double(o.sun_elevation) * radians;
    // The light direction is a unit vector. x is east and y points down the rows, so azimuth 0
    // gives (0, -1, 0), towards row 0. Azimuth 45 with elevation 30 gives (0.612, -0.612, 0.5).
    p.light_direction[0] = float(std::cos(elevation) * std::sin(azimuth));
    p.light_direction[1] = float(-std::cos(elevation) * std::cos(azimuth));
    p.light_direction[2] = float(std::sin(elevation));
    p.sun_ray_mode = o.sun_rays;
    p.light_diameter = 2.0f;  // a softer edge than the real sun's half degree reads better at map scale
    // One option sets both the icosphere level and the hybrid level.
    p.icosphere_level = o.ambient_level;
    p.hybrid_level = o.ambient_level;
    p.pyramid_levels = 4;
    p.intensity = 1.0f;
    p.sun_strength = 1.0f;
    p.sky_strength = 0.4f;
    const float sun[3] = {1.0f, 0.95f, 0.85f}, sky[3] = {0.6f, 0.75f, 1.0f};
    for (int c = 0; c < 3; ++c) {
        p.sun_color[c] = sun[c];
        p.sky_color[c] = sky[c];
    }
    p.tint = 1.0f;
    p.first_day = o.first_day;
    p.last_day = o.last_day;
    p.latitude = o.latitude;
    p.extinction = o.extinction;
    // Direct and sky light are always on. Shadows and occlusion follow the options, and LightGrids
    // reads the same options to decide whether to allocate their grids.
    p.direct = 1;
    p.sky = 1;
    p.shadows = o.shadows ? 1 : 0;
    p.ao = o.ambient_occlusion ? 1 : 0;
    return p;
}

// The grids of one lighting call; shadow and occlusion only when their stage is on.
struct LightGrids {
    // When their stage is off, shadow and occlusion are left unsized here.
    Grid diffuse, shadow, occlusion, red, green, blue;
    float* shadow_or_null = nullptr;
    float* occlusion_or_null = nullptr;

    // This must get the same Options as lighting_parameters, so that the null pointers agree with
    // p.shadows and p.ao.
    LightGrids(const Options& o, int w, int h) : diffuse(w, h), red(w, h), green(w, h), blue(w, h) {
        if (o.shadows) shadow = Grid(w, h);
        if (o.ambient_occlusion) occlusion = Grid(w, h);
        shadow_or_null = o.shadows ? shadow.data() : nullptr;
        occlusion_or_null = o.ambient_occlusion ? occlusion.data() : nullptr;
    }

    void add_to(StepResult& result, const Options& o) {
        // The grids are moved out, so this object must not be used after add_to.
        result.outputs.push_back({"diffuse", std::move(diffuse), true, false});
        if (o.shadows) result.outputs.push_back({"shadow", std::move(shadow), true, false});
        if (o.ambient_occlusion) result.outputs.push_back({"occlusion", std::move(occlusion), true, false});
        // first is taken after the optional outputs are added, so the preview always points at
        // light_r, light_g and light_b. With both stages on, it is 3 on an empty result.
        const size_t first = result.outputs.size();
        // The light channels are not unit-range, so each is stretched over its own finite range.
        result.outputs.push_back({"light_r", std::move(red), false, false});
        result.outputs.push_back({"light_g", std::move(green), false, false});
        result.outputs.push_back({"light_b", std::move(blue), false, false});
        result.colour_previews.push_back({"light", first, first + 1, first + 2});
    }
};

}  // namespace

StepResult run_shade(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* shade = library_of(step, context).require<decltype(Shade)>(step.export_name);
    const Options& o = context.options;
    const LightingParameters p = lighting_parameters(o, heights);
    LightGrids g(o, heights.width, heights.height);
    const int code = shade(context.queue, heights.data(), g.diffuse.data(), g.shadow_or_null, g.occlusion_or_null,
                           g.red.data(), g.green.data(), g.blue.data(), nullptr, nullptr, nullptr, &p,
                           &context.bridge);
    // A cancelled run goes on to add its partial grids; only a failure returns early.
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    g.add_to(result, o);
    return result;
}

StepResult run_shade_cpu(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* shade = library_of(step, context).require<decltype(ShadeIspc)>(step.export_name);
    const Options& o = context.options;
    const LightingParameters p = lighting_parameters(o, heights);
    LightGrids g(o, heights.width, heights.height);
    const int code = shade(&p, heights.data(), g.diffuse.data(), g.shadow_or_null, g.occlusion_or_null, g.red.data(),
                           g.green.data(), g.blue.data(), nullptr, nullptr, nullptr, &context.bridge);
    StepResult result = from_code(code, step.export_name);
    if (result.status == StepStatus::failed) return result;
    g.add_to(result, o);
    return result;
}

StepResult run_sunlight(const StepInfo& step, StepContext& context, Grid& heights) {
    auto* integrate = library_of(step, context).require<decltype(SunLightIntegralIspc)>(step.export_name);
    const LightingParameters p = lighting_parameters(context.options, heights);
    Grid sunlight(heights.width, heights.height);
    // The export returns nothing: an error text is its only sign of failure.
    const int64_t errors = logged_errors();
    integrate(&p, heights.data(), sunlight.data(), &context.bridge);
    if (logged_errors() != errors)
        return failed_result(std::string(step.export_name) + " failed (see the messages above)");
    StepResult result;
    // The sunlight totals are not unit-range, so the image stretches them over their own finite
    // range.
    result.outputs.push_back({"sunlight", std::move(sunlight), false, false});
    return result;
}

}  // namespace velun_host
