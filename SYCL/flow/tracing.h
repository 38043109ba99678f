// One traced particle: straight downhill from its seed point, then momentum, the downhill
// direction and a random table direction mixed at every unit step; one visit per step.
#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>
#include <limits>

#include "color_transport/walk.h"

namespace flow {

// Bilinear height at `p` (cell units, values at cell centres) and its uphill gradient per cell.
template <class Heights>
float measure(const Heights& heights, sycl::float2 p, sycl::float2& gradient) {
    return color_transport::measure(heights, p, gradient);
}

struct TraceSettings {
    std::uint32_t start = 0;
    std::uint32_t seed = 0;
    std::uint32_t steps = 0;
    int uphill_max = 4;
};

// Uphill limit of a trace of `steps`: more than max(0.08 steps, 4) uphill steps end it.
inline int uphill_limit(std::uint32_t steps) { return color_transport::uphill_limit(0.08f, float(steps)); }

template <class Points, class Heights, class Counts, class Directions>
void trace(std::uint32_t i, const TraceSettings& s, const Points& points, const Heights& heights, const Counts& counts,
           const Directions& directions) {
    using color_transport::inside;
    using color_transport::usable_heading;
    using atomic_float = sycl::atomic_ref<float, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                          sycl::access::address_space::global_space>;
    const sycl::range<2> r = heights.get_range();
    const float last_row = float(int(r[0]) - 1), last_column = float(int(r[1]) - 1);
    const std::uint32_t n = s.start + i;
    sycl::float2 p = points[n];
    if (!inside(p, last_column, last_row)) return;
    sycl::float2 g;
    float h = measure(heights, p, g);
    const float length = sycl::length(g);
    if (!(length > 0.0f) || !sycl::isfinite(length)) return;
    sycl::float2 d = -g / length;
    if (!usable_heading(d)) return;

    std::uint32_t state = n + s.seed;
    if (state == 0) state = color_transport::zero_seed_replacement;
    state = color_transport::xorshift(state);
    // No step before the first: it never counts as uphill.
    float previous = std::numeric_limits<float>::infinity();
    std::uint32_t step = 0;
    int uphill = 0;
    for (;;) {
        atomic_float(counts[sycl::id<2>(size_t(p.y()), size_t(p.x()))]).fetch_add(1.0f);
        p = p + d;
        if (!inside(p, last_column, last_row)) return;
        state = color_transport::xorshift(state);
        const float h_new = measure(heights, p, g);
        // The move of the step before is judged here.
        if (!(h < previous)) ++uphill;
        const float len = sycl::length(g);
        if (!sycl::isfinite(len)) return;
        if (len > 0.0f) {
            const sycl::float2 e = directions[color_transport::stream_value(state) & 31u];
            const sycl::float2 v = 1.2f * d - g / len + 0.7f * e;
            d = v / sycl::length(v);
            if (!usable_heading(d)) return;
        }
        previous = h;
        h = h_new;
        ++step;
        // Integer count: limits 0 and 1 end after one visit, and large limits still end.
        if (std::uint64_t(step) + 1 >= s.steps || uphill > s.uphill_max) return;
    }
}

}  // namespace flow
