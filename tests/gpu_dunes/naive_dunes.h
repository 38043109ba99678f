// Plain single-threaded twin of the dune run: every kernel a loop over the cells in row-major
// order, written from the definitions, with the same single-precision expressions, so that a
// one-thread run of the device code matches it bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <velun/dunes.h>

namespace naive_dunes {

// Row-major grid of floats: cell (x, y) sits at index y*W + x, and at() does no bounds check.
// sum() adds in double, so totals of large grids lose less to rounding than a float sum would.
struct Field {
    int W = 0, H = 0;
    std::vector<float> v;
    Field() = default;
    Field(int w, int h, float fill = 0.0f) : W(w), H(h), v(size_t(w) * size_t(h), fill) {}
    float& at(int x, int y) { return v[size_t(y) * size_t(W) + size_t(x)]; }
    float at(int x, int y) const { return v[size_t(y) * size_t(W) + size_t(x)]; }
    double sum() const {
        double s = 0.0;
        for (float f : v) s += f;
        return s;
    }
};

struct Units {
    float c, inverse, repose;
};

inline Units units(const DuneParameters& p) {
    Units u;
    // c is world_size over width times world_height. The other kernels multiply by c or divide by
    // it (through inverse) to move between stored heights and cell units.
    u.c = p.world_size / (float(p.width) * p.world_height);
    u.inverse = 1.0f / u.c;
    // The tangent is taken in double and rounded back to float. Avalanche passes use the product
    // with c as their height threshold.
    u.repose = u.c * float(std::atan(double(p.repose_angle * 0.0055555557f) * std::numbers::pi));
    return u;
}

// ---- Smoothing: the running-sum box pass, row by row --------------------------------------

inline Field box_pass(const Field& in, float radius, bool transpose) {
    // Only in.W is read, and the output is n by n, so both passes expect a square grid.
    const int n = in.W;
    // The radius is split into a whole part a and a fraction f. For radius 12: a = 12, f = 0, g =
    // 1 and w = 1/25.
    const int a = int(std::trunc(radius));
    const float f = radius - std::trunc(radius);
    const float g = 1.0f - f;
    const float w = 1.0f / (2.0f * radius + 1.0f);
    Field out(n, n);
    for (int y = 0; y < n; ++y) {
        // Reads past either end repeat the edge sample, because the index is clamped.
        auto x = [&](int k) { return in.at(std::clamp(k, 0, n - 1), y); };
        auto put = [&](int j, float value) {
            if (transpose)
                out.at(y, j) = value;
            else
                out.at(j, y) = value;
        };
        // The window around j = 0 takes a+1 clamped copies of x(0), plus f more for the fractional
        // left end. With radius 12 that is 13*x(0) + x(1..12): 25 samples, times w = 1/25.
        float sum = (radius + 1.0f) * x(0);
        for (int k = 1; k <= a; ++k) sum += x(k);
        sum += f * x(a + 1);
        put(0, sum * w);
        for (int j = 1; j < n; ++j) {
            // Each step adds the sample that enters the window and removes the one that leaves, at
            // weight g for the whole edge and f for the fractional edge. The fma order has to stay
            // as written for the device results to match bit for bit.
            sum = std::fma(g, x(j + a) - x(j - a - 1), sum);
            sum = std::fma(f, x(j + a + 1) - x(j - a - 2), sum);
            put(j, sum * w);
        }
    }
    return out;
}

// Each pass transposes its output, so the four passes blur every axis twice with radius 12. After
// an even number of transposes the grid is back in its own orientation.
inline Field smooth(const Field& heights) {
    Field s = box_pass(heights, 12.0f, false);
    s = box_pass(s, 12.0f, true);
    s = box_pass(s, 12.0f, false);
    return box_pass(s, 12.0f, true);
}

// ---- Wind field ---------------------------------------------------------------------------

struct Wind {
    Field x, y, exposure;
};

// Truncates a position to a cell index and clamps it into [0, n-1].
inline int cell(float p, int n) { return std::clamp(int(std::trunc(p)), 0, n - 1); }

inline Wind wind_field(const Field& heights, const Units& u) {
    const int W = heights.W, H = heights.H;
    // The slope comes from the smoothed heights, so single-cell bumps barely turn the wind.
    const Field S = smooth(heights);
    Wind wind{Field(W, H), Field(W, H), Field(W, H)};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // At the border the neighbour index is clamped, and the difference still divides by
            // 32.
            const int xl = std::max(x - 1, 0), xr = std::min(x + 1, W - 1);
            const int yu = std::max(y - 1, 0), yd = std::min(y + 1, H - 1);
            // Each side's weights are 3+10+3 = 16, across a spacing of two cells, hence 32. On the
            // plane S = x this gives gx = (16(x+1) - 16(x-1))/32 = 1.
            const float gx = (3.0f * (S.at(xr, yu) + S.at(xr, yd)) + 10.0f * S.at(xr, y) -
                              3.0f * (S.at(xl, yu) + S.at(xl, yd)) - 10.0f * S.at(xl, y)) /
                             32.0f;
            const float gy = (3.0f * (S.at(xl, yd) + S.at(xr, yd)) + 10.0f * S.at(x, yd) -
                              3.0f * (S.at(xl, yu) + S.at(xr, yu)) - 10.0f * S.at(x, yu)) /
                             32.0f;
            float Gx = gx * u.inverse, Gy = gy * u.inverse;
            const float len = std::sqrt(Gx * Gx + Gy * Gy);
            // The slope vector's length is capped at 6, keeping its direction.
            if (len > 6.0f) {
                Gx = Gx * 6.0f / len;
                Gy = Gy * 6.0f / len;
            }
            // The wind starts along +x and is pushed away from rising ground by subtracting the
            // slope.
            const float Dx = 1.0f - Gx, Dy = 0.0f - Gy;
            const float d = std::sqrt(Dx * Dx + Dy * Dy);
            float wx = Dx / d, wy = Dy / d;
            // When the slope is exactly (1, 0), d is 0 and the division gives NaN. Those cells,
            // and any other non-finite result, fall back to plain +x.
            if (!(d > 0.0f) || !std::isfinite(wx) || !std::isfinite(wy)) wx = 1.0f, wy = 0.0f;
            wind.x.at(x, y) = wx;
            wind.y.at(x, y) = wy;
        }
    const float fw = float(W), fh = float(H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The trace starts at the cell centre and walks 16 steps upwind. Adding the width
            // before fmod keeps the position non-negative, because wind components lie within [-1,
            // 1], so the walk wraps around the grid.
            float px = float(x) + 0.5f, py = float(y) + 0.5f;
            const float z = heights.at(x, y);
            float l = 0.0f;
            for (int k = 1; k <= 16; ++k) {
                const int cx = cell(px, W), cy = cell(py, H);
                px = std::fmod(px - wind.x.at(cx, cy) + fw, fw);
                py = std::fmod(py - wind.y.at(cx, cy) + fh, fh);
                // Each rise over the start height is divided by the step count, and the largest of
                // these ratios is kept.
                l = std::max(l, (heights.at(cell(px, W), cell(py, H)) - z) * (1.0f / float(k)));
            }
            float e;
            // Exposure falls linearly from 1 at 0.1c to 0 at 0.27c. For example, l = 0.185c gives
            // e = 0.5.
            if (l <= 0.1f * u.c)
                e = 1.0f;
            else if (l >= 0.27f * u.c)
                e = 0.0f;
            else
                e = 1.0f - (l - 0.1f * u.c) / (0.17f * u.c);
            wind.exposure.at(x, y) = e;
        }
    return wind;
}

