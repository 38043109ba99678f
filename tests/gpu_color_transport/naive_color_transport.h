// Plain single-threaded twins of the colour transport, written from its definition: seeding,
// the shuffle draw, the batch plan, a pit-filling pass, the pyramid, the walk and the whole
// run. Walk deposits add in particle order, so only the weight grid compares bit for bit with
// the device's atomic sums.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <velun/color_transport.h>

#include "support/field.h"

namespace naive_ct {

using test_grids::Field;
using test_grids::random_field;

// Smooth hills with some noise, many pits included.
inline Field terrain(int W, int H, unsigned seed, float relief) {
    // Noise is drawn per cell in row-major order from a seeded mt19937, so equal arguments give
    // equal grids. Relief scales both the smooth terms and the noise range.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 0.05f * relief);
    Field f(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            f.at(y, x) = relief * (0.5f * std::sin(0.21f * float(x)) * std::cos(0.17f * float(y)) +
                                   0.3f * std::sin(0.05f * float(x + 2 * y))) +
                         d(rng);
    return f;
}

// Copies the float's bytes into an integer, which reads the representation without breaking
// aliasing rules.
inline uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

struct Point {
    float x, y;
};

// --- streams ------------------------------------------------------------------------------------

inline uint32_t xs(uint32_t r) {
    // One xorshift step with shifts 13, 17 and 5. Zero maps to zero, which is why every stream
    // here replaces a zero start.
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    return r;
}
// Multiplies in 64 bits and keeps the low 32 bits of the product minus 1, so r = 0 gives
// 0xFFFFFFFF.
inline uint32_t value(uint32_t r) { return uint32_t(uint64_t(r) * 0x2545F381ull - 1ull); }
// float(value) keeps 24 significant bits, so values near 2^32 round to 4294967296 and unit returns
// exactly 1.0. Its range is [0, 1], not [0, 1).
inline float unit(uint32_t r) { return float(value(r)) / 4294967296.0f; }

inline std::vector<Point> seed_points(int W, int H, uint32_t seed, const Field* density) {
    std::vector<Point> out;
    // One stream runs across all cells. With density, each cell uses one draw for the test even
    // when rejected. Kept cells then take the row draw before the column draw.
    uint32_t r = seed == 0 ? 0xA2351342u : seed;
    // Equals 0.8 * 2^-32, so value * spread stays within 0.8 and each point lands in [cell + 0.1,
    // cell + 0.9] up to rounding.
    const float spread = std::ldexp(0.8f, -32);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (density) {
                r = xs(r);
                // Written as !(u < d) so that a NaN density rejects the cell.
                if (!(unit(r) < density->at(y, x))) continue;
            }
            r = xs(r);
            const float py = std::fma(float(value(r)), spread, float(y) + 0.1f);
            r = xs(r);
            const float px = std::fma(float(value(r)), spread, float(x) + 0.1f);
            out.push_back({px, py});
        }
    return out;
}

// j drawn from [0, i] by the rejection rule on whole 32-bit outputs.
template <class T>
void shuffle(std::vector<T>& v, uint32_t seed) {
    // Each i from 1 draws at least once, so 0 or 1 entries use no draws. A draw is kept when it
    // lies below the largest multiple of bound that fits. It is also kept when bound divides 2^32,
    // in which case 0xFFFFFFFF % bound equals i. For bound 3 only 0xFFFFFFFF is rejected; for
    // bound 2 nothing is.
    std::mt19937 mt(seed);
    for (size_t i = 1; i < v.size(); ++i) {
        const uint64_t bound = i + 1;
        uint64_t x;
        for (;;) {
            x = mt();
            if (x / bound < 0xFFFFFFFFull / bound || 0xFFFFFFFFull % bound == i) break;
        }
        const size_t j = size_t(x % bound);
        if (j != i) std::swap(v[i], v[j]);
    }
}

inline std::vector<Point> directions(uint32_t seed) {
    std::vector<Point> d;
    for (int k = 0; k < 32; ++k) {
        // Angles advance in equal steps of a fixed float. The table is complete before the
        // shuffle, whose seed + 14 wraps in 32 bits.
        const float t = float(k) * 0.19634955f;
        d.push_back({std::cos(t), std::sin(t)});
    }
    shuffle(d, seed + 14u);
    return d;
}

// --- batches ------------------------------------------------------------------------------------

struct Batch {
    // start indexes the shuffled points. The c1 short walkers come first, then the c2 full ones.
    // alpha is this batch's blend factor.
    int64_t start;
    int32_t c1, c2;
    float alpha;
};

inline std::vector<Batch> batches(int32_t N, const ColorTransportParameters& p) {
    std::vector<Batch> out;
    // Ceiling division gives at most 32 batches; N = 100 gives batch 4 and 25 batches. tail caps
    // at 8192 full walkers per batch once N exceeds 262144.
    const int64_t batch = (int64_t(N) + 31) / 32;
    const int32_t tail = std::min(N, 262144) / 32;
    const float L = std::fma(float(p.width), p.path_length, 2.0f), S = std::min(L, 16.0f);
    const float share = 0.699999988f * float(N);
    for (int64_t start = 0; start < N; start += batch) {
        const int64_t a = std::min<int64_t>(N - start, batch);
        // c1 is whatever exceeds the tail and c2 the rest, so c1 + c2 is the batch size. A batch
        // no larger than the tail has no short walkers.
        const int32_t c1 = int32_t(std::max<int64_t>(0, a - tail)), c2 = int32_t(std::min<int64_t>(a, tail));
        // D and R use tail even when c2 is smaller in a short last batch.
        const float D = std::fma(float(c1), S, L * float(tail));
        const float inv = 1.0f / D;
        const float R = inv * ((S + L) * float(c1 + tail));
        // Width times height is taken in 64 bits before converting. With m = -(0.25 + 0.7 N /
        // cells), the final fma gives R - t(R - N / D).
        const float m = -0.25f - share / float(int64_t(p.width) * p.height);
        out.push_back({start, c1, c2, std::fma(m, std::fma(-float(N), inv, R), R)});
    }
    return out;
}

// --- pit filling --------------------------------------------------------------------------------

inline float second_lowest(const Field& f, int y, int x) {
    // Collects only in-bounds neighbours: eight inside, five on an edge, three in a corner.
    float n[8];
    int k = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int yy = y + dy, xx = x + dx;
            if ((dy || dx) && yy >= 0 && yy < f.H && xx >= 0 && xx < f.W) n[k++] = f.at(yy, xx);
        }
    // Insertion sort: at most eight values (std::sort's small-array path trips a bounds warning).
    for (int i = 1; i < k; ++i)
        for (int j = i; j > 0 && n[j] < n[j - 1]; --j) std::swap(n[j], n[j - 1]);
    // No neighbour at all (a 1 x 1 level): the kernel's starting value, the largest finite float.
    if (k == 0) return 3.40282347e+38f;
    // k = 1 only on a level one cell by two, where the single neighbour is returned.
    return k >= 2 ? n[1] : n[0];
}

