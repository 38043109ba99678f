// The rivers run from the pyramid on, as plain sequential loops over std::vector grids: levels,
// floods, traces, meanders, carve smoothing, folds, and the final water surface, beds and banks.
// It starts from the noisy and clean root terrain, the sources and the 32 directions, which it
// takes as inputs.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <velun/hydrology.h>

#include "hydrology_test_support.h"
#include "naive_flood.h"

namespace naive_rivers {

// A plain 2D float vector, zero by default.
struct V2 {
    float x = 0.0f, y = 0.0f;
};

struct Inputs {
    int32_t n = 0;
    std::vector<float> noisy, clean;  // root heights after the noise, and the host terrain
    std::vector<V2> sources;          // in 0..1
    std::array<V2, 32> directions{};
};

struct Outputs {
    std::vector<float> heights, mask, depth, water_surface, direction_r, direction_g, direction_b;
};

using hydrology_test::clamp_index;

// Rows and columns at offsets -2..2.
constexpr float gaussian[5][5] = {
    {0.003765f, 0.015019f, 0.023792f, 0.015019f, 0.003765f},
    {0.015019f, 0.059912f, 0.094907f, 0.059912f, 0.015019f},
    {0.023792f, 0.094907f, 0.150342f, 0.094907f, 0.023792f},
    {0.015019f, 0.059912f, 0.094907f, 0.059912f, 0.015019f},
    {0.003765f, 0.015019f, 0.023792f, 0.015019f, 0.003765f},
};

// Returns centre for offset (0, 0), corner for a diagonal offset, and edge for an orthogonal one.
inline float weight3(int i, int j, float corner, float edge, float centre) {
    return (i == 0 && j == 0) ? centre : (i != 0 && j != 0 ? corner : edge);
}

// One pass of the water surface's smoothing on a w x h grid: a carved cell takes the weighted mean
// of its carved neighbours, any other is pulled toward its lower neighbours; none rises above its
// base less 0.00001.
inline std::vector<float> water_surface_pass(const std::vector<float>& S, const std::vector<float>& base,
                                             const std::vector<float>& carve, int32_t w, int32_t h) {
    // Out-of-range reads repeat the nearest edge cell.
    auto get = [w, h](const std::vector<float>& g, int32_t x, int32_t y) {
        return g[size_t(clamp_index(x, w - 1)) + size_t(clamp_index(y, h - 1)) * size_t(w)];
    };
    std::vector<float> next(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The surface may never rise above base less 0.00001.
            const float cap = get(base, x, y) - 0.00001f, l = get(S, x, y);
            float v;
            // A carved cell takes the mean of neighbours whose carve is positive, with weights 21
            // for corners, 31 for edges and 12 for the centre; it includes itself only if its own
            // carve is positive. With no such neighbours it keeps its value.
            if (get(carve, x, y) != 0.0f) {
                float sum = 0.0f, weight = 0.0f;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i)
                        if (get(carve, x + i, y + j) > 0.0f) {
                            const float wt = weight3(i, j, 21.0f, 31.0f, 12.0f);
                            sum += wt * get(S, x + i, y + j);
                            weight += wt;
                        }
                v = weight > 0.0f ? std::min(sum / weight, cap) : l;
            } else {
                float corners = 0.0f, edges = 0.0f;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i)
                        if (i || j) (i && j ? corners : edges) += std::min(get(S, x + i, y + j), l);
                v = std::min(std::min(cap, (21.0f * corners + 31.0f * edges + 12.0f * l) / 220.0f), l);
            }
            next[size_t(x) + size_t(y) * size_t(w)] = v;
        }
    return next;
}

// Divides by the larger absolute component, so that component becomes ±1. Example: (0.6, -0.3)
// becomes (1, -0.5). Callers check for the zero vector first.
inline V2 by_larger(V2 v) {
    const float m = std::max(std::fabs(v.x), std::fabs(v.y));
    return {v.x / m, v.y / m};
}

// One pyramid level. residual and base_residual keep what the coarser copy loses. flow counts
// river passes per cell, and carve and base_carve are offsets added to heights and base.
// has_coarser is false only on the coarsest level.
struct Level {
    int32_t n = 0;
    int32_t index = 0;
    bool has_coarser = true;
    std::vector<float> heights, base, residual, base_residual, flow, carve, base_carve;
    std::vector<V2> direction;
    std::vector<int2> parent;
    float& at(std::vector<float>& g, int32_t x, int32_t y) { return g[size_t(x) + size_t(y) * size_t(n)]; }
    float get(const std::vector<float>& g, int32_t x, int32_t y) const {
        return g[size_t(clamp_index(x, n - 1)) + size_t(clamp_index(y, n - 1)) * size_t(n)];
    }
};

