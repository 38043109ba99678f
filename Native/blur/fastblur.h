#pragma once

#include <cstdint>

#include <velun/blur.h>

namespace fastblur {

// The kernel builds address cells with 32-bit byte offsets.
inline constexpr int64_t max_cells = int64_t(1) << 29;

// The four-pass export's radius, in single precision.
float four_pass_radius(float radius);

// min(radius, W * 0.5 - 1, H * 0.5 - 1) in single precision; a NaN radius stays NaN.
float clamp_radius(float radius, int32_t width, int32_t height);

// What the drivers need of a record, `radius` being the one the passes start from: W and H at
// least 2, at most max_cells cells, a radius neither NaN nor negative.
bool accepts(const Parameters& parameters, float radius);

// `passes` passes (none when <= 0) at the clamped radius, through one scratch grid. Throws
// std::bad_alloc when the scratch grid cannot be had. Expects a record that accepts() takes.
void fastblur(Parameters parameters, int32_t passes, float* grid);

// Four passes at the clamped four_pass_radius(radius).
void fastblur(Parameters parameters, float* grid);

}  // namespace fastblur
