// Plain single-threaded twins of the thermal weathering, written from its definition: every
// kernel, a level's rounds, the pyramid and the whole driver. Sums over neighbours run row by
// row (dy, then dx), the order the library fixes, so results compare bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <velun/thermal.h>

#include "support/field.h"

namespace naive {

using test_grids::Field;
using test_grids::random_field;

// A smooth hill plus noise: steep enough to weather and slide.
inline Field terrain(int W, int H, unsigned seed, float amplitude) {
    // Builds a hill whose peak sits at half the width and 0.4 of the height, scaled by
    // `amplitude`, plus uniform noise of up to 0.15 × amplitude. The noise is drawn row by row
    // from one seeded generator, so a given seed always gives the same field.
    Field f(W, H);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float dx = (x - W * 0.5f) / W, dy = (y - H * 0.4f) / H;
            f.at(y, x) = amplitude * (std::exp(-8.0f * (dx * dx + dy * dy)) + 0.15f * u(rng));
        }
    return f;
}

// Weight given to diagonal neighbours, both in the descent term of `measure` and in every drop in
// `transport`.
constexpr float kDiag = 0.7071f;

struct Measure {
    float slope, curvature, gx, gy;
};

// Example: a lone peak of 1 on flat ground has gradient (0, 0) and direct and diagonal falls of 1.
// The descent is 0.7 × max(0.7071, 1) = 0.7, so its slope is 0.7 and its curvature is 1.
inline Measure measure(const Field& h, int y, int x) {
    const float c = h.at(y, x);
    const float N = h.cl(y - 1, x), S = h.cl(y + 1, x), Wv = h.cl(y, x - 1), E = h.cl(y, x + 1);
    const float NW = h.cl(y - 1, x - 1), NE = h.cl(y - 1, x + 1), SW = h.cl(y + 1, x - 1), SE = h.cl(y + 1, x + 1);
    Measure m;
    // The parentheses fix the order of the float additions, so the sums round exactly like the
    // library's.
    m.gx = 0.3125f * (E - Wv) + 0.09375f * ((NE - (NW + SW)) + SE);
    m.gy = 0.3125f * (S - N) + 0.09375f * ((SE + SW) - (NE + NW));
    const float g = std::sqrt(m.gx * m.gx + m.gy * m.gy);
    const float direct = std::max({c - N, c - Wv, c - E, c - S});
    const float diagonal = std::max({c - NW, c - NE, c - SW, c - SE});
    const float descent = 0.7f * std::max(kDiag * diagonal, std::max(0.0f, direct));
    m.slope = std::max(g, descent);
    const float sixth = -1.0f / 6.0f, twelfth = -1.0f / 12.0f;
    // The neighbour weights add up to 1 (4/6 + 4/12). Flat ground therefore has curvature 0, and a
    // peak above its neighbours has positive curvature.
    m.curvature = (c + (((Wv + E) + N) + S) * sixth) + ((SE + SW) + (NE + NW)) * twelfth;
    return m;
}

struct Derived {
    float cell_scale, slope_scale, talus_slope, talus_threshold, convexity, slope_weight;
};

// Example: extent 256, width 128 and height_scale 0.5 give cell_scale 4 and slope_scale 0.25.
// weathering_focus 0.1 gives convexity 0 and slope_weight 0.4, and focus 1 gives 1 for both.
inline Derived derive(const ThermalParameters& p, int W) {
    Derived d;
    d.cell_scale = p.extent / (float(W) * p.height_scale);
    d.slope_scale = 1.0f / d.cell_scale;
    const float degrees_to_half_turns = p.talus_angle * (1.0f / 180.0f);
    // The talus angle is turned into radians and passed through the arc tangent, not the tangent,
    // so 45° gives atan(π/4) ≈ 0.6658. The threshold below is the same slope expressed in height
    // units per cell.
    d.talus_slope = float(std::atan(double(degrees_to_half_turns) * M_PI));
    d.talus_threshold = d.talus_slope * d.cell_scale;
    d.convexity = std::max(0.0f, p.weathering_focus * (4.0f / 3.0f) + (-1.0f / 3.0f));
    d.slope_weight = std::min(4.0f * p.weathering_focus, 1.0f);
    return d;
}