// Each coarse cell is the 5 x 5 Gaussian around fine cell (2X, 2Y), with edges clamped and the sum
// divided by a fixed constant. An odd n drops its last row and column.
inline std::vector<float> downsample(const std::vector<float>& fine, int32_t n) {
    const int32_t c = n >> 1;
    std::vector<float> out(size_t(c) * size_t(c));
    for (int32_t Y = 0; Y < c; ++Y)
        for (int32_t X = 0; X < c; ++X) {
            float sum = 0.0f;
            for (int dr = -2; dr <= 2; ++dr)
                for (int dc = -2; dc <= 2; ++dc)
                    sum += gaussian[dr + 2][dc + 2] * fine[size_t(clamp_index(2 * X + dc, n - 1)) +
                                                           size_t(clamp_index(2 * Y + dr, n - 1)) * size_t(n)];
            out[size_t(X) + size_t(Y) * size_t(c)] = sum / 0.99999803f;
        }
    return out;
}

// The coarse cells whose fine position lies within 2 of (x, y), in increasing coarse order.
inline float upsampled(const std::vector<float>& coarse, int32_t c, int32_t x, int32_t y) {
    float sum = 0.0f, weight = 0.0f;
    for (int32_t Y = y / 2 - 1; Y <= y / 2 + 1; ++Y)
        for (int32_t X = x / 2 - 1; X <= x / 2 + 1; ++X) {
            const int32_t dx = x - 2 * X, dy = y - 2 * Y;
            if (dx < -2 || dx > 2 || dy < -2 || dy > 2) continue;
            const float w = gaussian[dy + 2][dx + 2];
            sum += w * coarse[size_t(clamp_index(X, c - 1)) + size_t(clamp_index(Y, c - 1)) * size_t(c)];
            weight += w;
        }
    return sum / weight;
}

// Does nothing unless the cell lies strictly below all eight neighbours. Otherwise it rises to
// just under the lowest one: c = 1 with lowest 2 becomes 1.99999. Neighbours are read without
// clamping, so the cell must be interior.
inline void raise_pit(Level& L, std::vector<float>& g, int32_t x, int32_t y) {
    const float c = L.at(g, x, y);
    float lowest = std::numeric_limits<float>::infinity();
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
            if (i || j) {
                const float v = L.at(g, x + i, y + j);
                if (!(c < v)) return;
                lowest = std::min(lowest, v);
            }
    L.at(g, x, y) = (lowest - c) * 0.99999f + c;
}

// Raises the noisy and clean grids independently; either can change without the other.
inline void raise_single_pit(Level& L, int32_t x, int32_t y) {
    raise_pit(L, L.heights, x, y);
    raise_pit(L, L.base, x, y);
}

// A 3 x 3 blur whose weights sum to 1, taking the lower of the blurred and original values, so no
// cell ever rises.
inline std::vector<float> min_blur(const Level& L, const std::vector<float>& in) {
    std::vector<float> out(in.size());
    for (int32_t y = 0; y < L.n; ++y)
        for (int32_t x = 0; x < L.n; ++x) {
            float m = 0.0f;
            bool first = true;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    const float t = weight3(i, j, 0.07520325f, 0.12398374f, 0.20325203f) * L.get(in, x + i, y + j);
                    m = first ? t : m + t;
                    first = false;
                }
            out[size_t(x) + size_t(y) * size_t(L.n)] = std::min(L.get(in, x, y), m);
        }
    return out;
}

// On a w x h grid, so the pass's own test can use it on a grid that is not square.
inline std::vector<float> smooth_raised_carve(const std::vector<float>& in, const std::vector<float>& base,
                                              const std::vector<float>& flow, int32_t w, int32_t h) {
    auto get = [w, h](const std::vector<float>& g, int32_t x, int32_t y) {
        return g[size_t(clamp_index(x, w - 1)) + size_t(clamp_index(y, h - 1)) * size_t(w)];
    };
    std::vector<float> out = in;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            if (!(get(in, x, y) > 0.0f && get(flow, x, y) == 0.0f)) continue;
            float sum = 0.0f;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i)
                    sum += weight3(i, j, 0.07520325f, 0.12398374f, 0.20325203f) *
                           (get(base, x + i, y + j) + get(in, x + i, y + j));
            out[size_t(x) + size_t(y) * size_t(w)] = sum - get(base, x, y);
        }
    return out;
}

