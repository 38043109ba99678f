// Root-level river traces: paths that follow the flooded flow directions and wander.
#include <algorithm>
#include <cmath>

#include "hydrology/hydrology.h"

namespace hydrology {

namespace {
inline int32_t clamp_index(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }
inline bool is_zero(float2 v) { return v.x == 0.0f && v.y == 0.0f; }
inline float max_component(float2 v) { return std::max(std::fabs(v.x), std::fabs(v.y)); }
// Linear blend of two vectors: a at t = 0, b at t = 1.
inline float2 lerp(float2 a, float2 b, float t) { return a + (b + a * -1.0f) * t; }

// 3 x 3 weights: corners, edges, centre.
inline float neighbour_weight(int32_t i, int32_t j, float corner, float edge, float centre) {
    if (i == 0 && j == 0) return centre;
    return (i != 0 && j != 0) ? corner : edge;
}

// Bilinear blend of the four cells from floor(x), floor(y); both axes are clamped by the width, so
// the map is taken as square. For example, x = 2.25 uses columns 2 and 3 with tx = 0.25.
float2 sample_bilinear(const Map<float2>& m, float x, float y) {
    const int32_t n = m.resolution.width - 1;
    const float fx = std::floor(x), fy = std::floor(y);
    const int32_t ix = clamp_index(int32_t(fx), n), iy = clamp_index(int32_t(fy), n);
    const int32_t ix1 = clamp_index(ix + 1, n), iy1 = clamp_index(iy + 1, n);
    const float tx = x - fx, ty = y - fy;
    return lerp(lerp(*m.at(ix, iy), *m.at(ix1, iy), tx), lerp(*m.at(ix, iy1), *m.at(ix1, iy1), tx), ty);
}

// Gradient of max(0, flow - 20) inside the four cells from ((int)x, (int)y).
float2 excess_flow_gradient(const Map<float>& flow, float x, float y) {
    // The corner is found by truncation, not floor. gx is the x difference of excess flow on the
    // two rows, blended by ty, and gy is the y difference, blended by tx.
    const int32_t n = flow.resolution.width - 1;
    const int32_t ix = clamp_index(int32_t(x), n), iy = clamp_index(int32_t(y), n);
    const int32_t ix1 = clamp_index(ix + 1, n), iy1 = clamp_index(iy + 1, n);
    const float tx = x - float(int32_t(x)), ty = y - float(int32_t(y));
    auto v = [&](int32_t i, int32_t j) { return std::max(0.0f, *flow.at(i, j) - 20.0f); };
    const float gx = (v(ix1, iy) - v(ix, iy)) * (1.0f - ty) + (v(ix1, iy1) - v(ix, iy1)) * ty;
    const float gy = (v(ix, iy1) - v(ix, iy)) * (1.0f - tx) + (v(ix1, iy1) - v(ix1, iy)) * tx;
    return {gx, gy};
}

// (int)x and (int)y both in 0..n - 1; false for non-finite positions, before any conversion.
inline bool inside(float x, float y, int32_t n) { return x > -1.0f && x < float(n) && y > -1.0f && y < float(n); }
}  // namespace

// Averages base height plus base carve over the 3 x 3 block, each tap weighted by its shape weight
// times its river flow, so cells without flow count for nothing. The level's river flow, base
// height and base carve grids must all exist.
float Hydrology::smoothed_base_height(const Level& level, int32_t x, int32_t y) {
    const int32_t n = level.size() - 1;
    // Clamped once per row and column, not per tap; the sums keep their order.
    const int32_t columns[3] = {clamp_index(x - 1, n), clamp_index(x, n), clamp_index(x + 1, n)};
    float sum = 0.0f, weight = 0.0f;
    // Unrolled, so the weights fold into the code; the traces call this at nearly every step.
#pragma GCC unroll 3
    for (int32_t j = -1; j <= 1; ++j) {
        const int32_t cy = clamp_index(y + j, n);
        const float* flow = level.river_flow->at(0, cy);
        const float* base = level.base_heights->at(0, cy);
        const float* base_carve = level.base_carve->at(0, cy);
#pragma GCC unroll 3
        for (int32_t i = -1; i <= 1; ++i) {
            const int32_t cx = columns[i + 1];
            const float w = neighbour_weight(i, j, 21.0f, 31.0f, 24.0f) * flow[cx];
            sum += w * (base[cx] + base_carve[cx]);
            weight += w;
        }
    }
    // No tap has flow, so the centre cell's carved base height is returned as it is.
    if (weight == 0.0f) return *level.base_heights->at(x, y) + *level.base_carve->at(x, y);
    return sum / weight;
}

// Mixes the cell's flow direction toward a target. The target is the flow-weighted mean of the 3 x
// 3 directions plus a vote toward where the parent chain leads. It is scaled so its largest
// component is 1.
void Hydrology::steer_direction(Level& level, int32_t x, int32_t y, float blend) {
    const int32_t n = level.size();
    Map<float2>& fd = *level.flow_direction;
    float w_sum = 0.0f;
    float2 v(0.0f);
    // Clamped once per row and column, not per tap; the sums keep their order.
    const int32_t columns[3] = {clamp_index(x - 1, n - 1), clamp_index(x, n - 1), clamp_index(x + 1, n - 1)};
#pragma GCC unroll 3
    for (int32_t j = -1; j <= 1; ++j) {
        const int32_t cy = clamp_index(y + j, n - 1);
        const float* flow = level.river_flow->at(0, cy);
        const float2* row = fd.at(0, cy);
#pragma GCC unroll 3
        for (int32_t i = -1; i <= 1; ++i) {
            const int32_t cx = columns[i + 1];
            const float w = neighbour_weight(i, j, 21.0f, 31.0f, 48.0f) * flow[cx];
            w_sum += w;
            v = v + row[cx] * w;
        }
    }
    const bool border = x == 0 || y == 0 || x == n - 1 || y == n - 1;
    // With reach = 3n / 512, a 1024 grid walks 6 steps; below n = 171 the reach is 0 and no walk
    // happens.
    const int32_t reach = 3 * n / 512;
    if (!border && reach >= 1) {
        // The parent chain through the step codes: a byte per cell keeps the walk's rows in cache.
        const Map<uint8_t>& downstream = *level.downstream;
        int2 q(x, y);
        for (int32_t s = 0; s < reach; ++s) {
            // The walk stops at the border, where the step codes may point nowhere.
            if (q.x == 0 || q.y == 0 || q.x == n - 1 || q.y == n - 1) break;
            const uint8_t code = *downstream.at(q);
            q = int2(q.x + downstream_dx(code), q.y + downstream_dy(code));
        }
        const float dx = float(q.x - x), dy = float(q.y - y);
        const float m = std::max(std::fabs(dx), std::fabs(dy));
        // The chain's weight is added even when the walk ends where it began, which only dilutes
        // the 3 x 3 mean.
        w_sum += 10.0f;
        if (m > 0.0f) v = v + float2(dx, dy) * 10.0f * (1.0f / m);
    }
    if (w_sum > 0.0f && !is_zero(v)) {
        const float2 vw(v.x / w_sum, v.y / w_sum);
        const float m = max_component(vw);
        // The negated test also returns on NaN.
        if (!(m > 0.0f)) return;
        const float2 target(vw.x / m, vw.y / m);
        float2& cell = fd.at(x, y)[0];
        // With blend 0.25, a quarter of the result comes from the target and three quarters from
        // the old direction.
        const float2 mixed = target * blend + cell * (1.0f - blend);
        // A blend that cancels out keeps no direction rather than dividing by zero.
        cell = is_zero(mixed) ? mixed : normalize_by_max_component(mixed);
    }
}

// Moves a point in continuous coordinates one cell per step along the sampled flow direction. At
// each cell it lowers carve and base carve, adds river flow and steers the directions it will meet
// later. It stops at the border, on a zero direction, on leaving the grid or after 2n steps.
void Hydrology::meander_river(Level& level, float x, float y, int32_t trace) {
    const int32_t n = level.size();
    Map<float>& h = *level.heights;
    Map<float>& hb = *level.base_heights;
    Map<float>& carve = *level.carve;
    Map<float>& base_carve = *level.base_carve;
    Map<float>& flow = *level.river_flow;
    const float meander = rivers.meander;
    // For n = 1024 and meander 0.5, d = 0.0512.
    const float d = 2.0f * float(n) * 0.00005f * meander;

    if (!inside(x, y, n)) return;
    float e = *h.at(int32_t(x), int32_t(y));
    float eb = *hb.at(int32_t(x), int32_t(y));
    float2 previous(0.0f);
    float previous_strength = 0.0f;
    int32_t k = trace;
    if (int32_t(x) == 0) return;

    for (int64_t i = 0;; ++i) {
        const int32_t cx = int32_t(x), cy = int32_t(y);
        if (cy == 0 || cx >= n - 1 || cy >= n - 1) return;
        raise_single_pit(level, cx, cy);
        // k cycles through 0..31 over the 32 random directions; k == 0 falls on every 32nd step.
        k = (k + 1) & 31;
        const float strength = std::max(0.0f, *flow.at(cx, cy) - 20.0f);

        // Cell centres sit at +0.5, hence the half-cell shift.
        float2 dir = sample_bilinear(*level.flow_direction, x - 0.5f, y - 0.5f);
        if (is_zero(dir)) return;
        dir = normalize_by_max_component(dir);
        float2 g = excess_flow_gradient(flow, x - 0.5f, y - 0.5f);
        if (!is_zero(g)) g = normalize_by_max_component(g);

        float2 r = dir;
        // Momentum, jitter and the flow-gradient push apply only when the new direction does not
        // turn back against the last step.
        if (dir.x * previous.x + dir.y * previous.y >= 0.0f) {
            const float s = std::max(strength, previous_strength);
            // The last term pushes away from rising excess flow, so strong rivers drift aside
            // instead of merging.
            r = previous * s * d + dir + directions[size_t(k)] * (0.2f * meander) + g * (-0.04f * s * meander * d);
        }
        // The step's largest component is 1, so the point advances one cell along its main axis.
        const float2 step = is_zero(r) ? r : normalize_by_max_component(r);
        *flow_vectors->at(cx, cy) = *flow_vectors->at(cx, cy) + r;
        x += step.x;
        y += step.y;
        if (!inside(x, y, n)) return;
        const int32_t nx = int32_t(x), ny = int32_t(y);
        *flow_vectors->at(nx, ny) = *flow_vectors->at(nx, ny) + r;

        const float z = *h.at(nx, ny);
        float& c = *carve.at(nx, ny);
        // Carve keeps its lowest value. With carried level e = 10 and z = 12 it becomes at most
        // -2; a cell already below e is not cut.
        c = std::min(c, std::min(z, e) - z);
        const float zb = *hb.at(nx, ny);
        float& cb = *base_carve.at(nx, ny);
        cb = std::min(cb, std::min(zb, eb) - zb);
        // From the third step on, the base is also pulled down to the flow-weighted mean around
        // it.
        eb = i > 1 ? smoothed_base_height(level, nx, ny) : zb;
        cb = std::min(cb, eb - zb);

        float& f = *flow.at(nx, ny);
        f += 1.0f;
        // Steering happens on a cell's first visit, past 500 - 420 meander flow (290 at meander
        // 0.5), or every 32nd step. Its blend is small at first: f = 1 and meander 0.5 give 0.02.
        if (f <= 1.0f || f > 500.0f - 420.0f * meander || k == 0)
            steer_direction(level, nx, ny, std::min(1.0f, f * 0.04f * meander));

        if (i > 2 * int64_t(n) || nx == 0) return;
        // The carved height is carried on, so no later cell on the path is left above it.
        e = z + c;
        previous = step;
        previous_strength = strength;
    }
}

}  // namespace hydrology