// Ground no steeper than the talus slope gets intensity 0. Above it, positive curvature raises the
// shape factor and slope_weight blends from the base value towards t × shape.
inline float weathered(const Measure& m, float loose, const Derived& d, float rate_const, float weathering_rate) {
    const float t = d.slope_scale * m.slope;
    float i = 0.0f;
    if (t > d.talus_slope) {
        const float cw = d.convexity, base = 1.0f - cw, kc = m.curvature * d.slope_scale;
        float shape = base;
        if (kc > 0.0f) {
            const float mm = cw * 1.6f + base;
            shape = mm + mm * (cw * kc * (13.0f * cw + 7.0f));
        }
        i = base + d.slope_weight * (t * shape - base);
    }
    // A loose layer shields bedrock: with slope_scale 1, a layer of 7 gives 1 − 1.05 < 0, so
    // damping is 0 and nothing weathers.
    const float damping = std::max(0.0f, 1.0f - 0.15f * d.slope_scale * loose);
    const float amount = ((damping * rate_const) * (i * d.cell_scale)) * weathering_rate;
    // Caps the amount at the slope in height units, e.g. 0.7 on a unit peak with cell scale 1,
    // however large the rate.
    return std::min(amount, t * d.cell_scale);
}

// Kernel 1 (directed = false) or kernel 4 (directed = true).
inline void weathering_kernel(const Field& h, Field& loose, Field& weathering, const Field* mask, const Derived& d,
                              float weathering_rate, bool directed, Field* slope, Field* dir_x, Field* dir_y) {
    for (int y = 0; y < h.H; ++y)
        for (int x = 0; x < h.W; ++x) {
            const Measure m = measure(h, y, x);
            // Plain rounds store the slope for transport's threshold test. Directed rounds store a
            // direction vector instead.
            if (!directed) {
                slope->at(y, x) = m.slope;
            } else {
                const float t = d.slope_scale * m.slope;
                float fx = 0.0f, fy = 0.0f;
                // The direction is the gradient scaled by q = talus/t when t lies between half the
                // talus slope and the talus slope, and by q³ above it. Example: gradient 0.5 with
                // talus 0.75 gives q 1.5 and fx 0.75.
                if (t > 0.5f * d.talus_slope) {
                    const float q = d.talus_slope / t;
                    const float f = d.talus_slope < t ? q * (q * q) : q;
                    fx = m.gx * f;
                    fy = m.gy * f;
                }
                dir_x->at(y, x) = fx;
                dir_y->at(y, x) = fy;
            }
            // Directed rounds use 0.6 times the plain rate constant.
            float w = weathered(m, loose.at(y, x), d, directed ? 0.00264f : 0.0044f, weathering_rate);
            if (mask) w *= mask->at(y, x);
            // Weathering turns bedrock loose without changing heights. Updating `loose` in place
            // is harmless because each cell reads only its own layer, and `measure` reads only
            // heights.
            loose.at(y, x) += w;
            weathering.at(y, x) += w;
        }
}

// Excludes the one-cell border, so grids narrower than 3 in either direction have no interior
// cell.
inline bool interior(const Field& f, int y, int x) { return x > 0 && y > 0 && x < f.W - 1 && y < f.H - 1; }

// Kernels 2 and 3 (plain) or 5 and 6 (directed): returns the new heights and loose grids and
// fills `outflow` with the drop sums.
struct Transport {
    Field heights, loose, outflow;
};