inline std::vector<float> smooth_raised_carve(const Level& L, const std::vector<float>& in,
                                              const std::vector<float>& base) {
    return smooth_raised_carve(in, base, L.flow, L.n, L.n);
}

// The state the naive run keeps across levels. flood_pass starts at -1 so the first flood is pass
// 0.
struct Run {
    HydrologyRiversParameters p;
    float variation, density;
    int32_t flood_pass = -1;
    std::array<V2, 32> directions;
    std::vector<V2> sources;
    std::vector<V2> flow_vectors;

    // Runs the naive flood on the level's heights and keeps its parents. Each nonzero flow is
    // turned into a direction: normalised to unit length, then scaled so its larger component is
    // ±1. Zero flows stay zero.
    void flood(Level& L) {
        ++flood_pass;
        const naive_flood_twin::NaiveFlood f = naive_flood_twin::naive_flood(L.heights, L.n);
        L.parent = f.parent;
        L.direction.assign(f.flow.size(), V2{});
        for (size_t i = 0; i < f.flow.size(); ++i) {
            V2 v{f.flow[i].x, f.flow[i].y};
            if (v.x != 0.0f || v.y != 0.0f) {
                const float length = std::sqrt(v.x * v.x + v.y * v.y);
                v = by_larger(V2{v.x / length, v.y / length});
            }
            L.direction[i] = v;
        }
    }

    // Smooths the carve along a traced path. r is the reference height: it resets to h(l) when the
    // path drops below it, and otherwise continues along slope f. f is the steepest of the slopes
    // to points about 2, 6 and 11 cells ahead and the previous slope. k marks the point that set
    // f; the slope is kept while l < k - 1 and reset afterwards. Each cell's carve moves the
    // fraction variation towards r - terrain.
    void smooth_path(Level& L, const std::vector<std::array<float, 4>>& path, bool base_pass) {
        const int32_t N = int32_t(path.size());
        if (N < 2) return;
        auto h = [&](int32_t i) { return path[size_t(i)][base_pass ? 3 : 2]; };
        std::vector<float>& terrain = base_pass ? L.base : L.heights;
        std::vector<float>& carve = base_pass ? L.base_carve : L.carve;
        float r0 = h(0), f = 0.0f;
        int32_t k = 0;
        for (int32_t l = 0; l <= N - 2; ++l) {
            const int32_t a = std::min(l + 2, N - 1), b = std::min(l + 6, N - 1), c = std::min(l + 11, N - 1);
            float r, sp;
            if (h(l) < r0) {
                r = h(l);
                sp = 0.0f;
            } else {
                r = r0;
                sp = f;
            }
            const float s2 = (h(a) - r) / float(a - l);
            const float w = ((h(b) + h(b - 1)) * 0.5f - r) / (float(b - l) - 0.5f);
            const float s3 = (h(c) - r) / float(c - l - 1);
            const float m1 = std::min(s2, sp), m2 = std::min(w, m1);
            f = std::min(s3, m2);
            int32_t next = r0 <= h(l) ? k : l;
            if (sp > s2) next = a;
            if (!(m1 <= w)) next = b - 1;
            if (m2 > s3) next = c - 1;
            k = next;
            const int32_t px = int32_t(path[size_t(l)][0]), py = int32_t(path[size_t(l)][1]);
            float& cv = L.at(carve, px, py);
            cv += (r - L.at(terrain, px, py) - cv) * variation;
            if (l < k - 1) {
                r0 = r + f;
            } else {
                f = 0.0f;
                r0 = r;
            }
        }
    }