// ---- Sand state, saltation, avalanches, apply ---------------------------------------------

struct State {
    // heights always equals bedrock + sand after apply(). Kernels add their moves into sand_change
    // and leave sand untouched until then.
    Field heights, sand, bedrock, sand_change;
};

inline State initialise(const Field& heights, const Field& sand) {
    // The input heights become the fixed bedrock, and the sand is stacked on top of them.
    State s{heights, sand, heights, Field(heights.W, heights.H)};
    for (size_t i = 0; i < s.heights.v.size(); ++i) s.heights.v[i] = heights.v[i] + sand.v[i];
    return s;
}

struct Rng {
    uint32_t s;
    // A zero seed is replaced, because the xorshift steps map 0 to 0 forever.
    explicit Rng(uint32_t seed) : s(seed == 0 ? 0xA2351342u : seed) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s * 0x2545F381u - 1u;
    }
    float uniform() { return float(next()) * 0x1p-32f; }
};

// Spreads value over the four cells around the point, with centres at +0.5. For px = 3.75, py =
// 2.5 it puts 0.75 on (3, 2) and 0.25 on (4, 2). Indices stop at W-2 and H-2, so the grid needs at
// least two cells on each axis.
inline void add_bilinear(Field& g, float px, float py, float value) {
    const float fx = px - 0.5f, fy = py - 0.5f;
    const int ix = std::clamp(int(std::floor(fx)), 0, g.W - 2);
    const int iy = std::clamp(int(std::floor(fy)), 0, g.H - 2);
    const float tx = std::clamp(fx - float(ix), 0.0f, 1.0f);
    const float ty = std::clamp(fy - float(iy), 0.0f, 1.0f);
    g.at(ix, iy) += value * (1.0f - tx) * (1.0f - ty);
    g.at(ix + 1, iy) += value * tx * (1.0f - ty);
    g.at(ix, iy + 1) += value * (1.0f - tx) * ty;
    g.at(ix + 1, iy + 1) += value * tx * ty;
}