// Two passes: each cell first sums its positive weighted drops into `outflow`, then each interior
// cell gathers from its neighbours. A sender gives at most min(loose, outflow) in total, shared
// out in proportion to each drop.
inline Transport transport(const Field& h, const Field& loose, const Field* slope, float threshold,
                           const Field* dir_x, const Field* dir_y, const Field* removal_mask, float removal,
                           bool directed_kernels, bool directed_flag) {
    const int W = h.W, H = h.H;
    Transport out{Field(W, H), Field(W, H), Field(W, H)};
    auto drop_weight = [](int dy, int dx) { return dx != 0 && dy != 0; };
    // Outflow.
    Field departing(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            float sum = 0.0f;
            // Directed kernels ignore slope and threshold; only border cells stay inactive there.
            const bool active = directed_kernels ? interior(h, y, x) : (slope->at(y, x) > threshold && interior(h, y, x));
            if (active) {
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (!dx && !dy) continue;
                        float drop = h.at(y, x) - h.at(y + dy, x + dx);
                        // Adding the offset times the direction makes level ground shed. With
                        // dir_x 1, the east neighbour gets drop 1, NE and SE get 0.7071 each, and
                        // the west side goes negative and is clipped.
                        if (directed_kernels) drop = (drop + dx * dir_x->at(y, x)) + dy * dir_y->at(y, x);
                        if (drop_weight(dy, dx)) drop *= kDiag;
                        sum += std::max(drop, 0.0f);
                    }
            }
            out.outflow.at(y, x) = sum;
            // Border and inactive cells have sum 0, so they lose nothing.
            departing.at(y, x) = -std::min(loose.at(y, x), sum);
        }
    // Gather.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            float in = 0.0f;
            if (interior(h, y, x)) {
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (!dx && !dy) continue;
                        const int ny = y + dy, nx = x + dx;
                        const float sent = out.outflow.at(ny, nx);
                        // Skips senders at or below the threshold, the same test the outflow pass
                        // used; border senders are caught next because their outflow is 0.
                        if (!directed_kernels && slope->at(ny, nx) <= threshold) continue;
                        if (sent <= 0.0f) continue;
                        float drop = h.at(ny, nx) - h.at(y, x);
                        // The offset points from receiver to sender here, so the direction term is
                        // subtracted to reproduce the sender's own drop.
                        if (directed_kernels) drop = (drop - dx * dir_x->at(ny, nx)) - dy * dir_y->at(ny, nx);
                        if (drop_weight(dy, dx)) drop *= kDiag;
                        in += std::max(drop, 0.0f) * std::min(loose.at(ny, nx), sent) / sent;
                    }
            }
            const float m = removal_mask ? removal_mask->at(y, x) : 1.0f;
            // Computes departing + (1 − removal × mask) × in. Example: a drop of 0.6 with loose
            // 0.3 gives departing −0.3 and the receiver in 0.3, so with k 0.2 the sender changes
            // by −0.06 and the receiver by +0.06.
            const float t = std::fma(-std::fma(removal, m, -1.0f), in, departing.at(y, x));
            const float k = directed_flag ? 0.14f : 0.2f;
            // Heights and loose layer change by the same amount, so the layer stays part of the
            // height.
            out.heights.at(y, x) = std::fma(k, t, h.at(y, x));
            out.loose.at(y, x) = std::fma(k, t, loose.at(y, x));
        }
    return out;
}

// Upsampling sum with every tap clamped (the centre only matters on odd sizes).
inline float up_sum(const Field& c, int y, int x) {
    // Even x takes the coarse neighbour to the left and odd x the one to the right; the same holds
    // for y. Weights are 9 on the centre, 3 on each edge tap and 1 on the diagonal, summing to 16,
    // which callers undo with 0.0625.
    const int cx = x / 2, cy = y / 2;
    const int nx = std::clamp(x % 2 ? cx + 1 : cx - 1, 0, c.W - 1);
    const int ny = std::clamp(y % 2 ? cy + 1 : cy - 1, 0, c.H - 1);
    const int kx = std::min(cx, c.W - 1), ky = std::min(cy, c.H - 1);
    const float s1 = c.at(ny, kx) + c.at(ky, nx);
    const float s2 = std::fma(c.at(ky, kx), 9.0f, c.at(ny, nx));
    return std::fma(s1, 3.0f, s2);
}

inline Field downsample_magic(const Field& s) {
    // Each side halves with the remainder dropped; a side of 1 stays 1.
    Field d(s.W > 1 ? s.W / 2 : s.W, s.H > 1 ? s.H / 2 : s.H);
    const float a[4] = {1, 3, 3, 1};
    for (int y = 0; y < d.H; ++y)
        for (int x = 0; x < d.W; ++x) {
            float corners = 0, edges = 0, centre = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const float v = s.cl(2 * y - 1 + j, 2 * x - 1 + i);
                    const float w = a[i] * a[j];
                    (w == 1 ? corners : w == 3 ? edges : centre) += v;
                }
            // The 4 × 4 weights are the outer product of (1, 3, 3, 1): 4 corners of 1, 8 edges of
            // 3 and 4 centres of 9, totalling 64. Each weight class is summed first and then
            // scaled by 1/64.
            d.at(y, x) = (3.0f * edges + 9.0f * centre + corners) * 0.015625f;
        }
    return d;
}

inline Field detail(const Field& fine, const Field& coarse) {
    Field d(fine.W, fine.H);
    for (int y = 0; y < fine.H; ++y)
        for (int x = 0; x < fine.W; ++x) d.at(y, x) = std::fma(up_sum(coarse, y, x), -0.0625f, fine.at(y, x));
    return d;
}

struct Level {
    Field heights, loose, weathering, detail;
    Field weathering_mask, removal_mask;  // empty (0 cells) when not in use
};