    void trace_river(Level& L, int32_t x, int32_t y) {
        const int32_t n = L.n;
        std::vector<std::array<float, 4>> path;
        float d = L.at(L.heights, x, y), e = L.at(L.base, x, y);
        for (;;) {
            // Path entries are x, y, the carved noisy height and the carved base height. They are
            // recorded only when variation is positive.
            if (variation > 0.0f) path.push_back({float(x), float(y), d, e});
            if (x == 0 || y == 0 || x >= n - 1 || y >= n - 1) break;
            // On levels of 256 cells or more, pits along the path are raised in both grids before
            // the parent is read.
            if (n >= 256) raise_single_pit(L, x, y);
            const int2 q = L.parent[size_t(x) + size_t(y) * size_t(n)];
            // Stops where the parent is not an 8-neighbour.
            if (std::abs(q.x - x) > 1 || std::abs(q.y - y) > 1) break;
            const float m = L.at(L.heights, q.x, q.y);
            float& c = L.at(L.carve, q.x, q.y);
            // Lowers the parent so its carved height does not exceed the carved height d upstream,
            // and never undoes an earlier deeper cut. d then becomes the parent's carved height.
            c = std::min(c, std::min(m, d) - m);
            L.at(L.flow, q.x, q.y) += 1.0f;
            d = m + c;
            const float mb = L.at(L.base, q.x, q.y);
            float& cb = L.at(L.base_carve, q.x, q.y);
            cb = std::min(cb, std::min(mb, e) - mb);
            e = mb + cb;
            x = q.x;
            y = q.y;
        }
        if (variation > 0.0f && L.has_coarser) {
            smooth_path(L, path, false);
            smooth_path(L, path, true);
        }
    }