inline void saltation(State& s, const Wind& wind, float c, uint32_t iteration) {
    const int W = s.sand.W, H = s.sand.H;
    const float fw = float(W), fh = float(H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Lifts 0.5*c*exposure, but never more than the cell's sand.
            const float amount = std::min(std::max(0.5f * c * wind.exposure.at(x, y), 0.0f), s.sand.at(x, y));
            if (!(amount > 0.0f)) continue;
            // The seed differs for every cell of every iteration, so draws never repeat within a
            // run.
            Rng rng(uint32_t(x) + uint32_t(y) * uint32_t(W) + iteration * uint32_t(W) * uint32_t(H));
            const float m = float(rng.next()) * 1.3969839e-10f + 0.4f;
            const float u2 = rng.uniform(), u3 = rng.uniform();
            const float vx = u3 - 0.5f, vy = u2 - 0.5f;
            const float vl = std::sqrt(vx * vx + vy * vy);
            // Adds a sideways step of length 0.25 in a random direction; it is zero when both
            // offsets are 0.
            const float jx = vl > 0.0f ? 0.25f * vx / vl : 0.0f, jy = vl > 0.0f ? 0.25f * vy / vl : 0.0f;
            float px = float(x) + float(rng.next()) * 2.3050234e-10f;
            float py = float(y) + float(rng.next()) * 2.3050234e-10f;
            const float f = float(rng.next()) * 4.656613e-09f;
            // The sand is taken off here and put back where the grain lands, which keeps the total
            // sand unchanged.
            s.sand_change.at(x, y) -= amount;
            int cx = x, cy = y;
            for (int hop = 0; hop < 16; ++hop) {
                const float e = wind.exposure.at(cx, cy);
                // Where the exposure is 0, the step is scaled by the drawn fraction f.
                const float k = e == 0.0f ? f : 1.0f;
                px = px + k * (m * wind.x.at(cx, cy) + jx);
                py = py + k * (m * wind.y.at(cx, cy) + jy);
                px = std::fmod(px + fw, fw);
                py = std::fmod(py + fh, fh);
                cx = cell(px, W);
                cy = cell(py, H);
                // The grain stops after the first hop that starts from a cell with exposure below
                // 1.
                if (e < 1.0f) break;
            }
            add_bilinear(s.sand_change, px, py, amount);
        }
}

// Must run after every saltation or avalanche pass. The next pass reads heights, and it needs
// sand_change to start at zero.
inline void apply(State& s) {
    for (size_t i = 0; i < s.sand.v.size(); ++i) {
        s.sand.v[i] = s.sand.v[i] + s.sand_change.v[i];
        s.heights.v[i] = s.bedrock.v[i] + s.sand.v[i];
        s.sand_change.v[i] = 0.0f;
    }
}

