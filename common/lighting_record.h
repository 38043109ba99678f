// What both lighting libraries refuse in the shared lighting record, with one text for each
// refusal so a host sees the same message from the processor and from a device.
#ifndef VELUN_COMMON_LIGHTING_RECORD_H
#define VELUN_COMMON_LIGHTING_RECORD_H

#include <cmath>
#include <cstdint>
#include <string>

#include <velun/lighting.h>

#include "common/record_fields.h"

namespace velun {

// The sun ray set holds 1024 rays: 17 rings (919 rays) fit, 18 do not.
inline constexpr int32_t max_sun_ray_rings = 17;
// Above this level an open cell's 32-bit occlusion sum overflows.
inline constexpr int32_t max_ambient_ray_level = 5;

inline int32_t ambient_ray_level(const LightingParameters& p) {
    const int32_t level = p.hybrid ? p.hybrid_level : p.icosphere_level;
    return level < 0 ? 0 : level;
}

// An empty text when a shading run can take the record. `scalar_tint`: some channel has no
// tint grid, so the record's tint is read.
inline std::string shade_record_problem(const LightingParameters& p, bool scalar_tint) {
    const bool direct = p.direct != 0, shadows = direct && p.shadows != 0;
    const bool ambient_sweep = p.sky != 0 && p.ao != 0 && p.keep_ao == 0;
    // The sweeps divide by the cell size, extent / (width * height_scale).
    std::string problem =
        shadows || ambient_sweep
            ? non_positive_field({{"extent", p.extent}, {"height_scale", p.height_scale}})
            : non_finite_field({{"extent", p.extent}, {"height_scale", p.height_scale}});
    if (problem.empty())
        // The composition reads both light terms whatever the flags (a term that is off is
        // multiplied by 0, which an infinity turns into NaN).
        problem = non_finite_field({{"intensity", p.intensity},
                                    {"sun_strength", p.sun_strength},
                                    {"sky_strength", p.sky_strength},
                                    {"sun_color", p.sun_color[0]},
                                    {"sun_color", p.sun_color[1]},
                                    {"sun_color", p.sun_color[2]},
                                    {"sky_color", p.sky_color[0]},
                                    {"sky_color", p.sky_color[1]},
                                    {"sky_color", p.sky_color[2]}});
    if (problem.empty() && scalar_tint) problem = non_finite_field({{"tint", p.tint}});
    if (!problem.empty()) return problem;
    if (direct && !(std::isfinite(p.light_direction[0]) && std::isfinite(p.light_direction[1]) &&
                    std::isfinite(p.light_direction[2])))
        return "the light direction must be finite";
    // A NaN diameter stands for 0; an infinite one has no cone.
    if (shadows && p.sun_ray_mode > 0 && std::isinf(p.light_diameter)) return "the light_diameter must not be infinite";
    if (shadows && p.sun_ray_mode > max_sun_ray_rings)
        return "sun_ray_mode " + std::to_string(p.sun_ray_mode) + " needs more than the 1024 sun rays (at most 17 rings)";
    if (ambient_sweep && ambient_ray_level(p) > max_ambient_ray_level)
        return "ambient level " + std::to_string(ambient_ray_level(p)) + " is above 5: its sums overflow 32 bits";
    return {};
}

// Whole days are exact in a float up to 2^24; the integral turns sample times back into days.
inline constexpr int64_t max_sun_day = int64_t(1) << 24;

// Days from first_day to last_day, over the year's end when last_day is below first_day; formed
// in 64 bits, so any two days give a span.
inline int64_t sun_day_span(const LightingParameters& p) {
    const int64_t last = p.last_day < p.first_day ? int64_t(p.last_day) + 365 : int64_t(p.last_day);
    return last - int64_t(p.first_day) + 1;
}

// An empty text when the integral can take the record's days and sun settings; the span below
// one day is each library's own refusal.
inline std::string sun_integral_record_problem(const LightingParameters& p) {
    const int64_t first = p.first_day, end = first + sun_day_span(p);
    if (first < -max_sun_day || end > max_sun_day) return "the days must lie within 16777216 of day 0";
    const std::string problem = non_positive_field({{"extent", p.extent}, {"height_scale", p.height_scale}});
    if (!problem.empty()) return problem;
    return non_finite_field({{"latitude", p.latitude}, {"azimuth", p.azimuth}});
}

}  // namespace velun

#endif