    // A flow-weighted mean of carved base heights over 3 x 3, with weights 21, 31 and 24, so only
    // cells with rivers count. With no flow nearby it returns the cell's own carved base.
    static float smoothed_base_height(Level& L, int32_t x, int32_t y) {
        float sum = 0.0f, weight = 0.0f;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) {
                const float w = weight3(i, j, 21.0f, 31.0f, 24.0f) * L.get(L.flow, x + i, y + j);
                sum += w * (L.get(L.base, x + i, y + j) + L.get(L.base_carve, x + i, y + j));
                weight += w;
            }
        if (weight == 0.0f) return L.at(L.base, x, y) + L.at(L.base_carve, x, y);
        return sum / weight;
    }

    // Blends the cell's direction by b towards the flow-weighted mean of neighbour directions,
    // with a centre weight of 48. When n is at least 171 and the cell is interior, a pull of
    // weight 10 is added towards the cell found m = 3n/512 parent steps downstream; for n = 512, m
    // = 3.
    static void steer_direction(Level& L, int32_t x, int32_t y, float b) {
        const int32_t n = L.n;
        float W = 0.0f;
        V2 V;
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) {
                const int32_t cx = clamp_index(x + i, n - 1), cy = clamp_index(y + j, n - 1);
                const float w = weight3(i, j, 21.0f, 31.0f, 48.0f) * L.at(L.flow, cx, cy);
                W += w;
                const V2 d = L.direction[size_t(cx) + size_t(cy) * size_t(n)];
                V = V2{V.x + d.x * w, V.y + d.y * w};
            }
        const int32_t m = 3 * n / 512;
        if (!(x == 0 || y == 0 || x == n - 1 || y == n - 1) && m >= 1) {
            int2 q(x, y);
            for (int32_t s = 0; s < m; ++s) {
                if (q.x == 0 || q.y == 0 || q.x == n - 1 || q.y == n - 1) break;
                q = L.parent[size_t(q.x) + size_t(q.y) * size_t(n)];
            }
            const float dx = float(q.x - x), dy = float(q.y - y);
            const float len = std::max(std::fabs(dx), std::fabs(dy));
            W += 10.0f;
            if (len > 0.0f) V = V2{V.x + dx * 10.0f * (1.0f / len), V.y + dy * 10.0f * (1.0f / len)};
        }
        if (W > 0.0f && (V.x != 0.0f || V.y != 0.0f)) {
            const V2 target = by_larger(V2{V.x / W, V.y / W});
            V2& cell = L.direction[size_t(x) + size_t(y) * size_t(n)];
            const V2 mixed{target.x * b + cell.x * (1.0f - b), target.y * b + cell.y * (1.0f - b)};
            cell = (mixed.x == 0.0f && mixed.y == 0.0f) ? mixed : by_larger(mixed);
        }
    }

    // Bilinearly interpolates the direction grid at a fractional position, clamping at the edges.
    V2 sample_direction(const Level& L, float x, float y) const {
        const int32_t n = L.n;
        const float fx = std::floor(x), fy = std::floor(y);
        const int32_t ix = clamp_index(int32_t(fx), n - 1), iy = clamp_index(int32_t(fy), n - 1);
        const int32_t ix1 = clamp_index(ix + 1, n - 1), iy1 = clamp_index(iy + 1, n - 1);
        const float tx = x - fx, ty = y - fy;
        auto d = [&](int32_t i, int32_t j) { return L.direction[size_t(i) + size_t(j) * size_t(n)]; };
        auto lerp = [](V2 a, V2 b, float t) { return V2{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; };
        return lerp(lerp(d(ix, iy), d(ix1, iy), tx), lerp(d(ix, iy1), d(ix1, iy1), tx), ty);
    }

    // Bilinear gradient of flow in excess of 20.
    static V2 excess_gradient(const Level& L, float x, float y) {
        const int32_t n = L.n;
        const int32_t ix = clamp_index(int32_t(x), n - 1), iy = clamp_index(int32_t(y), n - 1);
        const int32_t ix1 = clamp_index(ix + 1, n - 1), iy1 = clamp_index(iy + 1, n - 1);
        const float tx = x - float(int32_t(x)), ty = y - float(int32_t(y));
        auto v = [&](int32_t i, int32_t j) { return std::max(0.0f, L.get(L.flow, i, j) - 20.0f); };
        return V2{(v(ix1, iy) - v(ix, iy)) * (1.0f - ty) + (v(ix1, iy1) - v(ix, iy1)) * ty,
                  (v(ix, iy1) - v(ix, iy)) * (1.0f - tx) + (v(ix1, iy1) - v(ix1, iy)) * tx};
    }

    // Walks a river from a source along the interpolated direction field, one unit per step in the
    // larger axis. It adds momentum from the previous step, one of 32 directions as jitter, and a
    // push away from rising excess flow. Each destination cell is carved to at most the upstream
    // carved height and has its flow counted. The walk ends at the border, off the grid, on a zero
    // direction, or after 2n steps.
    void meander_river(Level& L, float x, float y, int32_t t) {
        const int32_t n = L.n;
        const float meander = p.meander;
        // Momentum scale. Example: n = 1024 with meander 1 gives 0.1024.
        const float d = 2.0f * float(n) * 0.00005f * meander;
        float e = L.at(L.heights, int32_t(x), int32_t(y));
        float eb = L.at(L.base, int32_t(x), int32_t(y));
        V2 previous;
        float previous_strength = 0.0f;
        int32_t k = t;
        if (int32_t(x) == 0) return;
        for (int64_t i = 0;; ++i) {
            const int32_t cx = int32_t(x), cy = int32_t(y);
            if (cy == 0 || cx >= n - 1 || cy >= n - 1) return;
            raise_single_pit(L, cx, cy);
            // Cycles through the 32 directions, starting just after the source's index, so
            // different sources follow different sequences.
            k = (k + 1) & 31;
            const float J = std::max(0.0f, L.at(L.flow, cx, cy) - 20.0f);
            V2 D = sample_direction(L, x - 0.5f, y - 0.5f);
            if (D.x == 0.0f && D.y == 0.0f) return;
            D = by_larger(D);
            V2 G = excess_gradient(L, x - 0.5f, y - 0.5f);
            if (G.x != 0.0f || G.y != 0.0f) G = by_larger(G);
            V2 R = D;
            // Momentum applies only when the new direction does not turn back on the previous
            // step. On the first step the previous step is zero, so the dot product is 0 and this
            // branch still runs.
            if (D.x * previous.x + D.y * previous.y >= 0.0f) {
                const float S = std::max(J, previous_strength);
                // The grouping of the products is left open; this one folds the scalars first.
                const float pull = 0.2f * meander, push = -0.04f * S * meander * d;
                R = V2{previous.x * S * d + D.x + directions[size_t(k)].x * pull + G.x * push,
                       previous.y * S * d + D.y + directions[size_t(k)].y * pull + G.y * push};
            }
            const V2 step = (R.x == 0.0f && R.y == 0.0f) ? R : by_larger(R);
            V2& here = flow_vectors[size_t(cx) + size_t(cy) * size_t(n)];
            here = V2{here.x + R.x, here.y + R.y};
            x += step.x;
            y += step.y;
            if (!(x > -1.0f && x < float(n) && y > -1.0f && y < float(n))) return;
            const int32_t nx = int32_t(x), ny = int32_t(y);
            V2& there = flow_vectors[size_t(nx) + size_t(ny) * size_t(n)];
            there = V2{there.x + R.x, there.y + R.y};
            const float z = L.at(L.heights, nx, ny);
            float& c = L.at(L.carve, nx, ny);
            c = std::min(c, std::min(z, e) - z);
            const float zb = L.at(L.base, nx, ny);
            float& cb = L.at(L.base_carve, nx, ny);
            cb = std::min(cb, std::min(zb, eb) - zb);
            // From the third step on, the base target becomes the flow-weighted carved base around
            // the new cell, and the base carve is lowered to match.
            eb = i > 1 ? smoothed_base_height(L, nx, ny) : zb;
            cb = std::min(cb, eb - zb);
            float& f = L.at(L.flow, nx, ny);
            f += 1.0f;
            // Steers on a cell's first visit, once its flow passes 500 - 420 * meander (290 for
            // meander 0.5), and whenever k wraps to 0.
            if (f <= 1.0f || f > 500.0f - 420.0f * meander || k == 0)
                steer_direction(L, nx, ny, std::min(1.0f, f * 0.04f * meander));
            if (i > 2 * int64_t(n) || nx == 0) return;
            e = z + c;
            previous = step;
            previous_strength = J;
        }
    }

    // On coarser levels, T = count * density / source_count parent chains are traced, reusing
    // sources modulo the count. On the root, max(1, (n / 512) * density / source_count) times
    // count meanders run; n / 512 is integer division, so below 512 exactly count run.
    void trace_level(Level& L) {
        const int32_t n = L.n;
        const size_t count = sources.size();
        if (count > 0 && p.source_count > 0) {
            if (L.index > 0) {
                const int32_t T = int32_t(float(count) * density / float(p.source_count));
                for (int32_t t = 0; t < T; ++t) {
                    const V2 s = sources[size_t(t) % count];
                    trace_river(L, std::min(n - 1, int32_t(float(n) * s.x)), std::min(n - 1, int32_t(float(n) * s.y)));
                }
            } else {
                const float g = float(n / 512) * density / float(p.source_count);
                const int32_t T = int32_t(float(count) * std::max(1.0f, g));
                for (int32_t t = 0; t < T; ++t) {
                    const V2 s = sources[size_t(t) % count];
                    meander_river(L, (float(n) - 0.1f) * s.x, (float(n) - 0.1f) * s.y, t);
                }
            }
        }
        if (L.index > 0) {
            // Coarser levels sink further in proportion to the square root of flow. Example: n =
            // 64 and flow 4 give 2 * (-0.0003125) = -0.000625.
            const float k = 4.0f * (-0.005f / float(n));
            for (size_t i = 0; i < L.carve.size(); ++i) L.carve[i] += k * std::sqrt(L.flow[i]);
        }
        // The coarsest level gets a single min-blur and none of the raised-carve smoothing.
        if (!L.has_coarser) {
            L.carve = min_blur(L, L.carve);
            L.base_carve = min_blur(L, L.base_carve);
            return;
        }
        // After the third flood the blurs repeat twice. Raised-carve smoothing starts from the
        // third flood.
        const int repeats = flood_pass > 2 ? 2 : 1;
        for (int i = 0; i < repeats; ++i) L.carve = min_blur(L, min_blur(L, L.carve));
        if (flood_pass >= 2)
            for (int i = 0; i < repeats; ++i)
                L.carve = smooth_raised_carve(L, smooth_raised_carve(L, L.carve, L.heights), L.heights);
        for (int i = 0; i < repeats; ++i) L.base_carve = min_blur(L, min_blur(L, L.base_carve));
        if (flood_pass >= 2)
            for (int i = 0; i < repeats; ++i)
                L.base_carve = smooth_raised_carve(L, smooth_raised_carve(L, L.base_carve, L.base), L.base);
    }
};

