// The particle walk both transport kernels run: bilinear sampling of the working heights, the
// deposit of four atomic additions per step, and the stop rules.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "color_transport/seeding.h"
#include "common/run_limits.h"

namespace color_transport {

// Bilinear height at `p` (cell units, values at cell centres) and its gradient per cell.
// Below 0.5 the base index truncates to 0 while the weight is p + 0.5; kept, the walks rely on it.
template <class Heights>
float measure(const Heights& heights, sycl::float2 p, sycl::float2& gradient) {
    const sycl::range<2> r = heights.get_range();
    const int rows = int(r[0]), columns = int(r[1]);
    const float a = p.x() - 0.5f, b = p.y() - 0.5f;
    const int j0 = int(a), i0 = int(b);
    const size_t ra = size_t(sycl::max(i0, 0)), rb = size_t(sycl::min(i0 + 1, rows - 1));
    const size_t ca = size_t(sycl::max(j0, 0)), cb = size_t(sycl::min(j0 + 1, columns - 1));
    const float fx = a - sycl::floor(a), fy = b - sycl::floor(b);
    const float h00 = heights[sycl::id<2>(ra, ca)], h01 = heights[sycl::id<2>(ra, cb)];
    const float h10 = heights[sycl::id<2>(rb, ca)], h11 = heights[sycl::id<2>(rb, cb)];
    gradient = sycl::float2((1.0f - fy) * (h01 - h00) + fy * (h11 - h10), (1.0f - fx) * (h10 - h00) + fx * (h11 - h01));
    return (1.0f - fy) * ((1.0f - fx) * h00 + fx * h01) + fy * ((1.0f - fx) * h10 + fx * h11);
}

// Written as "inside" so a NaN coordinate is outside.
inline bool inside(sycl::float2 p, float last_column, float last_row) {
    return p.x() >= 0.0f && p.x() < last_column && p.y() >= 0.0f && p.y() < last_row;
}

// A heading of zero length, or one that overflowed, has no direction: the particle stops.
inline bool usable_heading(sycl::float2 d) {
    return sycl::isfinite(d.x()) && sycl::isfinite(d.y()) && (d.x() != 0.0f || d.y() != 0.0f);
}

// Uphill steps allowed before a walk stops: max(4, trunc(share * steps)), kept inside int so
// the counter cannot overflow.
inline int uphill_limit(float share, float steps) {
    const float u = share * steps;
    if (!(u > 4.0f)) return 4;
    if (u >= 2147483520.0f) return 2147483520;
    return int(u);
}

// What one launch hands its work items besides the grids.
struct WalkSettings {
    std::uint32_t first = 0;
    float steps = 0.0f;
    bool use_scale = false;
    std::uint32_t seed = 0;
    bool straight_paths = false;
    float pickup_interval = 0.0f;
};

// Full walk: random turns, pickups, float step counter. Fixed walk: the start colour all the
// way, the table's directions in turn, an integer move counter.
enum class WalkKind { full, fixed };

template <WalkKind kind, class Grids>
void walk(std::uint32_t i, const WalkSettings& s, const Grids& g) {
    constexpr auto relaxed = sycl::memory_order::relaxed;
    constexpr auto device = sycl::memory_scope::device;
    constexpr auto global = sycl::access::address_space::global_space;
    using atomic_float = sycl::atomic_ref<float, relaxed, device, global>;

    const sycl::range<2> r = g.heights.get_range();
    const float last_row = float(int(r[0]) - 1), last_column = float(int(r[1]) - 1);
    const std::uint32_t n = s.first + i;
    sycl::float2 p = g.points[n];
    if (!inside(p, last_column, last_row)) return;
    sycl::float2 gradient;
    float previous = measure(g.heights, p, gradient);
    const float length = sycl::length(gradient);
    if (!(length > 0.0f)) return;
    sycl::float2 d = -gradient / length;
    if (!usable_heading(d)) return;

    sycl::id<2> cell(size_t(p.y()), size_t(p.x()));
    float carried[3] = {g.color1[cell], g.color2[cell], g.color3[cell]};
    const float scale = s.use_scale ? g.scale[cell] : 1.0f;
    const int uphill_max = uphill_limit(kind == WalkKind::full ? 0.2f : 0.3f, s.steps);
    int uphill = 0;

    // However large (or NaN) the cell's scale, no walk outlasts the step limit.
    const float allowance = sycl::fmin(s.steps * scale, velun::max_walk_steps);
    // Full walk only.
    const float budget = allowance - 1.0f;
    std::uint32_t state = n + s.seed;
    if (state == 0) state = zero_seed_replacement;
    state = xorshift(xorshift(state));
    float pickup_at = s.pickup_interval * stream_unit(state);
    float taken = 0.0f;
    // Fixed walk only.
    const float move_limit = allowance;
    std::uint32_t moves = 0;

    for (;;) {
        cell = sycl::id<2>(size_t(p.y()), size_t(p.x()));
        atomic_float(g.sum1[cell]).fetch_add(carried[0]);
        atomic_float(g.sum2[cell]).fetch_add(carried[1]);
        atomic_float(g.sum3[cell]).fetch_add(carried[2]);
        atomic_float(g.weight[cell]).fetch_add(1.0f);
        if (kind == WalkKind::full && taken >= pickup_at) {
            carried[0] = g.color1[cell];
            carried[1] = g.color2[cell];
            carried[2] = g.color3[cell];
            state = xorshift(state);
            pickup_at = pickup_at + stream_unit(state) * s.pickup_interval;
        }
        p = p + d;
        if (!inside(p, last_column, last_row)) return;
        if (kind == WalkKind::full) state = xorshift(state);
        ++moves;
        const float h = measure(g.heights, p, gradient);
        const float len = sycl::length(gradient);
        if (len > 0.0f) {
            sycl::float2 t(0.0f, 0.0f);
            if (kind == WalkKind::fixed)
                t = g.directions[(n + moves) & 31u];
            else if (!s.straight_paths)
                t = g.directions[stream_value(state) & 31u];
            const sycl::float2 v = 0.9f * d - gradient / len + 0.7f * t;
            d = v / sycl::length(v);
            if (!usable_heading(d)) return;
        }
        if (h >= previous) ++uphill;
        previous = h;
        if (kind == WalkKind::full) {
            taken = taken + 1.0f;
            if (taken >= budget) return;
        } else if (float(moves) > move_limit) {
            return;
        }
        if (uphill > uphill_max) return;
    }
}

}  // namespace color_transport