inline void fill_pass(Field& values, Field& raised) {
    // Reads every cell from the old grid and writes to a copy, so a pass does not depend on scan
    // order.
    Field next = values;
    for (int y = 0; y < values.H; ++y)
        for (int x = 0; x < values.W; ++x) {
            const float u = second_lowest(values, y, x), t = values.at(y, x);
            // A cell at or below its second-lowest neighbour is raised to it. Equal heights count,
            // so flat cells are marked too. raised is only ever set, never cleared.
            if (u >= t) {
                next.at(y, x) = u;
                raised.at(y, x) = 1.0f;
            }
        }
    values = std::move(next);
}

// The 9-3-3-1 taps of fine cell (y, x) on a coarse grid, indices clamped.
struct Taps {
    int cy, cx, ny, nx;
};
inline Taps taps(int y, int x, const Field& c) {
    // Worked: fine (0, 0) takes coarse (0, 0) with neighbour row and column -1 clamped to 0, so
    // the border repeats the centre. Fine (3, 5) takes coarse (1, 2) with neighbours at row 2 and
    // column 3, each clamped to the grid.
    const int cy = std::min(y / 2, c.H - 1), cx = std::min(x / 2, c.W - 1);
    return {cy, cx, std::clamp(y % 2 ? cy + 1 : cy - 1, 0, c.H - 1), std::clamp(x % 2 ? cx + 1 : cx - 1, 0, c.W - 1)};
}
inline float tap_sum(const Field& c, const Taps& t) {
    // The weights 9, 3, 3 and 1 sum to 16, which is why callers scale by 0.0625.
    return std::fma(3.0f, c.at(t.ny, t.cx) + c.at(t.cy, t.nx), std::fma(9.0f, c.at(t.cy, t.cx), c.at(t.ny, t.nx)));
}