// Mean over the 3 x 3 cells whose mask is positive (21 corners, 31 edges, 48 c centre).
template <class T, class Add, class Scale>
std::vector<T> smooth_masked(const std::vector<T>& grid, const std::vector<float>& mask, int32_t n, bool zero_empty,
                             float c, Add add, Scale scale) {
    std::vector<T> out(grid.size());
    auto idx = [n](int32_t x, int32_t y) {
        return size_t(clamp_index(x, n - 1)) + size_t(clamp_index(y, n - 1)) * size_t(n);
    };
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            T sum{};
            float weight = 0.0f;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i) {
                    if (!(mask[idx(x + i, y + j)] > 0.0f)) continue;
                    const float w = weight3(i, j, 21.0f, 31.0f, 48.0f * c);
                    sum = add(sum, scale(grid[idx(x + i, y + j)], w));
                    weight += w;
                }
            // Every cell is considered, and the outside factor is 1 in every use here.
            out[idx(x, y)] = weight > 0.0f ? scale(sum, 1.0f / weight) : (zero_empty ? T{} : grid[idx(x, y)]);
        }
    return out;
}

inline std::vector<float> smooth_scalar(const std::vector<float>& g, const std::vector<float>& mask, int32_t n,
                                        bool zero_empty) {
    return smooth_masked(g, mask, n, zero_empty, 1.0f, [](float a, float b) { return a + b; },
                         [](float a, float w) { return a * w; });
}

