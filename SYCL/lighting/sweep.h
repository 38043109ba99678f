// The line sweep shared by the shadow, ambient-occlusion and weighted sweeps: one work item
// walks one line of the grid along one ray, away from the light, in 16.16 fixed point, and
// counts every cell that rises above the shadow carried along the line.
#pragma once

#include <cmath>
#include <cstdint>

#include <sycl/sycl.hpp>

namespace lighting {

// 16.16 fixed point: one cell is 65536; the cell index is the value shifted right by 16.
using Fixed = std::int32_t;
inline constexpr Fixed fixed_one = 65536;

inline Fixed to_fixed(float v) { return Fixed(v * 65536.0f); }

// Positions stay below 2^31 only while the grid is narrower than this.
inline constexpr std::int32_t max_sweep_width = 32767;

// One (ray, line) walk before its first step.
struct SweepLine {
    Fixed x, y;    // start position
    Fixed sx, sy;  // step per axis
    float drop;    // fall of the ray per step, in height units
};

// False for a ray the walk cannot march: no usable horizontal component, or a component that
// is not finite.
inline bool sweep_usable(float dx, float dy, float dz) {
    if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(dz)) return false;
    const float d_major = std::fabs(dx) > std::fabs(dy) ? std::fabs(dx) : std::fabs(dy);
    return std::isfinite(1.0f / d_major);
}

// `k` is extent / (W * height_scale). Only for usable rays.
inline SweepLine sweep_line(float dx, float dy, float dz, float ox, float oy, std::int32_t line, std::int32_t W,
                            float k) {
    const bool major_x = std::fabs(dx) > std::fabs(dy);
    const float d_major = major_x ? std::fabs(dx) : std::fabs(dy);
    const float inv = 1.0f / d_major;
    SweepLine s{};
    // The major step is exactly one cell: rounding -d * (1 / d) can give 65535, and lines would
    // then drift off the cell centres and count cells twice or not at all.
    const Fixed major_step = (major_x ? dx : dy) > 0.0f ? -fixed_one : fixed_one;
    const Fixed minor_step = Fixed(65536.0f * (-(major_x ? dy : dx) * inv));
    s.sx = major_x ? major_step : minor_step;
    s.sy = major_x ? minor_step : major_step;
    const float o_major = major_x ? ox : oy, o_minor = major_x ? oy : ox;
    const Fixed major_start = major_step > 0 ? to_fixed(o_major) : (W << 16) - fixed_one + to_fixed(o_major);
    const Fixed minor_start = line * fixed_one + to_fixed(o_minor);
    s.x = major_x ? major_start : minor_start;
    s.y = major_x ? minor_start : major_start;
    s.drop = (k * dz) / d_major;
    return s;
}

// Wrapping subtraction: the position one step behind a start beyond the grid may pass 2^31;
// such a start wraps on its first step, which replaces the sample anyway.
inline Fixed fixed_behind(Fixed p, Fixed step) { return Fixed(std::uint32_t(p) - std::uint32_t(step)); }

// Brings a coordinate that left [0, period) by less than a period back in; true when it did.
inline bool wrap_once(Fixed& v, Fixed period) {
    if (v < 0) {
        v += period;
        return true;
    }
    if (v >= period) {
        v -= period;
        return true;
    }
    return false;
}

// W steps of one line. `height_at(x, y)` samples the terrain; `from_behind` takes the ray's
// start (and restart after a wrap) one step behind the position instead of at it.
// `on_lit(row, column)` receives every lit cell.
template <class Sample, class OnLit>
inline void sweep_walk(SweepLine s, std::int32_t W, bool from_behind, const Sample& height_at, const OnLit& on_lit) {
    const Fixed period = W << 16;
    auto restart = [&] {
        return from_behind ? height_at(fixed_behind(s.x, s.sx), fixed_behind(s.y, s.sy)) : height_at(s.x, s.y);
    };
    float ray = restart();
    for (std::int32_t i = 0; i < W; ++i) {
        // Each coordinate is corrected once per step (|step| <= one cell).
        const bool wrapped_y = wrap_once(s.y, period);
        const bool wrapped = wrap_once(s.x, period) || wrapped_y;
        // A shadow is never carried across an edge of the grid.
        if (wrapped) ray = restart();
        ray -= s.drop;
        const float terrain = height_at(s.x, s.y);
        // Equal heights are shadowed; a NaN on either side counts as lit.
        if (!(ray >= terrain)) {
            on_lit(s.y >> 16, s.x >> 16);
            ray = terrain;
        }
        s.x += s.sx;
        s.y += s.sy;
    }
}

// A ray straight overhead (or otherwise unusable) lights the whole line when it points up.
template <class OnLit>
inline void sweep_overhead(float dz, std::int32_t line, std::int32_t W, const OnLit& on_lit) {
    if (!(dz > 0.0f)) return;
    for (std::int32_t row = 0; row < W; ++row) on_lit(row, line);
}

inline std::int32_t clamp_cell(std::int32_t v, std::int32_t size) { return v < 0 ? 0 : (v > size - 1 ? size - 1 : v); }

// Bilinear sample between cell centres; `read(row, column)` gives a cell. Outside the centres
// the indices clamp and the weights do not, so the first cell extrapolates linearly.
template <class Read>
inline float interpolate_bilinear(Fixed x, Fixed y, const Read& read, std::int32_t size) {
    const float fx = float(x) * (1.0f / 65536.0f) - 0.5f;
    const float fy = float(y) * (1.0f / 65536.0f) - 0.5f;
    const std::int32_t ix = std::int32_t(fx), iy = std::int32_t(fy);
    const std::int32_t x0 = clamp_cell(ix, size), x1 = clamp_cell(ix + 1, size);
    const std::int32_t y0 = clamp_cell(iy, size), y1 = clamp_cell(iy + 1, size);
    const float tx = fx - float(x0), ty = fy - float(y0);
    const float top = read(y0, x0) * (1.0f - tx) + read(y0, x1) * tx;
    const float bottom = read(y1, x0) * (1.0f - tx) + read(y1, x1) * tx;
    return top + (bottom - top) * ty;
}

// The height of the cell under the position, clamped into the grid.
template <class Read>
inline float nearest_height(Fixed x, Fixed y, const Read& read, std::int32_t size) {
    return read(clamp_cell(y >> 16, size), clamp_cell(x >> 16, size));
}

// Truncation toward zero that gives 0 for NaN and saturates outside 32 bits, so a broken
// normal cannot turn into an undefined conversion.
inline std::int32_t truncate_count(float v) {
    if (!(v > -2147483648.0f)) return v != v ? 0 : INT32_MIN;
    if (!(v < 2147483648.0f)) return INT32_MAX;
    return std::int32_t(v);
}

}  // namespace lighting