inline void reconstruct(const Level& c, Level& f, const ThermalParameters& p, bool mask) {
    // Cell scale of the coarse level, taken from its width.
    const float s = p.extent / (float(c.heights.W) * p.height_scale);
    for (int y = 0; y < f.heights.H; ++y)
        for (int x = 0; x < f.heights.W; ++x) {
            const float Hc = up_sum(c.heights, y, x) * 0.0625f;
            const float L = up_sum(c.loose, y, x) * 0.0625f;
            const float ws = up_sum(c.weathering, y, x);
            const float d = f.detail.at(y, x);
            float h, l;
            // With no loose material the full detail returns. If the layer exceeds the detail, the
            // layer absorbs it. Otherwise the layer is used up and the remaining detail returns
            // scaled down by weathering, e.g. s 1 and ws 16 give factor 0.5.
            if (L <= 0) {
                h = Hc + d;
                l = L;
            } else if (L - d > 0) {
                h = Hc;
                l = L - d;
            } else {
                h = std::fma(std::min(s / std::max(0.125f * ws, s), 1.0f), d - L, Hc);
                l = 0;
            }
            float mf = 1, mc = 1;
            if (mask) {
                mf = f.removal_mask.at(y, x);
                mc = up_sum(c.removal_mask, y, x) * 0.0625f;
            }
            // Material is removed only where the fine removal mask exceeds the upsampled coarse
            // one. Without masks both are 1, so nothing is removed.
            const float a = std::min(2.0f * std::max(mf - mc, 0.0f), 1.0f) * p.removal;
            const float r = (a > 0 && l > 0) ? a * l : 0.0f;
            f.loose.at(y, x) = l - r;
            f.heights.at(y, x) = h - r;
            // `ws` is the unnormalised 16-weight sum, so it is scaled here only after being used
            // above.
            f.weathering.at(y, x) = ws * 0.0625f;
        }
}

// One call of the round loop on a level. `on_round` is told after each round and returns
// false to stop (the host's cancel).
inline void relax(Level& lv, float rounds, int index, bool root, const ThermalParameters& p,
                  const std::function<bool()>& on_round) {
    Derived d = derive(p, lv.heights.W);
    // The last 8 rounds settle, and every round settles on the coarsest level (index 0). Example:
    // 100 rounds on the root give plain 0..79, directed 80..91 and settling 92..99.
    const float settle = index != 0 ? rounds - 8.0f : 0.0f;
    const float directed_from = rounds - std::min(rounds * 0.5f, 20.0f);
    // A mask of one cell or none counts as absent.
    const bool wmask = p.use_weathering_mask && lv.weathering_mask.cells() > 1;
    const bool rmask = p.use_removal_mask && lv.removal_mask.cells() > 1;
    // Scratch grids reused every round: plain rounds fill `slope` and directed rounds fill `dx`
    // and `dy`.
    Field slope(lv.heights.W, lv.heights.H), dx(lv.heights.W, lv.heights.H), dy(lv.heights.W, lv.heights.H);
    for (long r = 0; float(r) < rounds; ++r) {
        const bool settling = !(settle > float(r));
        const bool directed = !settling && float(r) >= directed_from && root;
        // Zeroing stays for the rest of the call, which works because settling rounds form the
        // final window.
        if (settling) d.talus_slope = d.talus_threshold = 0.0f;
        weathering_kernel(lv.heights, lv.loose, lv.weathering, wmask ? &lv.weathering_mask : nullptr, d,
                          p.weathering_rate, directed, &slope, &dx, &dy);
        // `slope` is in height units, so it is compared with the threshold in height units, not
        // the world talus slope.
        Transport t = transport(lv.heights, lv.loose, &slope, d.talus_threshold, &dx, &dy,
                                rmask ? &lv.removal_mask : nullptr, p.removal, directed, directed);
        lv.heights = std::move(t.heights);
        lv.loose = std::move(t.loose);
        // Stopping happens after the round's grids are stored, so a cancelled level keeps its last
        // finished round.
        if (!on_round()) return;
    }
}

// The schedule, from its definition.
struct Plan {
    int coarser = 0;
    float g = 1, F = 0;
    // k counts up from the coarsest level. Strength is 1 while x is 0 and falls as x grows: with g
    // 1, k 2 gives x 0.5, strength ≈ 0.789 and, with F 2560, ceil(2020.2) = 2021 rounds.
    float rounds(int k) const {
        const float x = std::max(0.0f, (float(k) - 2.5f) + g);
        const float strength = std::exp(-0.6931472f * std::fma(std::exp(-6.0f * x), 1.0f / 6.0f, x - 1.0f / 6.0f));
        // Only the coarsest level is scaled by the fraction g.
        return std::ceil(((k > 0 ? 1.0f : g) * F) * strength);
    }
};