inline void avalanche(State& s, float threshold, bool halve) {
    const int W = s.sand.W, H = s.sand.H;
    const int order[8][2] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float z = s.heights.at(x, y);
            float f[8] = {};
            float M = 0.0f, S = 0.0f;
            for (int n = 0; n < 8; ++n) {
                const int nx = x + order[n][0], ny = y + order[n][1];
                if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                float d = z - s.heights.at(nx, ny);
                // Diagonal drops are scaled by 0.7071, roughly 1/√2.
                if (order[n][0] != 0 && order[n][1] != 0) d = d * 0.7071f;
                const float dp = d > threshold ? d : 0.0f;
                // Only drops above the threshold count. With threshold 1 and d = 2, f = 0.6*2 +
                // 0.4*1 = 1.6.
                f[n] = 0.6f * std::max(dp, 0.0f) + 0.4f * std::max(dp - threshold, 0.0f);
                M = std::max(M, f[n]);
                S = S + f[n];
            }
            if (!(S > 0.0f)) continue;
            // With one steep neighbour, S = M = 1.6, so the move is 1.6/2 = 0.8, capped by the
            // sand in the cell. Heights are read unchanged throughout the pass, so the scan order
            // does not affect the result.
            float moved = std::min(M / (M / S + 1.0f), s.sand.at(x, y));
            if (halve) moved = moved * 0.5f;
            if (!(moved > 0.0f)) continue;
            for (int n = 0; n < 8; ++n)
                if (f[n] > 0.0f) s.sand_change.at(x + order[n][0], y + order[n][1]) += moved * f[n] / S;
            s.sand_change.at(x, y) -= moved;
        }
}

inline Field streamlines(const Wind& wind) {
    const int W = wind.x.W, H = wind.x.H;
    const float fw = float(W), fh = float(H);
    Field out(W, H);
    // Draws one line per 256 cells, each W/16 steps long. Grids under 256 cells, or under 16 wide,
    // draw nothing.
    const uint64_t lines = uint64_t(W) * uint64_t(H) / 256u;
    const int n = W / 16;
    for (uint64_t line = 0; line < lines; ++line) {
        Rng rng{uint32_t(line)};
        float px = rng.uniform() * fw, py = rng.uniform() * fh;
        int cx = cell(px, W), cy = cell(py, H);
        for (int j = 0; j < n; ++j) {
            px = std::fmod(px + wind.x.at(cx, cy) + fw, fw);
            py = std::fmod(py + wind.y.at(cx, cy) + fh, fh);
            const float half = float(n) * 0.5f;
            // Weights follow a triangle over the line. With W = 64: n = 4, and the weights are 0,
            // 0.35, 0.7, 0.35.
            const float w = 0.7f * (2.0f / float(n)) * (half - std::fabs(half - float(j)));
            add_bilinear(out, px, py, w);
            cx = cell(px, W);
            cy = cell(py, H);
        }
    }
    return out;
}

// ---- The whole run ------------------------------------------------------------------------

struct Result {
    Field heights, sand, streamlines;
};

// `iterations` < 0: the count the record asks for. A run that stops early (a cancel) leaves
// the streamlines at zero.
inline Result run(const Field& heights, const Field& sand, const DuneParameters& p, int iterations = -1,
                  bool cancelled = false) {
    const Units u = units(p);
    if (iterations < 0) {
        // The duration is multiplied by 2560 and rounded up; zero or negative results give no
        // iterations.
        const float n = std::ceil(p.duration * 2560.0f);
        iterations = n > 0.0f ? int(n) : 0;
    }
    State s = initialise(heights, sand);
    Wind wind;
    for (int i = 0; i < iterations; ++i) {
        wind = wind_field(s.heights, u);
        saltation(s, wind, u.c, uint32_t(i));
        apply(s);
        for (int k = 0; k < 10; ++k) {
            // Eight passes at the repose threshold, then two at threshold 0 that move half as
            // much.
            avalanche(s, k < 8 ? u.repose : 0.0f, k >= 8);
            apply(s);
        }
    }
    if (cancelled) return {s.heights, s.sand, Field(heights.W, heights.H)};
    // Without iterations the wind was never computed. Otherwise the streamlines use the wind of
    // the last iteration, which was taken before that iteration moved any sand.
    if (iterations == 0) wind = wind_field(s.heights, u);
    return {s.heights, s.sand, streamlines(wind)};
}

// ---- Fixtures -----------------------------------------------------------------------------

inline Field random_field(int W, int H, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    Field f(W, H);
    for (float& v : f.v) v = d(rng);
    return f;
}

// A round mound of sand of the given peak, centred at (cx, cy).
inline Field sand_mound(int W, int H, float cx, float cy, float radius, float peak) {
    Field f(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float dx = float(x) + 0.5f - cx, dy = float(y) + 0.5f - cy;
            const float r = std::sqrt(dx * dx + dy * dy) / radius;
            // The profile is a parabola: at half the radius the height is 0.75*peak, and beyond
            // the radius it is 0.
            f.at(x, y) = r < 1.0f ? peak * (1.0f - r * r) : 0.0f;
        }
    return f;
}

}  // namespace naive_dunes