using Halving = std::function<Field(const Field&)>;

// Pyramid pit filling of the whole grid; `halve` is the magic-kernel downsampling. With
// `even_only` no child is made from a level with odd rows or columns.
inline Field fill_pits_multilevel(Field heights, int width, const Halving& halve, bool even_only = true) {
    // The level count depends on the width alone: 1024 gives log2(8) = 3, so at most two coarser
    // levels. Widths below 512 give L at most 1. Then no coarse level is built, no fill pass runs,
    // and the heights come back as given.
    const int L = int(std::trunc(std::log2(float(width) * 0.0078125f)));
    struct Level {
        Field values, detail, raised;
    };
    std::vector<Level> levels{{heights, Field(), Field()}};
    for (int i = 1; i < L; ++i) {
        const Field& f = levels.back().values;
        // With even_only, stop at the first level with an odd or too-small dimension, so fewer
        // than L levels can result.
        if (even_only && !(f.W % 2 == 0 && f.H % 2 == 0 && f.W >= 2 && f.H >= 2)) break;
        Field coarse = halve(f);
        Field detail(f.W, f.H);
        for (int y = 0; y < f.H; ++y)
            for (int x = 0; x < f.W; ++x) detail.at(y, x) = std::fma(0.0625f, -tap_sum(coarse, taps(y, x, coarse)), f.at(y, x));
        levels.back().detail = detail;
        levels.push_back({coarse, Field(), Field(coarse.W, coarse.H, 0.0f)});
    }
    // Works from the coarsest level down. Each coarse level gets 20 fill passes, then its finer
    // level is rebuilt from it. The finest level never goes through fill_pass; its values come
    // only from the rebuild. k is unsigned and the loop ends after k = 1.
    for (size_t k = levels.size() - 1; k >= 1; --k) {
        Level& q = levels[k];
        for (int pass = 0; pass < 20; ++pass) fill_pass(q.values, q.raised);
        Level& f = levels[k - 1];
        for (int y = 0; y < f.values.H; ++y)
            for (int x = 0; x < f.values.W; ++x) {
                const Taps t = taps(y, x, q.values);
                // m is the tap-weighted share of raised coarse cells. Where m reaches 0.001 the
                // detail is dropped, so the filled coarse surface shows through; elsewhere the
                // detail is added back. Adding -0.0 leaves the product unchanged, sign included.
                const float m = tap_sum(q.raised, t) * 0.0625f;
                f.values.at(y, x) = std::fma(0.0625f, tap_sum(q.values, t), m < 0.001f ? f.detail.at(y, x) : -0.0f);
            }
    }
    return levels[0].values;
}

// --- the walk -----------------------------------------------------------------------------------

inline float measure(const Field& h, float x, float y, float& gx, float& gy) {
    // Samples sit at cell centres, hence the half-cell shift. int() truncates toward zero, so
    // below half a cell the base index is 0 while floor makes the weight coordinate + 0.5. On h =
    // x + 10y at (0.25, 1.5): a = -0.25, fx = 0.75, rows 1 and 2 with fy = 0, height 10.75,
    // gradient (1, 10).
    const float a = x - 0.5f, b = y - 0.5f;
    const int j0 = int(a), i0 = int(b);
    // Indices are clamped, so past the last row or column both samples coincide and that gradient
    // component is zero.
    const int ra = std::max(i0, 0), rb = std::min(i0 + 1, h.H - 1);
    const int ca = std::max(j0, 0), cb = std::min(j0 + 1, h.W - 1);
    const float fx = a - std::floor(a), fy = b - std::floor(b);
    const float h00 = h.at(ra, ca), h01 = h.at(ra, cb), h10 = h.at(rb, ca), h11 = h.at(rb, cb);
    gx = (1 - fy) * (h01 - h00) + fy * (h11 - h10);
    gy = (1 - fx) * (h10 - h00) + fx * (h11 - h01);
    return (1 - fy) * ((1 - fx) * h00 + fx * h01) + fy * ((1 - fx) * h10 + fx * h11);
}

