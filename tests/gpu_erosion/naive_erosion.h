// Plain single-threaded twins of the erosion kernels, written from their definitions over
// std::vector grids, for comparison with the device stages.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include <velun/erosion.h>

#include "support/grids.h"

namespace naive {

using Particle = parallel_erosion::Particle;

// Row-major storage: at(y, x) reads element y * cols + x through an unchecked vector index, so
// callers must keep y in [0, rows) and x in [0, cols).
template <class T>
struct Grid {
    int rows = 0;
    int cols = 0;
    std::vector<T> v;
    Grid() = default;
    // The element count is multiplied in size_t, so large grids do not overflow int before the
    // vector is sized.
    Grid(int r, int c, T fill = T{}) : rows(r), cols(c), v(size_t(r) * size_t(c), fill) {}
    T& at(int y, int x) { return v[size_t(y) * size_t(cols) + size_t(x)]; }
    const T& at(int y, int x) const { return v[size_t(y) * size_t(cols) + size_t(x)]; }
};

inline Grid<float> random_grid(int rows, int cols, uint32_t seed, float lo = 0.0f, float hi = 10.0f) {
    Grid<float> g(rows, cols);
    g.v = test_grids::uniform(g.v.size(), seed, lo, hi);
    return g;
}

// shape(x, y) plus noise drawn uniformly from [0, noise) cell by cell.
template <class Shape>
Grid<float> noisy_grid(int rows, int cols, uint32_t seed, float noise, Shape shape) {
    Grid<float> g(rows, cols);
    g.v = test_grids::with_noise(rows, cols, seed, noise, shape);
    return g;
}

// Copies the float's four bytes into an integer, so two floats can be compared bit for bit rather
// than by value.
inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// ---------------------------------------------------------------- spawn

inline uint32_t xorshift(uint32_t s) {
    // A 32-bit xorshift step with shifts 13, 17 and 5; a zero state stays zero, which is why
    // spawned replaces a zero seed.
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// The spawn values of particle `id`; trace_heights/trace_climbs are not part of it.
inline Particle spawned(uint32_t id, int rows, int cols, int seed) {
    Particle p;
    std::memset(&p, 0, sizeof p);
    // Particle id and run seed are combined into one state, with the product wrapping modulo 2^32.
    uint32_t h = id + uint32_t(seed) * 111143u;
    if (h == 0) h = 0xA2351342u;
    // Two successive xorshift states give independent draws for the x and y spawn coordinates,
    // scaled by cols and rows respectively.
    const uint32_t s1 = xorshift(h);
    const uint32_t s2 = xorshift(s1);
    const uint32_t r1 = s1 * 0x2545F381u - 1u;
    const uint32_t r2 = s2 * 0x2545F381u - 1u;
    p.position[0] = (float(cols) * 2.3283064e-10f) * float(r1);
    p.position[1] = (float(rows) * 2.3283064e-10f) * float(r2);
    p.id = int32_t(id);
    // Sentinel for an unset path height: trace tests path_height > -999999.0 and replaces the
    // sentinel with the first height it samples.
    p.path_height = -999999.9f;
    // The starting jitter index is id mod 32; trace advances it with & 31, so the direction table
    // needs 32 entries.
    p.direction = int32_t(id % 32u);
    return p;
}

// ---------------------------------------------------------------- tracing

struct TraceGrids {
    // flow_map and pending count every recorded point, while visits skips the final resting point
    // appended after a full downhill trace.
    Grid<float> flow_map, visits;
    Grid<int> pending;
    TraceGrids(int rows, int cols) : flow_map(rows, cols), visits(rows, cols), pending(rows, cols) {}
};

// Samples at cell centres by shifting 0.5 before interpolating, and clamps the four corner indices
// to the grid; for example, px = py = 1.5 gives u = v = 1 and fx = fy = 0, so the result is
// exactly h(1, 1).
inline float bilinear(const Grid<float>& h, float px, float py, float& gx, float& gy) {
    const float u = px - 0.5f, v = py - 0.5f;
    const int c0 = std::max(int(u), 0), c1 = std::min(int(u) + 1, h.cols - 1);
    const int r0 = std::max(int(v), 0), r1 = std::min(int(v) + 1, h.rows - 1);
    const float fx = u - std::floor(u), fy = v - std::floor(v);
    const float a = h.at(r0, c0), b = h.at(r0, c1), c = h.at(r1, c0), d = h.at(r1, c1);
    gx = (b - a) * (1 - fy) + (d - c) * fy;
    gy = (c - a) * (1 - fx) + (d - b) * fx;
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
}

inline bool inside(const Grid<float>& h, float x, float y) {
    // Keeps x in [0.5, cols - 1.5); with cols = 8 that is [0.5, 6.5), so bilinear and the
    // truncated visit index stay within the grid.
    return x >= 0.5f && x < float(h.cols) - 1.5f && y >= 0.5f && y < float(h.rows) - 1.5f;
}

// One tracing call; returns whether the particle is appended to the next live list.
inline bool trace(Particle& p, const Grid<float>& h, TraceGrids& g, const std::vector<std::pair<float, float>>& dirs) {
    // Reset so an early return leaves no points, which render skips because n <= 0.
    p.point_count = 0;
    float px = p.position[0], py = p.position[1];
    if (!inside(h, px, py)) {
        p.inactive = 1;
        return false;
    }
    auto visit = [&](float x, float y, bool count_visits) {
        const int cx = int(x), cy = int(y);
        g.flow_map.at(cy, cx) += 1.0f;
        if (count_visits) g.visits.at(cy, cx) += 1.0f;
        g.pending.at(cy, cx) += 1;
    };
    float gx, gy;
    float m = bilinear(h, px, py, gx, gy);
    p.inactive = 0;
    // The heading is the unit downhill vector; a flat spot marks the particle inactive and skips
    // stepping, so it records only its current point.
    const float len = std::sqrt(gx * gx + gy * gy);
    float kx = 0, ky = 0;
    bool skip = false;
    if (len > 0) {
        kx = -gx / len;
        ky = -gy / len;
    } else {
        p.inactive = 1;
        skip = true;
    }
    p.previous_path_height = m;
    if (!(p.path_height > -999999.0f)) p.path_height = m;
    bool up = false, left = false;
    int k = 0;
    if (!skip) {
        // Each pass records the current point and then takes one unit step; at most 11 points are
        // recorded, and one more may be appended afterwards, so the trace arrays need room for 12.
        for (;;) {
            p.trace_points[k][0] = px;
            p.trace_points[k][1] = py;
            p.trace_heights[k] = m;
            p.trace_climbs[k] = 0;
            visit(px, py, true);
            const float tx = px + kx, ty = py + ky;
            // The step would leave the interior, so the current point becomes the last one and the
            // particle goes inactive.
            if (!inside(h, tx, ty)) {
                p.inactive = 1;
                left = true;
                ++k;
                break;
            }
            float hx, hy;
            const float th = bilinear(h, tx, ty, hx, hy);
            p.inactive = 0;
            p.direction = (p.direction + 1) & 31;
            bool stop = false;
            const float gl = std::sqrt(hx * hx + hy * hy);
            if (gl > 0) {
                // After a climb the old heading is weighted 15 rather than 0.5 against the new
                // downhill direction, plus a quarter of the jitter vector picked by direction.
                const float mom = up ? 15.0f : 0.5f;
                const auto r = dirs[size_t(p.direction)];
                const float sx = (mom * kx - hx / gl) + 0.25f * r.first;
                const float sy = (mom * ky - hy / gl) + 0.25f * r.second;
                const float sl = std::sqrt(sx * sx + sy * sy);
                if (sl > 0) {
                    kx = sx / sl;
                    ky = sy / sl;
                } else {
                    kx = ky = 0;
                    stop = true;
                }
            } else {
                kx = ky = 0;
                stop = true;
            }
            // On a climb, point k takes the higher height and records the rise as its climb.
            if (th >= m) {
                p.trace_heights[k] = th;
                p.trace_climbs[k] = th - m;
                // The post-increment stops the particle from its fifth climb onward; it also stops
                // on any climb while age + k is at most 2, for example a fresh particle climbing
                // on its second step.
                if (p.uphill_steps++ > 3 || p.age + k <= 2) {
                    p.stopped = 1;
                    stop = true;
                }
                up = true;
            } else {
                p.trace_climbs[k] = 0;
                up = false;
            }
            m = th;
            px = tx;
            py = ty;
            ++k;
            if (k == 11 || stop) break;
        }
    }
    // A trace ending on a climb, a stop or an exit parks the particle on its last recorded point
    // and leaves it out of the next live list.
    if (up || p.stopped || left) {
        if (up) p.stopped = 1;
        p.position[0] = p.trace_points[k - 1][0];
        p.position[1] = p.trace_points[k - 1][1];
        p.point_count = k;
        p.age += k;
        if (p.stopped) p.inactive = 1;
        return false;
    }
    // Otherwise the point actually reached is appended without counting a visit, the particle
    // moves there, and it stays live only if still active.
    p.trace_points[k][0] = px;
    p.trace_points[k][1] = py;
    p.trace_heights[k] = m;
    p.trace_climbs[k] = 0;
    visit(px, py, false);
    p.position[0] = px;
    p.position[1] = py;
    ++k;
    p.point_count = k;
    p.age += k;
    return p.inactive == 0;
}

// ---------------------------------------------------------------- erosion along traces

struct RenderConstants {
    float cell_scale, slope_scale;
    float erosion_strength, steep_factor, low_slope_deposit, band_deposit, carry_blend;
    float tan_steep, tan_low_slope, tan_band, level_strength;
};

struct LevelGrids {
    Grid<float> heights, deposition, erosion, visits;
    LevelGrids(const Grid<float>& h) : heights(h), deposition(h.rows, h.cols), erosion(h.rows, h.cols), visits(h.rows, h.cols) {}
};

// Renders every listed particle, summing each cell's contributions in 2^23 fixed point with
// their counts, then applies each touched cell's mean once.
inline void render(std::vector<Particle>& particles, const std::vector<uint32_t>& list, LevelGrids& g,
                   const RenderConstants& c) {
    // Sums are kept as integers keyed by (row, col), so the totals do not depend on the order in
    // which particles are added.
    std::map<std::pair<int, int>, std::pair<int64_t, int>> sums;
    for (uint32_t index : list) {
        Particle& p = particles[index];
        const int n = p.point_count;
        if (n <= 0) continue;
        const float* H = p.trace_heights;
        const int last = n - 1;
        for (int i = 0; i <= last; ++i) {
            // Neighbour indices are clamped to the trace ends; at i = 0 both i1 and i2 are 0.
            const int i1 = std::max(i - 1, 0), i2 = std::max(i - 2, 0);
            const int j1 = std::min(i + 1, last), j2 = std::min(i + 2, last);
            // Central height drop along the path, which is positive when going downhill.
            const float s = (H[i1] - H[j1]) * 0.5f * c.slope_scale;
            const float sp = std::fmax(s, 0.0f);
            // Steep points damp deposition; sp = 1 gives f = 0.5 / 5 = 0.1.
            const float f = (sp * c.steep_factor >= c.tan_steep) ? 0.5f / (1 + 4 * sp) : 1.0f;
            const float mean3 = (H[i1] + H[i] + H[j1]) * 0.33333334f;
            const float mean5 = (H[i2] + H[i1] + H[i] + H[j1] + H[j2]) * 0.2f;
            const float d3 = mean3 - H[i], d5 = mean5 - H[i];
            // A point above both local means uses the wider mean, and fill is how far the point
            // lies below the higher of the two means.
            const float smooth = (d3 < 0 && d5 < 0) ? mean5 : mean3;
            const float fill = std::fmax(std::fmax(d5, d3), 0.0f);
            float D = fill * f;
            const float b = std::fmin(H[i], smooth);
            const float a = 0.95f * H[j2] + 0.05f * H[last];
            // Erosion depth blends the drop toward a point mostly two steps ahead with a fixed
            // carry term.
            const float E = (b - a) * c.level_strength * (1 - c.carry_blend) +
                            0.15f * c.carry_blend * c.erosion_strength * c.cell_scale;
            float S = p.sediment;
            // Extra deposition on band and low slopes happens only when sediment exceeds E + fill;
            // a nearly flat slope multiplies the low-slope share by 100.
            if (S > E + fill) {
                if (0.8f * c.tan_band < s && s < 1.25f * c.tan_band) D += std::fmin(E, 0.25f * c.band_deposit * S);
                if (s < c.tan_low_slope) {
                    const float r = sp < 0.1f * c.tan_low_slope ? 100.0f : 1.0f;
                    D += std::fmin(E, 0.15f * S * c.low_slope_deposit * r);
                }
            }
            const float t = b - E;
            // Deposition on the lowered height is capped by 90% of the gap to the path height, by
            // the carried sediment and by D.
            const float q = std::fmin(std::fmin(0.9f * (p.path_height - t), S), D);
            const float hn = t + q;
            // k is nonzero only when the new height rises above the previous path height; it pulls
            // 95% of that rise back down and adds it to excess.
            const float k = std::fmin(0.95f * (p.previous_path_height - hn), 0.0f);
            p.previous_path_height = p.path_height;
            p.excess -= k;
            p.path_height = hn + k;
            const float delta = (hn + k) - H[i];
            // Lowering the height picks up sediment, while raising it costs 1.05 times the rise.
            S -= delta < 0 ? delta : 1.05f * delta;
            p.sediment = std::fmax(S, 0.0f);
            const bool end = i == 0 || i == last || p.stopped;
            // End points weigh 0.5 with count 1, and interior points weigh 2 with count 2; one
            // interior touch with delta 0.1 adds 0.2 over 2, giving M = 0.1, while one end touch
            // gives M = 0.05.
            float v = (p.stopped ? 0.0f : end ? 0.5f : 2.0f) * delta;
            if (p.trace_climbs[i] > 0) v = std::fmax(v, p.trace_climbs[i]);
            const float scaled = v * 8388608.0f;
            // NaN contributes zero, and values are clamped to plus or minus 1099511627776 fixed
            // units before the integer sum.
            const int64_t fixed = std::isnan(scaled) ? 0 : int64_t(std::fmax(std::fmin(scaled, 1099511627776.0f), -1099511627776.0f));
            auto& cell = sums[{int(p.trace_points[i][1]), int(p.trace_points[i][0])}];
            cell.first += fixed;
            cell.second += end ? 1 : 2;
        }
    }
    for (auto& [yx, sw] : sums) {
        const auto [y, x] = yx;
        // Scaling by 2^-23 undoes the fixed point, so a fixed value of 4194304 comes back as 0.5.
        const float M = (float(sw.first) * 1.1920929e-7f) / float(sw.second);
        g.heights.at(y, x) += M;
        // Deposition gains a positive mean in full but loses only 95% of a negative one, floored
        // at zero; erosion gains the magnitude of a negative mean.
        g.deposition.at(y, x) = std::fmax(g.deposition.at(y, x) + (M > 0 ? M : 0.95f * M), 0.0f);
        g.erosion.at(y, x) -= std::fmin(M, 0.0f);
        g.visits.at(y, x) = 0;
    }
}

// ---------------------------------------------------------------- shaping

struct ShapeConstants {
    float cell_scale, weight, gain, strength;
};

inline void shape(Grid<float>& heights, Grid<float>& erosion, const ShapeConstants& c) {
    // Neighbours are read from a copy taken before any update, with edges clamped, so the result
    // does not depend on visit order.
    const Grid<float> before = heights;
    const int R = heights.rows, C = heights.cols;
    for (int r = 0; r < R; ++r) {
        for (int x = 0; x < C; ++x) {
            auto H = [&](int y, int xx) { return before.at(std::clamp(y, 0, R - 1), std::clamp(xx, 0, C - 1)); };
            const float g = H(r, x);
            const float NW = H(r - 1, x - 1), N = H(r - 1, x), NE = H(r - 1, x + 1), W = H(r, x - 1), E = H(r, x + 1),
                        SW = H(r + 1, x - 1), S = H(r + 1, x), SE = H(r + 1, x + 1);
            const float d = c.cell_scale;
            float t = 0, m = 0;
            // Only lower neighbours count, and cell_scale cancels out of D; one neighbour 1 lower
            // with d = 0.5 gives t = 2, m = -2 and D = -1, while a pit gives D = 0.
            for (float n : {NW, N, NE, W, E, SW, S, SE}) {
                if (n < g) {
                    t += (g - n) / d;
                    m += (g - n) * (g - n) / d;
                }
            }
            m = -m;
            const float D = t > 0 ? m / t : 0.0f;
            // The Laplacian weights sum to about 1, so L is near zero on flat or planar ground.
            const float L = g - 0.1464472f * ((W + N + E + S) + 0.7071f * (NE + NW + SW + SE));
            // Sobel gradient scaled by 1/8.
            const float gx = ((NE + 2 * E + SE) - (NW + 2 * W + SW)) * 0.125f;
            const float gy = ((SW + 2 * S + SE) - (NW + 2 * N + NE)) * 0.125f;
            const float G = std::sqrt(gx * gx + gy * gy);
            const float w = c.weight;
            const float F = 0.9f * (w * w);
            const float T = w * (G * (1 - F) - F * D);
            // The curvature term vanishes at weight 1, and the two penalties start once T exceeds
            // d and 0.3d.
            const float I = L * c.gain * 0.02f * (w - 1) - 30 * std::fmax(0.0f, T - d) - 0.7f * std::fmax(0.0f, T - 0.3f * d);
            // Since D <= 0, and D = 0 in a pit, a pit is never lowered and no cell drops below
            // strength * D.
            const float v = std::fmax(I, D) * c.strength;
            heights.at(r, x) += v;
            erosion.at(r, x) += v;
        }
    }
}

// ---------------------------------------------------------------- pyramid

struct Taps {
    int cy, cx, ny, nx;
};

// Own coarse cell plus the neighbour on the side the fine sample lies; with hc = 3, y = 5 gives cy
// = 2 and ny = 3 clamped to 2, and y = 0 gives ny = 0.
inline Taps taps(int y, int x, int hc, int wc) {
    Taps t;
    t.cy = std::min(y / 2, hc - 1);
    t.cx = std::min(x / 2, wc - 1);
    t.ny = std::clamp(y % 2 ? y / 2 + 1 : y / 2 - 1, 0, hc - 1);
    t.nx = std::clamp(x % 2 ? x / 2 + 1 : x / 2 - 1, 0, wc - 1);
    return t;
}

// Computes fine minus the 9-3-3-1 upsample, using its own fma order, so rounding can differ
// slightly from fine - up(A).
inline Grid<float> detail(const Grid<float>& fine, const Grid<float>& A) {
    Grid<float> out(fine.rows, fine.cols);
    for (int y = 0; y < fine.rows; ++y)
        for (int x = 0; x < fine.cols; ++x) {
            const Taps t = taps(y, x, A.rows, A.cols);
            const float inner = std::fma(9.0f, A.at(t.cy, t.cx), A.at(t.ny, t.nx));
            const float outer = std::fma(-3.0f, A.at(t.ny, t.cx) + A.at(t.cy, t.nx), -inner);
            out.at(y, x) = std::fma(0.0625f, outer, fine.at(y, x));
        }
    return out;
}

inline float up(const Grid<float>& A, const Taps& t) {
    // The weights sum to 16/16, so a uniform grid of 10 gives (90 + 10 + 60) * 0.0625 = 10
    // exactly.
    return (std::fma(A.at(t.cy, t.cx), 9.0f, A.at(t.ny, t.nx)) + 3.0f * (A.at(t.ny, t.cx) + A.at(t.cy, t.nx))) * 0.0625f;
}

struct Folded {
    Grid<float> heights, deposition, erosion;
};

inline Folded reconstruct(const Grid<float>& ch, const Grid<float>& cd, const Grid<float>& ce, const Grid<float>& detail,
                          float s) {
    Folded out{Grid<float>(detail.rows, detail.cols), Grid<float>(detail.rows, detail.cols),
               Grid<float>(detail.rows, detail.cols)};
    for (int y = 0; y < detail.rows; ++y)
        for (int x = 0; x < detail.cols; ++x) {
            const Taps tp = taps(y, x, ch.rows, ch.cols);
            float v = up(ch, tp), t = up(cd, tp);
            const float u = up(ce, tp), d = detail.at(y, x);
            // Zero, negative or NaN deposition simply adds the detail.
            if (!(t > 0)) {
                v = v + d;
            } else if (!(t - d > 0)) {
                float ratio = s / u;
                if (std::isnan(ratio)) ratio = 1;
                v = v + (d - t) * std::max(std::min(ratio, 1.0f), 0.1f);
                t = 0;
            } else if (d > 0) {
                float m = 2 * s / t - 0.25f;
                m = std::isnan(m) ? 1.0f : std::min(m, 1.0f);
                const float w = m * d;
                v = v + w;
                t = t - w;
            }
            out.deposition.at(y, x) = t;
            // Erosion keeps only the part not explained by detail, floored at zero, so u = 0 and d
            // = -1 give 1.
            const float e = u - d;
            out.erosion.at(y, x) = std::isnan(e) ? 0.0f : std::max(e, 0.0f);
            out.heights.at(y, x) = v;
        }
    return out;
}

}  // namespace naive
