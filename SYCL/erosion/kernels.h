// Per-item code of the erosion kernels. Only stages.cpp includes this.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/erosion.h>

#include "erosion/parallel_erosion.h"
#include "erosion/run_state.h"

namespace parallel_erosion {

using float2 = sycl::vec<float, 2>;

// Particle positions are stored as plain float[2] fields; these two functions move them in and out
// of vector form.
inline float2 load2(const float (&v)[2]) { return float2(v[0], v[1]); }

inline void store2(float (&v)[2], float2 value) {
    v[0] = value.x();
    v[1] = value.y();
}

// The interior box keeps every bilinear tap of a trace point inside the grid; NaN is outside.
inline bool inside_box(float2 p, float columns, float rows) {
    // Example with 64 columns: x must lie in [0.5, 62.5), so sample's taps reach at most column
    // 63. NaN fails every comparison.
    return p.x() >= 0.5f && p.x() < columns - 1.5f && p.y() >= 0.5f && p.y() < rows - 1.5f;
}

// Truncates toward zero and gives (row, column) order; within the interior box both values are
// non-negative.
inline sycl::id<2> cell_of(float2 p) {
    return sycl::id<2>(static_cast<size_t>(static_cast<int>(p.y())), static_cast<size_t>(static_cast<int>(p.x())));
}

// Bilinear height at position (cell centres at +0.5) and the gradient of that surface, in
// height units per cell.
template <class Heights>
float sample(const Heights& heights, float2 position, float2& gradient) {
    // Example: position (2.0, 3.5) gives u = 1.5 and v = 3, so the taps are columns 1 and 2 and
    // rows 3 and 4, with fx = 0.5 and fy = 0. The x difference is blended across rows by fy, and
    // the y difference across columns by fx.
    const int rows = static_cast<int>(heights.get_range()[0]);
    const int columns = static_cast<int>(heights.get_range()[1]);
    const float u = position.x() - 0.5f;
    const float v = position.y() - 0.5f;
    const int tu = static_cast<int>(u);
    const int tv = static_cast<int>(v);
    const int c0 = sycl::max(tu, 0);
    const int c1 = sycl::min(tu + 1, columns - 1);
    const int r0 = sycl::max(tv, 0);
    const int r1 = sycl::min(tv + 1, rows - 1);
    const float fx = u - sycl::floor(u);
    const float fy = v - sycl::floor(v);
    const float a = heights[sycl::id<2>(r0, c0)];
    const float b = heights[sycl::id<2>(r0, c1)];
    const float c = heights[sycl::id<2>(r1, c0)];
    const float d = heights[sycl::id<2>(r1, c1)];
    gradient = float2((b - a) * (1.0f - fy) + (d - c) * fy, (c - a) * (1.0f - fx) + (d - b) * fx);
    return (a * (1.0f - fx) + b * fx) * (1.0f - fy) + (c * (1.0f - fx) + d * fx) * fy;
}

// Casts the element to a global-space pointer and asks for one element ahead of use; this is only
// a hint and changes no value.
template <class T>
void prefetch_element(T& element) {
    sycl::address_space_cast<sycl::access::address_space::global_space, sycl::access::decorated::no>(&element)
        .prefetch(1);
}

inline float length_of(float x, float y) { return sycl::sqrt(x * x + y * y); }

// Moves one particle up to 11 steps downhill and records this call's trace. Returns true when
// the particle stays live for the next pass.
template <class Heights, class FlowMap, class Visits, class Pending, class Directions>
bool trace_particle(Particle& p, const Heights& heights, const FlowMap& flow_map, const Visits& visits,
                    const Pending& pending, const Directions& directions) {
    // Each recorded trace point adds 1 to pending at its cell, and render_particle removes exactly
    // one per point, so pending counts the points still waiting to be rendered. A start with a
    // flat gradient skips the loop and records one point, then returns false.
    const float rows = static_cast<float>(static_cast<int>(heights.get_range()[0]));
    const float columns = static_cast<float>(static_cast<int>(heights.get_range()[1]));
    constexpr float momentum_after_uphill = 15.0f;
    constexpr float momentum_after_downhill = 0.5f;

    p.point_count = 0;
    float2 position = load2(p.position);
    if (!inside_box(position, columns, rows)) {
        p.inactive = 1;
        return false;
    }
    float2 gradient;
    float height = sample(heights, position, gradient);
    p.inactive = 0;
    float2 step(0.0f, 0.0f);
    const float start_length = length_of(gradient.x(), gradient.y());
    const bool flat_start = !(start_length > 0.0f);
    if (!flat_start) {
        step = float2(-gradient.x() / start_length, -gradient.y() / start_length);
    } else {
        p.inactive = 1;
    }
    p.previous_path_height = height;
    // path_height is set from the start height only while it still holds the unset value.
    if (!(p.path_height > unset_path_height_limit)) {
        p.path_height = height;
    }

    bool uphill = false;
    bool left = false;
    int k = 0;
    while (!flat_start) {
        store2(p.trace_points[k], position);
        p.trace_heights[k] = height;
        p.trace_climbs[k] = 0.0f;
        const sycl::id<2> cell = cell_of(position);
        const float2 target(position.x() + step.x(), position.y() + step.y());
        // The three locked adds each wait for their line; asked for together, and with the next
        // point's height rows, the misses overlap.
        prefetch_element(flow_map[cell]);
        prefetch_element(visits[cell]);
        prefetch_element(pending[cell]);
        const bool target_inside = inside_box(target, columns, rows);
        if (target_inside) {
            const sycl::id<2> tap = cell_of(float2(target.x() - 0.5f, target.y() - 0.5f));
            prefetch_element(heights[tap]);
            prefetch_element(heights[sycl::id<2>(tap[0] + 1, tap[1])]);
        }
        ParallelErosion::add_atomic(flow_map, cell, 1.0f);
        ParallelErosion::add_atomic(visits, cell, 1.0f);
        ParallelErosion::add_atomic(pending, cell, 1);

        if (!target_inside) {
            p.inactive = 1;
            left = true;
            ++k;
            break;
        }
        float2 target_gradient;
        const float target_height = sample(heights, target, target_gradient);
        p.inactive = 0;
        // The masked increment cycles the particle through the directions table, one entry per
        // step.
        p.direction = (p.direction + 1) & static_cast<int>(direction_mask);

        bool end = false;
        const float gradient_length = length_of(target_gradient.x(), target_gradient.y());
        if (gradient_length > 0.0f) {
            // Momentum after an uphill step is 15, so the old direction dominates and carries the
            // particle over the rise; after a downhill step it is 0.5, so the slope dominates.
            const float m = uphill ? momentum_after_uphill : momentum_after_downhill;
            const float2 r = directions[p.direction];
            const float sx = (m * step.x() - target_gradient.x() / gradient_length) + 0.25f * r.x();
            const float sy = (m * step.y() - target_gradient.y() / gradient_length) + 0.25f * r.y();
            const float sum_length = length_of(sx, sy);
            if (sum_length > 0.0f) {
                step = float2(sx / sum_length, sy / sum_length);
            } else {
                // Momentum, slope and deflection cancelled: nowhere to go, end like a flat target.
                step = float2(0.0f, 0.0f);
                end = true;
            }
        } else {
            step = float2(0.0f, 0.0f);
            end = true;
        }

        if (target_height >= height) {
            // The point keeps the higher target height and the size of the climb, so rendering can
            // see the rise.
            p.trace_heights[k] = target_height;
            p.trace_climbs[k] = target_height - height;
            const int before = p.uphill_steps;
            p.uphill_steps = before + 1;
            // Example: with before = 4, the fifth uphill step stops the particle. A new particle
            // (age 0) is stopped by a rise in any of its first three steps.
            if (before > 3 || p.age + k <= 2) {
                p.stopped = 1;
                end = true;
            }
            uphill = true;
        } else {
            p.trace_climbs[k] = 0.0f;
            uphill = false;
        }
        height = target_height;
        position = target;
        ++k;
        if (k == steps_per_call || end) {
            break;
        }
    }

    // After a climb the particle is parked at the last recorded point, below the rise, and is not
    // moved onto it.
    if (uphill) {
        p.stopped = 1;
        p.position[0] = p.trace_points[k - 1][0];
        p.position[1] = p.trace_points[k - 1][1];
        p.point_count = k;
        p.age += k;
        p.inactive = 1;
        return false;
    }
    if (p.stopped || left) {
        p.position[0] = p.trace_points[k - 1][0];
        p.position[1] = p.trace_points[k - 1][1];
        p.point_count = k;
        p.age += k;
        if (p.stopped) {
            p.inactive = 1;
        }
        return false;
    }
    // Normal end: the landing point is appended and counted in pending and flow_map but not in
    // visits, so the next pass starts from this point.
    store2(p.trace_points[k], position);
    p.trace_heights[k] = height;
    p.trace_climbs[k] = 0.0f;
    const sycl::id<2> cell = cell_of(position);
    ParallelErosion::add_atomic(pending, cell, 1);
    ParallelErosion::add_atomic(flow_map, cell, 1.0f);
    store2(p.position, position);
    ++k;
    p.point_count = k;
    p.age += k;
    return p.inactive == 0;
}

struct RenderValues {
    float cell_scale;
    float slope_scale;
    float erosion_strength;
    float steep_factor;
    float low_slope_deposit;
    float band_deposit;
    float carry_blend;
    float tan_steep;
    float tan_low_slope;
    float tan_band;
    float level_strength;
};

// Erodes and deposits along the particle's fresh trace and adds each point's change to its
// cell; the item that brings a cell's pending count to 0 applies the cell's mean change.
template <class Grid, class IntGrid, class SumGrid>
void render_particle(Particle& p, const RenderValues& c, const Grid& heights, const Grid& visits,
                     const IntGrid& pending, const IntGrid& change_weights, const SumGrid& change_sums,
                     const Grid& erosion, const Grid& deposition) {
    // Particles that recorded no points this pass contribute nothing and leave pending untouched.
    const int n = p.point_count;
    if (n <= 0) {
        return;
    }
    // Each point's three adds are locked and wait for their lines one after another; asking for
    // every line of the trace first lets those misses overlap.
    for (int i = 0; i < n; ++i) {
        const sycl::id<2> cell = cell_of(load2(p.trace_points[i]));
        prefetch_element(change_sums[cell]);
        prefetch_element(change_weights[cell]);
        prefetch_element(pending[cell]);
    }
    const float* h = p.trace_heights;
    const int last = n - 1;
    const float h_end = h[last];
    for (int i = 0; i <= last; ++i) {
        const int i1 = sycl::max(i - 1, 0);
        const int i2 = sycl::max(i - 2, 0);
        const int j1 = sycl::min(i + 1, last);
        const int j2 = sycl::min(i + 2, last);

        // Central difference of trace heights, clamped at the trace ends, scaled to slope units. f
        // halves the deposit, or more, once the steepness reaches tan_steep.
        const float s = (h[i1] - h[j1]) * 0.5f * c.slope_scale;
        const float s_plus = sycl::fmax(s, 0.0f);
        const float f = s_plus * c.steep_factor >= c.tan_steep ? 0.5f / (1.0f + 4.0f * s_plus) : 1.0f;
        const float mean3 = (h[i1] + h[i] + h[j1]) * 0.33333334f;
        const float mean5 = (h[i2] + h[i1] + h[i] + h[j1] + h[j2]) * 0.2f;
        const float d3 = mean3 - h[i];
        const float d5 = mean5 - h[i];
        const float smooth = (d3 < 0.0f && d5 < 0.0f) ? mean5 : mean3;
        // fill is the positive gap from the point up to the local trace means, so pits along the
        // path get filled.
        const float fill = sycl::fmax(sycl::fmax(d5, d3), 0.0f);
        float deposit = fill * f;
        const float base = sycl::fmin(h[i], smooth);

        const float ahead = 0.95f * h[j2] + 0.05f * h_end;
        const float cut = (base - ahead) * c.level_strength * (1.0f - c.carry_blend) +
                          0.15f * c.carry_blend * c.erosion_strength * c.cell_scale;

        float sediment = p.sediment;
        // Extra deposition happens only when the load exceeds what this point cuts and fills: near
        // band slopes, and on low slopes, 100 times more where the slope is under a tenth of
        // tan_low_slope.
        if (sediment > cut + fill) {
            if (0.8f * c.tan_band < s && s < 1.25f * c.tan_band) {
                deposit += sycl::fmin(cut, 0.25f * c.band_deposit * sediment);
            }
            if (s < c.tan_low_slope) {
                const float r = s_plus < 0.1f * c.tan_low_slope ? 100.0f : 1.0f;
                deposit += sycl::fmin(cut, 0.15f * sediment * c.low_slope_deposit * r);
            }
        }

        const float target = base - cut;
        const float q = sycl::fmin(sycl::fmin(0.9f * (p.path_height - target), sediment), deposit);
        const float new_height = target + q;
        // Example: previous_path_height 10 and new_height 10.4 give correction -0.38, so
        // path_height becomes 10.02 and excess grows by 0.38.
        const float correction = sycl::fmin(0.95f * (p.previous_path_height - new_height), 0.0f);
        p.previous_path_height = p.path_height;
        p.excess -= correction;
        p.path_height = new_height + correction;

        const float change = (new_height + correction) - h[i];
        // Erosion (negative change) adds its depth to the load, while deposition takes 1.05 times
        // its height; the load never goes below 0.
        sediment -= change < 0.0f ? change : 1.05f * change;
        p.sediment = sycl::fmax(sediment, 0.0f);

        // Interior points count twice at factor 2, end points count once at factor 0.5, and a
        // stopped particle adds 0 with weight 1. Example: two interior hits with changes a and b
        // give (2a + 2b) / 4 = (a + b) / 2.
        const bool end_point = i == 0 || i == last || p.stopped;
        const int count = end_point ? 1 : 2;
        const float factor = p.stopped ? 0.0f : (end_point ? 0.5f : 2.0f);
        float v = factor * change;
        if (p.trace_climbs[i] > 0.0f) {
            v = sycl::fmax(v, p.trace_climbs[i]);
        }

        const sycl::id<2> cell = cell_of(load2(p.trace_points[i]));
        // Sums are kept in fixed-point integers, so the atomic adds give the same total in any
        // order.
        ParallelErosion::add_atomic(change_sums, cell, stages::to_fixed(v));
        ParallelErosion::add_atomic(change_weights, cell, count);
        // acq_rel: this item's two sums are published before its decrement, and the item that
        // takes the count to 0 sees every contribution of the pass.
        const int before = ParallelErosion::add_atomic<int, sycl::memory_order::acq_rel>(pending, cell, -1);
        if (before == 1) {
            // Converts the integer sum back to height units before dividing by the summed weights.
            const float mean = (static_cast<float>(change_sums[cell]) * 1.1920929e-7f) /
                               static_cast<float>(change_weights[cell]);
            heights[cell] += mean;
            // Deposition gains a positive mean in full and loses 95% of a negative mean, never
            // going below 0; erosion gains the size of a negative mean.
            deposition[cell] = sycl::fmax(deposition[cell] + (mean > 0.0f ? mean : 0.95f * mean), 0.0f);
            erosion[cell] -= sycl::fmin(mean, 0.0f);
            // Resetting sums, weights and visits leaves the cell ready for the next pass.
            change_sums[cell] = 0;
            change_weights[cell] = 0;
            visits[cell] = 0.0f;
        }
    }
}

struct ShapeValues {
    float cell_scale;
    float shape_weight;
    float gain;
    float strength;
};

// The slope-shaping change of cell (r, c) from the heights before shaping.
template <class Heights>
float shape_change(const Heights& heights, int r, int c, int rows, int columns, const ShapeValues& v) {
    // The 3x3 neighbourhood is clamped at the edges, so border cells reuse themselves as
    // neighbours.
    const int rm = sycl::max(r - 1, 0);
    const int rp = sycl::min(r + 1, rows - 1);
    const int cm = sycl::max(c - 1, 0);
    const int cp = sycl::min(c + 1, columns - 1);
    auto at = [&](int y, int x) { return heights[sycl::id<2>(y, x)]; };
    const float g = at(r, c);
    const float nw = at(rm, cm), n = at(rm, c), ne = at(rm, cp);
    const float w = at(r, cm), e = at(r, cp);
    const float sw = at(rp, cm), s = at(rp, c), se = at(rp, cp);
    const float d = v.cell_scale;

    float t = 0.0f;
    float m = 0.0f;
    const float neighbours[8] = {nw, n, ne, w, e, sw, s, se};
    for (float nb : neighbours) {
        if (nb < g) {
            const float drop = g - nb;
            t += drop / d;
            m += drop * drop / d;
        }
    }
    // mean_drop is minus the drop-weighted mean drop, and is 0 without a lower neighbour. Example
    // with drops 1 and 3 and d = 1: t = 4, m = -10, mean_drop = -2.5.
    m = -m;
    const float mean_drop = t > 0.0f ? m / t : 0.0f;

    // The neighbour weights total 0.1464472 * (4 + 4 * 0.7071), about 1, and are symmetric, so a
    // flat or planar patch gives curvature 0.
    const float curvature = g - 0.1464472f * ((w + n + e + s) + 0.7071f * (ne + nw + sw + se));
    const float gx = ((ne + 2.0f * e + se) - (nw + 2.0f * w + sw)) * 0.125f;
    const float gy = ((sw + 2.0f * s + se) - (nw + 2.0f * n + ne)) * 0.125f;
    const float slope = sycl::sqrt(gx * gx + gy * gy);

    const float weight = v.shape_weight;
    const float blend = 0.9f * (weight * weight);
    const float tension = weight * (slope * (1.0f - blend) - blend * mean_drop);
    const float change = curvature * v.gain * 0.02f * (weight - 1.0f) - 30.0f * sycl::fmax(0.0f, tension - d) -
                         0.7f * sycl::fmax(0.0f, tension - 0.3f * d);
    // Since mean_drop is at most 0, the result is never below mean_drop * strength; a cell with no
    // lower neighbour never gets a negative result.
    return sycl::fmax(change, mean_drop) * v.strength;
}

// A state of 0 maps to 0, so callers replace it before use.
inline uint32_t xorshift32(uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The record of particle id after spawn; trace_heights and trace_climbs are left as they are.
inline void spawn_particle(Particle& p, uint32_t id, int32_t rows, int32_t columns, int32_t seed) {
    // The seed is mixed in so one id gives a different start for each seed; the product wraps mod
    // 2^32.
    const uint32_t h = id + static_cast<uint32_t>(seed) * 111143u;
    const uint32_t s = h != 0 ? h : 0xA2351342u;
    const uint32_t s1 = xorshift32(s);
    const uint32_t s2 = xorshift32(s1);
    const uint32_t r1 = s1 * 0x2545F381u - 1u;
    const uint32_t r2 = s2 * 0x2545F381u - 1u;
    for (int i = 0; i < trace_capacity; ++i) {
        p.trace_points[i][0] = 0.0f;
        p.trace_points[i][1] = 0.0f;
    }
    // The x position comes from r1 and the column count, the y position from r2 and the row count.
    // A spawn outside the interior box goes inactive on its first trace.
    p.position[0] = (static_cast<float>(columns) * 2.3283064e-10f) * static_cast<float>(r1);
    p.position[1] = (static_cast<float>(rows) * 2.3283064e-10f) * static_cast<float>(r2);
    p.id = static_cast<int32_t>(id);
    p.point_count = 0;
    p.age = 0;
    p.uphill_steps = 0;
    p.stopped = 0;
    p.inactive = 0;
    p.padding_218[0] = 0;
    p.padding_218[1] = 0;
    p.path_height = unset_path_height;
    p.previous_path_height = 0.0f;
    p.sediment = 0.0f;
    p.excess = 0.0f;
    // Starting at id & mask puts neighbouring ids at different entries of the directions table.
    p.direction = static_cast<int32_t>(id & direction_mask);
}

// 2x upsampling taps of fine cell (y, x) on a coarse grid of rows x columns. The centre tap is
// clamped too, so odd fine sizes stay inside the coarse grid; for even sizes it never moves.
struct UpsampleTaps {
    int cy, cx, ny, nx;
};

// Example: y = 5 gives centre 2 and odd neighbour 3; y = 4 gives centre 2 and neighbour 1; y = 0
// gives neighbour -1, clamped to 0.
inline UpsampleTaps upsample_taps(int y, int x, int coarse_rows, int coarse_columns) {
    const int cy = y / 2;
    const int cx = x / 2;
    UpsampleTaps t;
    t.cy = sycl::min(cy, coarse_rows - 1);
    t.cx = sycl::min(cx, coarse_columns - 1);
    t.ny = sycl::clamp((y & 1) ? cy + 1 : cy - 1, 0, coarse_rows - 1);
    t.nx = sycl::clamp((x & 1) ? cx + 1 : cx - 1, 0, coarse_columns - 1);
    return t;
}

}  // namespace parallel_erosion