struct Sums {
    // Per-channel colour sums and the deposit count w per cell. The blend in run divides by w.
    Field s1, s2, s3, w;
    Sums(int W, int H) : s1(W, H), s2(W, H), s3(W, H), w(W, H) {}
};

struct Colours {
    Field c1, c2, c3;
};

struct WalkSetup {
    // The step allowance before the per-cell scale is applied.
    float steps;
    uint32_t seed;
    bool straight;
    float interval;
    const Field* scale;  // null: 1
};

inline bool inside(float x, float y, const Field& h) {
    // The last row and column count as outside, so inside points never need the clamp in measure.
    // NaN fails every comparison and is outside.
    return x >= 0.0f && x < float(h.W - 1) && y >= 0.0f && y < float(h.H - 1);
}

// Rejects NaN, infinite and zero directions, as produced by an overflowing gradient or a
// normalisation by zero.
inline bool usable(float dx, float dy) { return std::isfinite(dx) && std::isfinite(dy) && (dx != 0.0f || dy != 0.0f); }

// The full walk of particle n; returns the cells it deposited at, in order.
inline std::vector<std::pair<int, int>> walk(uint32_t n, Point start, const Field& h, const Colours& c, Sums& sums,
                                             const std::vector<Point>& dirs, const WalkSetup& s) {
    std::vector<std::pair<int, int>> path;
    float x = start.x, y = start.y;
    // A start outside, on flat ground (len 0) or with a NaN gradient deposits nothing. An infinite
    // len gives a zero or NaN direction, which usable rejects.
    if (!inside(x, y, h)) return path;
    float gx, gy;
    float prev = measure(h, x, y, gx, gy);
    const float len = std::sqrt(gx * gx + gy * gy);
    if (!(len > 0.0f)) return path;
    float dx = -gx / len, dy = -gy / len;
    if (!usable(dx, dy)) return path;
    int cx = int(x), cy = int(y);
    // Colour is picked up at the start cell before any deposit.
    float col[3] = {c.c1.at(cy, cx), c.c2.at(cy, cx), c.c3.at(cy, cx)};
    const float m = s.scale ? s.scale->at(cy, cx) : 1.0f;
    // The step budget. With 16 steps and scale 1, L = 15 and the walk deposits at q = 0 to 14, 15
    // times. Scale 0 gives L = -1 and a single deposit.
    const float L = s.steps * m - 1.0f;
    const float u = 0.2f * s.steps;
    // The limit on moves that do not descend is max(int(0.2 steps), 4). 24 steps give u = 4.8 and
    // U = 4, so the fifth such move ends the walk.
    const int U = u > 4.0f ? int(u) : 4;
    // Each particle's stream starts from its index plus the run seed, with zero replaced. It
    // advances twice before the draw that sets the first pickup threshold P.
    uint32_t r = n + s.seed;
    if (r == 0) r = 0xA2351342u;
    r = xs(xs(r));
    float P = s.interval * unit(r), q = 0.0f;
    int k = 0;
    for (;;) {
        cx = int(x);
        cy = int(y);
        path.push_back({cy, cx});
        sums.s1.at(cy, cx) += col[0];
        sums.s2.at(cy, cx) += col[1];
        sums.s3.at(cy, cx) += col[2];
        sums.w.at(cy, cx) += 1.0f;
        // Pickup happens after the deposit, so the new colour shows from the next deposit. With
        // interval 0, P stays 0, and every deposit after the first carries the previous cell's
        // colour.
        if (q >= P) {
            col[0] = c.c1.at(cy, cx);
            col[1] = c.c2.at(cy, cx);
            col[2] = c.c3.at(cy, cx);
            r = xs(r);
            P = P + unit(r) * s.interval;
        }
        x += dx;
        y += dy;
        if (!inside(x, y, h)) break;
        // The stream advances once per move even on straight paths or flat ground, so later draws
        // stay aligned across settings.
        r = xs(r);
        const float hh = measure(h, x, y, gx, gy);
        const float l2 = std::sqrt(gx * gx + gy * gy);
        // On flat ground the direction is kept. Otherwise the new direction is 0.9 times the old
        // one, minus the unit gradient, plus 0.7 of a table entry picked by the draw's low five
        // bits, then renormalised.
        if (l2 > 0.0f) {
            Point t{0.0f, 0.0f};
            if (!s.straight) t = dirs[value(r) & 31u];
            const float vx = 0.9f * dx - gx / l2 + 0.7f * t.x, vy = 0.9f * dy - gy / l2 + 0.7f * t.y;
            const float vl = std::sqrt(vx * vx + vy * vy);
            dx = vx / vl;
            dy = vy / vl;
            if (!usable(dx, dy)) break;
        }
        q += 1.0f;
        // hh >= prev counts flat and uphill moves. A NaN height counts as neither.
        if (hh >= prev) ++k;
        prev = hh;
        if (q >= L || k > U) break;
    }
    return path;
}