inline Outputs run(const Inputs& in, const HydrologyRiversParameters& p) {
    const int32_t n = in.n;
    Run r;
    r.p = p;
    // Maps variation exponentially, so 0 gives 0 and 1 gives 1, while 0.5 gives about 0.12; values
    // of zero or below pass through unchanged.
    r.variation = p.variation > 0.0f ? (std::exp(4.0f * p.variation) - 1.0f) / (std::exp(4.0f) - 1.0f) : p.variation;
    r.density = p.river_density * 4000.0f;
    r.directions = in.directions;
    r.sources = in.sources;

    // The pyramid; each finer level keeps what its coarser copy loses.
    const int32_t L = int32_t(std::log(double(n)) / double(0.6931472f) - 3.0 + double(p.extra_levels));
    std::vector<Level> levels(1);
    levels[0].n = n;
    levels[0].heights = in.noisy;
    levels[0].base = in.clean;
    for (int32_t l = 1; l < L; ++l) {
        Level& f = levels.back();
        Level c;
        c.n = f.n >> 1;
        c.index = f.index + 1;
        c.heights = downsample(f.heights, f.n);
        c.base = downsample(f.base, f.n);
        // Residuals let the finer level be rebuilt as upsampled coarse plus residual.
        f.residual.resize(f.heights.size());
        f.base_residual.resize(f.heights.size());
        for (int32_t y = 0; y < f.n; ++y)
            for (int32_t x = 0; x < f.n; ++x) {
                f.at(f.residual, x, y) = f.at(f.heights, x, y) - upsampled(c.heights, c.n, x, y);
                f.at(f.base_residual, x, y) = f.at(f.base, x, y) - upsampled(c.base, c.n, x, y);
            }
        levels.push_back(std::move(c));
    }
    levels.back().has_coarser = false;
    for (Level& l : levels) {
        const size_t cells = size_t(l.n) * size_t(l.n);
        l.flow.assign(cells, 0.0f);
        l.carve.assign(cells, 0.0f);
        l.base_carve.assign(cells, 0.0f);
    }

    // Works from coarse to fine. Each level is flooded, traced and carved, and then the next finer
    // level is rebuilt from its carved, upsampled heights. A coarse river therefore reaches every
    // finer level.
    for (size_t l = levels.size() - 1; l > 0; --l) {
        Level& c = levels[l];
        r.flood(c);
        r.trace_level(c);
        for (size_t i = 0; i < c.heights.size(); ++i) {
            c.heights[i] += c.carve[i];
            c.base[i] += c.base_carve[i];
        }
        Level& f = levels[l - 1];
        for (int32_t y = 0; y < f.n; ++y)
            for (int32_t x = 0; x < f.n; ++x) {
                f.at(f.heights, x, y) = upsampled(c.heights, c.n, x, y) + f.at(f.residual, x, y);
                const float res = f.at(f.base_residual, x, y);
                // Negative base residuals are damped where rivers run: flow 4 keeps exp(-1), about
                // 0.37, of them. Positive residuals are kept in full.
                const float k = res > 0.0f ? 1.0f : std::exp(-0.25f * upsampled(c.flow, c.n, x, y));
                f.at(f.base, x, y) = upsampled(c.base, c.n, x, y) + k * res;
            }
    }

    Level& root = levels[0];
    const size_t cells = size_t(n) * size_t(n);
    r.flood(root);
    r.flow_vectors.assign(cells, V2{});
    r.trace_level(root);

    // Eight smoothing passes over cells with flow, with a centre weight of 48 * 0.25 = 12.
    for (int i = 0; i < 8; ++i)
        r.flow_vectors = smooth_masked(r.flow_vectors, root.flow, n, false, 0.25f,
                                       [](V2 a, V2 b) { return V2{a.x + b.x, a.y + b.y}; },
                                       [](V2 a, float w) { return V2{a.x * w, a.y * w}; });

    Outputs o;
    o.direction_r.resize(cells);
    o.direction_g.resize(cells);
    o.direction_b.assign(cells, 0.5019608f);
    for (size_t i = 0; i < cells; ++i) {
        root.heights[i] += root.carve[i];
        V2 v = r.flow_vectors[i];
        // Maps each direction component from -1..1 to 0..1; cells with no flow vector get the same
        // constant as the blue channel.
        if (v.x != 0.0f || v.y != 0.0f) {
            v = by_larger(v);
            o.direction_r[i] = v.x * 0.5f + 0.5f;
            o.direction_g[i] = v.y * 0.5f + 0.5f;
        } else {
            o.direction_r[i] = o.direction_g[i] = 0.5019608f;
        }
        // Only lowering base carves are applied to the root.
        root.base_carve[i] = std::min(root.base_carve[i], 0.0f);
        root.base[i] += root.base_carve[i];
    }

    // From here the clean carved terrain.
    std::vector<float> h = root.base;
    // carve here holds heights, not offsets. The first smoothing, masked by flow, zeroes cells
    // with no flowing neighbour. The second smooths the remaining positive cells among themselves.
    std::vector<float> carve = h;
    o.water_surface = h;
    carve = smooth_scalar(carve, root.flow, n, true);
    carve = smooth_scalar(carve, carve, n, false);
    for (size_t i = 0; i < cells; ++i) {
        if (carve[i] > 0.0f)
            o.water_surface[i] = carve[i];
        else
            o.water_surface[i] -= 0.00001f;
    }

    std::vector<float> S = o.water_surface;
    // Five passes, each capped just under the carved base.
    for (int pass = 0; pass < 5; ++pass) S = water_surface_pass(S, h, carve, n, n);

    auto get = [n](const std::vector<float>& g, int32_t x, int32_t y) {
        return g[size_t(clamp_index(x, n - 1)) + size_t(clamp_index(y, n - 1)) * size_t(n)];
    };

    o.mask.resize(cells);
    o.depth.resize(cells);
    for (size_t i = 0; i < cells; ++i) {
        const float f = root.flow[i];
        o.mask[i] = f > 0.0f ? 1.0f : 0.0f;
        // Depth saturates with flow: flow 100 gives (1 - exp(-0.5)), about 0.39, times depth times
        // 0.005. Wet cells drop that far below the surface.
        const float d = (1.0f - std::exp(-0.005f * f)) * p.depth * 0.005f;
        o.depth[i] = d;
        if (d > 0.0f) h[i] = S[i] - d;
    }

    // Four bank passes. Each cell blends towards its 3 x 3 mean (21, 31, 48, summing to 256) by m
    // = min(25, 3 x 3 flow) * 0.04, so a flow of 25 or more replaces it fully. The mean is
    // rejected if it would put a dry cell below the surface or a wet cell above it.
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<float> next(cells);
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                float F = 0.0f, corners = 0.0f, edges = 0.0f;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) {
                        F += get(root.flow, x + i, y + j);
                        if (i || j) (i && j ? corners : edges) += get(h, x + i, y + j);
                    }
                const float H = get(h, x, y), m = std::min(25.0f, F) * 0.04f;
                float t = (21.0f * corners + 31.0f * edges + 48.0f * H) / 256.0f;
                if (get(root.flow, x, y) <= 0.0f ? t < get(S, x, y) : t > get(S, x, y)) t = H;
                next[size_t(x) + size_t(y) * size_t(n)] = (1.0f - m) * H + m * t;
            }
        h = std::move(next);
    }

    o.heights.resize(cells);
    for (size_t i = 0; i < cells; ++i)
        o.heights[i] = std::max(0.0f, p.use_water_surface && root.flow[i] > 0.0f ? S[i] : h[i]);
    return o;
}

}  // namespace naive_rivers