inline Plan plan(const ThermalParameters& p) {
    float q = std::log2((float(p.width) * p.feature_size) / p.extent);
    int limit = 1;
    // Counts the levels a grid can hold: 64 × 64 halves six times down to 1, giving 7.
    for (int w = p.width, h = p.height; w >= 2 && h >= 2; w /= 2, h /= 2) ++limit;
    q = std::min(q, float(limit));
    Plan s;
    const float lc = std::ceil(q);
    // Leaves ceil(q) − 1 coarser levels, e.g. q 6 gives 5 coarser levels (6 in all), and 0 when q
    // ≤ 1.
    for (int o = 1; lc > float(o); ++o) ++s.coarser;
    const float v = q >= 1 ? q : std::exp(q - 1);
    s.g = v - std::floor(v);
    // A whole measure gives fraction 0, which is treated as 1. log2(0) = −∞ also ends here, since
    // e^(−∞) = 0.
    if (s.g == 0) s.g = 1;
    s.F = 2560.0f * p.duration;
    return s;
}

struct Result {
    Field heights, loose, weathering;
    bool cancelled = false;
};

using Downsample = std::function<Field(const Field&)>;

// The whole driver. With `cancel_at_first_report` the run behaves as if the host cancelled at
// the first progress report: once the work done reaches 5 % of the total. The halving is
// passed in: its order of additions belongs to the shared resampling, not to this simulation.
inline Result run(const Field& heights, const Field* weathering_mask, const Field* removal_mask,
                  const ThermalParameters& p, const Downsample& downsample, bool cancel_at_first_report = false) {
    const Plan s = plan(p);
    std::vector<Level> levels(1);
    levels[0].heights = heights;
    levels[0].loose = Field(p.width, p.height);
    levels[0].weathering = Field(p.width, p.height);
    if (weathering_mask) levels[0].weathering_mask = *weathering_mask;
    if (removal_mask) levels[0].removal_mask = *removal_mask;
    double total = 0;
    // Rounds are turned into an integer before multiplying by cells. Levels are indexed from the
    // coarsest, as in `relax`.
    auto work = [&](int k, size_t cells) { return double(std::int64_t(std::int32_t(s.rounds(k))) * cells); };
    total += work(s.coarser, heights.cells());
    for (int o = 1; o <= s.coarser; ++o) {
        Level& f = levels.back();
        Level c;
        c.heights = downsample(f.heights);
        // The finer level's detail is taken before the coarse level is relaxed, so it measures the
        // unweathered difference.
        f.detail = detail(f.heights, c.heights);
        c.loose = Field(c.heights.W, c.heights.H);
        c.weathering = Field(c.heights.W, c.heights.H);
        // Masks that are unused or have one cell or fewer are passed down unchanged.
        auto mask_down = [&](const Field& m, bool used) { return used && m.cells() > 1 ? downsample(m) : m; };
        c.weathering_mask = mask_down(f.weathering_mask, p.use_weathering_mask);
        c.removal_mask = mask_down(f.removal_mask, p.use_removal_mask);
        total += work(s.coarser - o, c.heights.cells());
        levels.push_back(std::move(c));
    }
    double done = 0;
    bool cancelled = false;
    for (int i = 0; i <= s.coarser; ++i) {
        // Runs from the coarsest level (levels[coarser], i 0) up to the root.
        Level& lv = levels[size_t(s.coarser - i)];
        const bool root = i == s.coarser;
        if (!cancelled)
            relax(lv, s.rounds(i), i, root, p, [&] {
                done += double(lv.heights.cells());
                // Each finished round adds the level's cell count to the work done.
                if (cancel_at_first_report && done >= total * 0.05) cancelled = true;
                return !cancelled;
            });
        // Reconstruction still runs after a cancel, so the root is always rebuilt from the coarser
        // levels.
        if (!root) {
            Level& f = levels[size_t(s.coarser - i - 1)];
            const bool mask = p.use_removal_mask && f.removal_mask.cells() > 1;
            reconstruct(lv, f, p, mask);
        }
    }
    // Returns copies of the root level's grids.
    return Result{levels[0].heights, levels[0].loose, levels[0].weathering, cancelled};
}

}  // namespace naive