inline float pickup_interval(const ColorTransportParameters& p) {
    const float c = p.color_persistence;
    // A quadratic term is added only above persistence 0.95. At 1.0, the exponential term times
    // the constant is about 1 and 400 * 0.0025 = 1, so the interval is about twice the height.
    const float s = c >= 0.95f ? 400.0f * ((c - 0.95f) * (c - 0.95f)) : 0.0f;
    return float(p.height) * ((std::exp(5.0f * c) - 1.0f) * 0.006783655f + s);
}

struct RunResult {
    Colours colours;
    Field weight_of_first_batch;
    int batches = 0;
    double deposits = 0.0;
};

// The whole run after pit filling: seeding, shuffles, batches, blends. `filled` is the
// pit-filled working grid.
inline RunResult run(Field filled, Colours colours, const Field* density, const Field* scale,
                     const ColorTransportParameters& p) {
    RunResult out;
    std::vector<Point> points = seed_points(p.width, p.height, p.seed, density);
    // With no seeded point, the colours come back unchanged after zero batches.
    if (points.empty()) {
        out.colours = std::move(colours);
        return out;
    }
    // Points and directions both derive from p.seed; directions add 14 internally.
    shuffle(points, p.seed);
    const std::vector<Point> dirs = directions(p.seed);
    const float L = std::fma(float(p.width), p.path_length, 2.0f), S = std::min(L, 16.0f);
    // beta weighs each cell's current colour in the blend; strength 1.9 gives 16 / 2 - 14 = -6.
    const float beta = 16.0f / (p.transport_strength + 0.1f) - 14.0f;
    const float gain = 9.99999975e-06f * p.height_gain;
    const WalkSetup full{L, p.seed, p.straight_paths != 0, pickup_interval(p), scale};
    WalkSetup shrt = full;
    shrt.steps = S;
    // Batches run in order, and each sees the colours and heights left by the one before, so batch
    // order changes the result.
    for (const Batch& b : batches(int32_t(points.size()), p)) {
        Sums sums(p.width, p.height);
        // A particle's index n is both its place in the shuffled points and its walk seed. Short
        // walkers take the first c1 indices of the batch.
        for (int32_t i = 0; i < b.c1; ++i) {
            const uint32_t n = uint32_t(b.start + i);
            walk(n, points[n], filled, colours, sums, dirs, shrt);
        }
        for (int32_t i = 0; i < b.c2; ++i) {
            const uint32_t n = uint32_t(b.start + b.c1 + i);
            walk(n, points[n], filled, colours, sums, dirs, full);
        }
        if (out.batches == 0) out.weight_of_first_batch = sums.w;
        for (float w : sums.w.v) out.deposits += w;
        for (size_t cell = 0; cell < filled.cells(); ++cell) {
            const float w = sums.w.v[cell];
            if (w > 0.0f) {
                // Each channel moves by blend_rate toward (alpha * sum + beta * own) / (alpha * w
                // + beta). Cells without deposits keep their colour.
                const float inv = 1.0f / std::fma(w, b.alpha, beta);
                Field* cs[3] = {&colours.c1, &colours.c2, &colours.c3};
                const Field* ss[3] = {&sums.s1, &sums.s2, &sums.s3};
                for (int ch = 0; ch < 3; ++ch) {
                    const float v = cs[ch]->v[cell];
                    cs[ch]->v[cell] = v - p.blend_rate * (v - inv * std::fma(b.alpha, ss[ch]->v[cell], v * beta));
                }
            }
            // Heights rise by w times 1e-5 times height_gain, so heavily walked cells climb before
            // the next batch walks.
            filled.v[cell] = std::fma(w, gain, filled.v[cell]);
        }
        ++out.batches;
    }
    out.colours = std::move(colours);
    return out;
}

}  // namespace naive_ct
