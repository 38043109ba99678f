/*
 * Runs the multi-level particle erosion on plain vectors in a single thread. erode copies the
 * input grids into a pyramid: each coarser level holds the halved heights, and each finer level
 * keeps its residual against the upsampled coarser heights. Erosion then starts at the coarsest
 * level, and each eroded level is folded back into the next finer level before that one is eroded.
 * Within a level, rounds of seeded particles trace short paths; path turns each trace into
 * fixed-point per-cell sums, and apply_all averages and applies them after every pass, so a pass
 * never sees its own changes. The root level's grids are copied back into Grids at the end.
 */
#include "erosion_twin.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace erosion_twin {

namespace {

using Grid = std::vector<float>;

// One pyramid level with w x h row-major grids. residual is filled only on levels that have a
// coarser child, and mask only when has_mask is set.
struct Level {
    int w = 0, h = 0;
    Grid heights, flow, dep, act, ero, residual, mask;
    bool has_mask = false;
    float& at(Grid& g, int x, int y) { return g[size_t(x) + size_t(y) * size_t(w)]; }
};

int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Output is W/2 x H/2, rounded down. Each coarse cell is a 4 x 4 window over fine cells 2x-1 ..
// 2x+2, weighted by the outer product of 1-3-3-1. Those weights sum to 64, hence the 1/64 factor,
// so a constant grid halves to the same constant. Indices past the edge are clamped, so for W = 7
// the coarse column x = 2 still reads fine column 6.
Grid halve(const Grid& s, int W, int H) {
    const int w = W / 2, h = H / 2;
    Grid out(size_t(w) * size_t(h));
    const float a[4] = {1, 3, 3, 1};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float sum = 0.0f;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    sum += s[size_t(clampi(2 * x - 1 + i, 0, W - 1)) + size_t(clampi(2 * y - 1 + j, 0, H - 1)) * W] *
                           (a[i] * a[j]);
            out[size_t(x) + size_t(y) * w] = sum * 0.015625f;
        }
    return out;
}

Grid sharpen(const Grid& s, int W, int H) {
    Grid out(s.size());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int l = std::max(x - 1, 0), r = std::min(x + 1, W - 1), u = std::max(y - 1, 0), d = std::min(y + 1, H - 1);
            auto v = [&](int cx, int cy) { return s[size_t(cx) + size_t(cy) * W]; };
            const float corners = ((v(r, u) + v(l, u)) + v(l, d)) + v(r, d);
            const float edges = ((v(r, y) + v(x, u)) + v(l, y)) + v(x, d);
            out[size_t(x) + size_t(y) * W] = (corners * 0.0625f - edges * 0.375f) + 2.25f * v(x, y);
        }
    return out;
}

// 9-3-3-1 doubling of coarse grid c (w x h) at fine cell (x, y), every index clamped.
float up(const Grid& c, int w, int h, int x, int y) {
    // Clamping cx and cy to the last coarse cell covers the extra fine row or column of odd sizes.
    // The neighbour lies on the side of the parent that the fine cell sits on: right or below for
    // odd indices, left or above for even ones.
    const int cx = std::min(x / 2, w - 1), cy = std::min(y / 2, h - 1);
    const int nx = clampi(x % 2 ? cx + 1 : cx - 1, 0, w - 1);
    const int ny = clampi(y % 2 ? cy + 1 : cy - 1, 0, h - 1);
    auto v = [&](int a, int b) { return c[size_t(a) + size_t(b) * w]; };
    return (((9.0f * v(cx, cy) + 3.0f * v(nx, cy)) + 3.0f * v(cx, ny)) + v(nx, ny)) * 0.0625f;
}

// Xorshift step. A zero state stays zero, which is why callers replace a zero seed hash with a
// fixed constant.
uint32_t xs(uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// Multiplies by an odd constant modulo 2^32, then scales by about 2^-32. Float rounding of values
// near 2^32 can reach 1, which is why the mask lookup clamps its cell index.
float unit(uint32_t s) { return float(uint32_t(s * 0x2545F381u)) * 2.3283064e-10f; }

// Particle state for one trace: up to 12 recorded points with heights th, climbs tc and positions
// tx and ty. path starts at a sentinel meaning no path height yet, so the first trace adopts the
// surface height.
struct P {
    float th[12], tc[12], tx[12], ty[12];
    float x, y;
    int count = 0, age = 0, uphill = 0, dir = 0;
    bool stopped = false, inactive = false;
    float path = -999999.9f, prev = 0.0f, sed = 0.0f;
};

// Parameters plus strengths derived per level by erode_level, and the 32 shuffled unit directions
// that particles step through.
struct Run {
    ParallelErosionParameters p;
    float Q, shape_offset, tan_steep, tan_low, tan_band;
    float strength, shape_strength, shape_gain;
    int current_level;
    std::vector<std::pair<float, float>> dirs;
};

struct Bilinear {
    bool inside;
    float v, gx, gy;
};

// Samples heights with cell centres at i + 0.5 and returns the value and the x and y differences
// across the 2 x 2 block. Inside means -0.5 < px < w - 1.5, and the same for y. For example, px =
// -0.4 is inside (ix = 0, fx = -0.1, extrapolating), while -0.5 is outside.
Bilinear bilinear(Level& L, float px, float py) {
    // Truncation toward zero as in the definition: ix >= 0 exactly when px - 0.5 > -1.
    if (!(px - 0.5f > -1.0f && py - 0.5f > -1.0f && px < float(L.w) - 1.5f && py < float(L.h) - 1.5f))
        return {false, 0, 0, 0};
    const int ix = int(px - 0.5f), iy = int(py - 0.5f);
    const float fx = px - float(ix) - 0.5f, fy = py - float(iy) - 0.5f;
    const float h00 = L.at(L.heights, ix, iy), h10 = L.at(L.heights, ix + 1, iy);
    const float h01 = L.at(L.heights, ix, iy + 1), h11 = L.at(L.heights, ix + 1, iy + 1);
    return {true, (fx * h11 + (1 - fx) * h01) * fy + ((1 - fx) * h00 + fx * h10) * (1 - fy),
            (h10 - h00) * (1 - fy) + (h11 - h01) * fy, (h11 - h10) * fx + (h01 - h00) * (1 - fx)};
}

// Moves the particle one unit step per point for up to 11 steps, recording at most 12 points. Each
// visited cell adds 1 to the flow grid.
void trace(const Run& run, Level& L, P& q, std::vector<int>& pending) {
    q.count = 0;
    Bilinear b = bilinear(L, q.x, q.y);
    float len = std::sqrt(b.gx * b.gx + b.gy * b.gy);
    // An outside start or a flat gradient kills the particle before anything is recorded, so its
    // count stays 0 and its age does not grow.
    if (!b.inside || !(len > 0)) {
        q.inactive = true;
        return;
    }
    float dx = -b.gx / len, dy = -b.gy / len;
    // A particle carried over from an earlier pass keeps its path height, so the surface it stands
    // on does not reset it.
    float ref = q.path > -999999.0f ? q.path : b.v;
    q.path = ref;
    q.prev = ref;
    float cx = q.x, cy = q.y, ch = b.v, nxp = 0, nyp = 0, nh = 0;
    float F = 0;
    int taken = 0;
    bool left = false, end = false;
    auto visit = [&](float px, float py) {
        L.at(L.flow, int(px), int(py)) += 1.0f;
        pending[size_t(int(px)) + size_t(int(py)) * L.w] += 1;
    };
    for (int i = 0; i <= 10 && !end; ++i) {
        q.tx[i] = cx;
        q.ty[i] = cy;
        q.th[i] = ch;
        q.tc[i] = 0;
        visit(cx, cy);
        taken = i + 1;
        nxp = cx + dx;
        nyp = cy + dy;
        Bilinear nb = bilinear(L, nxp, nyp);
        // Once the next point lies outside, the particle leaves the grid; only points already
        // recorded count.
        if (!nb.inside) {
            q.inactive = true;
            left = true;
            break;
        }
        q.inactive = false;
        nh = nb.v;
        q.dir = (q.dir + 1) & 31;
        float nl = std::sqrt(nb.gx * nb.gx + nb.gy * nb.gy);
        if (nl > 0) {
            // Right after a climb, the old direction is weighted 30 times instead of once, so the
            // particle keeps its momentum through a pit rather than turning back at once.
            float m = F != 0 ? 30.0f : 1.0f;
            float ax = 0.5f * dx * m + 0.25f * run.dirs[q.dir].first - nb.gx / nl;
            float ay = 0.5f * dy * m + 0.25f * run.dirs[q.dir].second - nb.gy / nl;
            float al = std::sqrt(ax * ax + ay * ay);
            dx = ax / al;
            dy = ay / al;
        } else {
            dx = dy = 0;
            end = true;
        }
        // Equal or rising height counts as a climb. The rise is stored for path, and the point's
        // recorded height is raised to the higher one.
        if (nh >= ch) {
            q.uphill += 1;
            F = 1;
            q.tc[i] = nh - ch;
            q.th[i] = nh;
            // uphill is never reset between traces, so the fifth climb over a particle's life
            // stops it. age + i <= 2 means any climb within its first three points stops it.
            if (q.uphill >= 5 || q.age + i <= 2) {
                q.stopped = true;
                end = true;
            }
        } else {
            F = 0;
            q.tc[i] = 0;
        }
        cx = nxp;
        cy = nyp;
        ch = nh;
    }
    // A trace whose last step climbed ends stopped, even if neither limit was reached.
    if (F != 0) q.stopped = true;
    // A stopped or departing particle stays on its last recorded point. Otherwise the reached
    // point is recorded as well and becomes the start of the next trace.
    if (q.stopped || left) {
        q.x = q.tx[taken - 1];
        q.y = q.ty[taken - 1];
        q.count = taken;
    } else {
        q.tx[taken] = cx;
        q.ty[taken] = cy;
        q.th[taken] = ch;
        q.tc[taken] = 0;
        q.x = cx;
        q.y = cy;
        visit(cx, cy);
        q.count = taken + 1;
    }
    q.age += q.count;
}

// Turns recorded points into height changes. B is one cell width in height units, and indices are
// clamped so the end heights repeat. A is how far a point lies below its 3- or 5-point mean. u is
// the cut toward the height two points ahead, and the path height M is pulled toward the target T.
// Example with one point at surface 1000, path 600, zero strength and zero blend: J = min(-360, 0,
// 0) = -360, M = 640, d = -360, sediment becomes 360, and c = -180 because the end point has
// weight 1.
void path(const Run& run, Level& L, P& q, std::vector<int64_t>& sums, std::vector<int>& weights) {
    const float B = (run.p.extent / run.p.height_scale) / float(L.w);
    const int N = q.count - 1;
    auto h = [&](int j) { return q.th[clampi(j, 0, N)]; };
    for (int j = 0; j <= N; ++j) {
        float t = h(j), hm = h(j - 1), hm2 = h(j - 2), hp = h(j + 1), hp2 = h(j + 2), last = h(N);
        float s = (hm - hp) * 0.5f / B;
        float sg = std::max(0.0f, s);
        float v = (hm + t + hp) / 3;
        float w = (hm + hm2 + t + hp + hp2) / 5;
        float A = std::max(0.0f, std::max(w - t, v - t));
        // On slopes under the steep threshold, pits are filled in full; steeper slopes fill only
        // 0.5 / (4 * slope + 1) of them.
        float D = A * (run.tan_steep > sg * run.p.steep_factor ? 1.0f : 0.5f / (4 * sg + 1));
        float w2 = (v < t && w < t) ? w : v;
        float u = (std::min(t, w2) - (0.95f * hp2 + 0.05f * last)) * run.strength * (1 - run.p.carry_blend) +
                  run.p.carry_blend * run.p.erosion_strength * B * 0.15f;
        float E = q.sed;
        // Extra deposits in the band of angles and on low slopes happen only when the carried
        // sediment exceeds what this point could cut and fill.
        if (E > u + A) {
            if (0.8f * run.tan_band < s && s < 1.25f * run.tan_band) D += std::min(E * 0.5f * run.p.band_deposit * 0.5f, u);
            if (s < run.tan_low)
                D += std::min(E * 0.3f * run.p.low_slope_deposit * 0.5f * (sg < 0.1f * run.tan_low ? 100.0f : 1.0f), u);
        }
        float T = std::min(t, w2) - u;
        float J = std::min(std::min((q.path - T) * 0.9f, D), E);
        float K = std::min(0.0f, 0.95f * (q.prev - (T + J)));
        float M = K + J + T;
        q.prev = q.path;
        q.path = M;
        float d = M - t;
        // Cutting adds sediment one to one, while depositing costs 1.05 per unit raised.
        q.sed = std::max(0.0f, E - (d < 0 ? d : 1.05f * d));
        // Interior points add 2 * d with weight 2, and end points or stopped traces add d / 2 with
        // weight 1, so in a cell's mean an end point counts for half its change.
        int O = (j == 0 || j == N || q.stopped) ? 1 : 2;
        float c = d * float(O * O) / 2;
        if (q.stopped) c *= 0;
        if (!(q.age > 3)) c *= 0;
        // Stopped and young particles (age 3 or less) do not erode, but a recorded climb still
        // raises the cell by at least its rise.
        if (q.tc[j] > 0) c = std::max(q.tc[j], c);
        const size_t k = size_t(int(q.tx[j])) + size_t(int(q.ty[j])) * L.w;
        // Sums are kept in fixed point at 2^24 per height unit in 64 bits, so many large negative
        // contributions cannot wrap.
        sums[k] += int64_t(c * 16777216.0f);
        weights[k] += O;
    }
}

// Applies each touched cell's weighted mean R = sum * 2^-24 / weight. For example, contributions
// of -180 and -90 with weight 2 give R = -135. Deposition gains all of a rise but loses only 95%
// of a cut. Activity moves by R, or a quarter of a negative R, over B, damped by exp(-0.3 * level)
// and clamped to [0, 1]. Clearing the accumulators starts the next pass empty.
void apply_all(const Run& run, Level& L, std::vector<int64_t>& sums, std::vector<int>& weights) {
    const float B = (run.p.extent / run.p.height_scale) / float(L.w);
    for (size_t k = 0; k < sums.size(); ++k) {
        if (weights[k] == 0) continue;
        float R = float(sums[k]) * 5.9604645e-08f / float(weights[k]);
        L.heights[k] += R;
        L.dep[k] = std::max(0.0f, L.dep[k] + (R > 0 ? R : 0.95f * R));
        L.act[k] = std::min(1.0f, std::max(0.0f, L.act[k] + std::exp(-0.3f * float(run.current_level)) *
                                                              (R > 0 ? R : 0.25f * R) / B));
        L.ero[k] += std::max(0.0f, -R);
        sums[k] = 0;
        weights[k] = 0;
    }
}

void shape(const Run& run, Level& L) {
    const float B = (run.p.extent / run.p.height_scale) / float(L.w);
    // Every change is computed from the unchanged heights before any is added, so the order in
    // which cells are visited does not matter.
    Grid delta(L.heights.size());
    for (int y = 0; y < L.h; ++y)
        for (int x = 0; x < L.w; ++x) {
            const float ch = shape_change(L.heights, L.w, L.h, x, y, B, run.p.shape_weight, run.shape_gain,
                                          run.shape_strength);
            delta[size_t(x) + size_t(y) * L.w] = ch;
            L.at(L.ero, x, y) += ch;
        }
    for (size_t k = 0; k < delta.size(); ++k) L.heights[k] += delta[k];
}

// The round count is the ceiling of the rounds factor times the curve, so any positive value gives
// at least one round.
int rounds_of(const Run& run, int k) {
    return int(std::ceil(schedule(k, run.Q, 2.5f, 0.75f, 0.5f, true) * run.p.rounds_factor));
}

// k counts the levels already eroded and drives every schedule curve, and current_level drives the
// activity damping. Each round spawns one particle per 256 cells.
void erode_level(Run& run, Level& L, int k) {
    const int R = rounds_of(run, k);
    run.strength = run.p.erosion_strength * schedule(k, run.Q, 1.0f, 1.2f, 0.6f, false);
    run.shape_strength = run.p.shape_amount * schedule(k, run.Q, run.shape_offset, 10.0f, 0.4f, false);
    run.shape_gain = std::max(1.0f, schedule(k, run.Q, 0.0f, 10.0f, 2.0f, false));
    const int n = (L.w * L.h) >> 8;
    uint32_t base = 0;
    std::vector<int> pending(L.heights.size(), 0), weights(L.heights.size(), 0);
    std::vector<int64_t> sums(L.heights.size(), 0);
    for (int r = 0; r < R; ++r) {
        std::vector<P> ps;
        for (int i = 0; i < n; ++i) {
            const uint32_t id = base + uint32_t(i);
            // base advances by n each round, so every particle of the level gets its own id and
            // starting position.
            uint32_t hsh = id + uint32_t(run.p.seed) * 111143u;
            if (hsh == 0) hsh = 0xA2351342u;
            const uint32_t s1 = xs(hsh), s2 = xs(s1);
            P q;
            q.x = unit(s1) * float(L.w);
            q.y = unit(s2) * float(L.h);
            q.dir = int(base & 31);
            if (L.has_mask) {
                uint32_t h2 = id + uint32_t(run.p.seed) * 111187u;
                if (h2 == 0) h2 = 0xA2351342u;
                const int mx = std::min(int(q.x), L.w - 1), my = std::min(int(q.y), L.h - 1);
                // The mask value acts as a spawn probability: the particle is kept only if its
                // cell's mask exceeds a second random draw.
                if (!(L.at(L.mask, mx, my) > unit(xs(h2)))) continue;
            }
            ps.push_back(q);
        }
        std::vector<size_t> live(ps.size());
        for (size_t i = 0; i < live.size(); ++i) live[i] = i;
        while (!live.empty()) {
            std::vector<size_t> next;
            for (size_t i : live) {
                trace(run, L, ps[i], pending);
                if (ps[i].stopped) ps[i].inactive = true;
                if (!ps[i].inactive) next.push_back(i);
            }
            // This also runs over particles that died during this pass, so their last points still
            // take effect. A particle with no points skips the loop because N is -1.
            for (size_t i : live) path(run, L, ps[i], sums, weights);
            apply_all(run, L, sums, weights);
            std::fill(pending.begin(), pending.end(), 0);
            live = next;
        }
        if (run.p.shape_amount > 0) shape(run, L);
        base += uint32_t(n);
    }
    // After all rounds, activity decays by 0.0003 per flow visit, floored at 0.
    for (size_t k2 = 0; k2 < L.act.size(); ++k2) L.act[k2] = std::max(0.0f, L.act[k2] - 0.0003f * L.flow[k2]);
}

// s is the coarse cell width in height units. Where upsampled deposit e covers residual d, the
// detail above it returns scaled by clamp(s / g, 0.1, 1), and deposit and activity are cleared.
// Positive detail under a thicker deposit returns as min(2s / e - 0.25, 1) * d, taken from the
// deposit; for example, e = 2, d = 1, s = 1 gives +0.75 and leaves a deposit of 1.25. Non-positive
// detail under a deposit is dropped. Without deposit the detail returns in full. Activity is
// zeroed below level index 2.
void fold(Level& K, Level& F, float s, int index) {
    for (int y = 0; y < F.h; ++y)
        for (int x = 0; x < F.w; ++x) {
            float c = up(K.heights, K.w, K.h, x, y), d = F.at(F.residual, x, y), e = up(K.dep, K.w, K.h, x, y),
                  f = up(K.act, K.w, K.h, x, y), g = up(K.ero, K.w, K.h, x, y);
            if (e > 0) {
                if (e <= d) {
                    c += std::max(0.1f, std::min(1.0f, s / g)) * (d - e);
                    e = 0;
                    f = 0;
                } else if (d > 0) {
                    float hh = std::min(2 * s / e - 0.25f, 1.0f) * d;
                    c += hh;
                    e -= hh;
                }
            } else {
                c += d;
            }
            F.at(F.dep, x, y) = e;
            F.at(F.act, x, y) = index > 2 ? 0.0f : f;
            F.at(F.ero, x, y) = std::max(0.0f, g - d);
            F.at(F.heights, x, y) = c;
        }
}

}  // namespace

// ka and the Sobel gradient (a, b) shape phi, and lap is a Laplacian with diagonals weighted
// 0.7071. T is minus the drop-weighted mean drop to lower neighbours. T is 0 when no neighbour is
// lower, so with non-negative strength such a cell is never lowered.
float shape_change(const std::vector<float>& heights, int w, int h, int x, int y, float B, float om, float gain,
                   float strength) {
    const float ka = om * om * 0.9f;
    auto H = [&](int dx, int dy) { return heights[size_t(clampi(x + dx, 0, w - 1)) + size_t(clampi(y + dy, 0, h - 1)) * w]; };
    float l = H(0, 0), nw = H(-1, -1), n = H(0, -1), ne = H(1, -1), W = H(-1, 0), e = H(1, 0), sw = H(-1, 1),
          s = H(0, 1), se = H(1, 1);
    float lap = l - ((ne + nw + sw + se) * 0.7071f + (W + n + e + s)) * 0.1464472f;
    float S = 0, T = 0;
    for (float q : {nw, n, ne, W, e, sw, s, se})
        if (q < l) {
            S += (l - q) / B;
            T -= (l - q) * (l - q) / B;
        }
    if (S > 0) T = T / S;
    float a = ((sw + 2 * s + se) - (nw + 2 * n + ne)) * 0.125f;
    float b = ((ne + 2 * e + se) - (nw + 2 * W + sw)) * 0.125f;
    float A = std::sqrt(a * a + b * b);
    float phi = (A * (1 - ka) - ka * T) * om;
    float D = -(0.7f * std::max(0.0f, phi - 0.3f * B) + 30 * std::max(0.0f, phi - B) + (1 - om) * 0.02f * gain * lap);
    return std::max(T, D) * strength;
}

// exp(x * log(base)) equals base^x. g is the fractional part of v, taken as 1 when v is whole.
// Example with k = 0, q = 2.25, offset 2.5: x = 0, the exponent is 0, r = 1, and scaling the first
// level by g gives 0.25.
float schedule(int k, float q, float offset, float rate, float base, bool scale_first) {
    float v = q >= 1 ? q : std::exp(q - 1);
    float g = v - std::floor(v);
    if (g == 0) g = 1;
    float x = std::max(0.0f, float(k) - (1 - g) - offset);
    float r = std::exp((x - 1 / rate + std::exp(-x * rate) / rate) * std::log(base));
    return (k <= 0 && scale_first) ? r * g : r;
}

int erode(const ParallelErosionParameters& input, Grids& grids) {
    Run run;
    run.p = input;
    // Feature-to-extent ratios above 0.2 are compressed toward 0.2 + 1/6. For example, 0.3 becomes
    // 0.2 + (1 - 1/1.6) / 6 = 0.2625, and 1 becomes about 0.338.
    float b = run.p.feature_size / run.p.extent;
    if (b > 0.2f) b = 0.2f + (1 - 1 / ((b - 0.2f) * 6 + 1)) * 0.16666667f;
    run.p.feature_size = run.p.extent * b;
    auto tan_deg = [](float a) { return std::tan(a / 180.0f * 3.1415927f); };
    run.tan_steep = tan_deg(run.p.steep_angle);
    run.tan_low = tan_deg(run.p.low_slope_angle);
    run.tan_band = tan_deg(run.p.band_angle);
    // Q is log2 of half the feature size in cells. For example, a 64-cell grid with extent 64 and
    // a ratio of 0.338 gives log2(10.8) = 3.43, so four levels.
    run.Q = std::log2(run.p.feature_size * 0.5f / (run.p.extent / float(run.p.width)));
    // An offset of 100 keeps the shaping curve's x at 0 on every level, so shaping strength stays
    // at shape_amount.
    run.shape_offset = run.p.shape_scale == 0 ? 100.0f : std::log2(1 / run.p.shape_scale);
    const int levels = std::max(int(std::ceil(run.Q)), 1);

    // Directions: equal angles, shuffled front to back with mt19937 and rejection on 2^32 - 1.
    std::vector<std::pair<float, float>> dirs;
    for (int i = 0; i < 32; ++i) {
        float a = float(i) * (6.2831855f / 32.0f);
        dirs.emplace_back(std::cos(a), std::sin(a));
    }
    std::mt19937 mt(uint32_t(run.p.seed));
    for (uint32_t t = 1; t < 32; ++t) {
        uint32_t v, j;
        for (;;) {
            v = uint32_t(mt());
            if (v / (t + 1) < 4294967295u / (t + 1) || 4294967295u % (t + 1) == t) break;
        }
        j = v % (t + 1);
        if (j != t) std::swap(dirs[t], dirs[j]);
    }
    run.dirs = dirs;

    std::vector<std::unique_ptr<Level>> pyramid;
    auto root = std::make_unique<Level>();
    root->w = grids.width;
    root->h = grids.height;
    root->heights = grids.heights;
    root->flow = grids.flow_map;
    root->dep = grids.deposition;
    root->act = grids.activity;
    root->ero = grids.erosion;
    root->has_mask = !grids.spawn_mask.empty();
    root->mask = grids.spawn_mask;
    pyramid.push_back(std::move(root));
    // Each coarser level starts with zero flow, deposit, activity and erosion. The finer level's
    // residual is taken only after the coarser heights exist.
    for (int i = 1; i < levels; ++i) {
        Level& F = *pyramid.back();
        auto K = std::make_unique<Level>();
        K->w = F.w / 2;
        K->h = F.h / 2;
        K->heights = halve(F.heights, F.w, F.h);
        const size_t cells = size_t(K->w) * size_t(K->h);
        K->flow.assign(cells, 0.0f);
        K->dep.assign(cells, 0.0f);
        K->act.assign(cells, 0.0f);
        K->ero.assign(cells, 0.0f);
        if (F.has_mask) {
            K->has_mask = true;
            K->mask = sharpen(halve(F.mask, F.w, F.h), K->w, K->h);
        }
        F.residual.resize(F.heights.size());
        for (int y = 0; y < F.h; ++y)
            for (int x = 0; x < F.w; ++x) F.at(F.residual, x, y) = F.at(F.heights, x, y) - up(K->heights, K->w, K->h, x, y);
        pyramid.push_back(std::move(K));
    }
    // Levels are eroded from coarsest to finest, and each eroded level is folded into the next
    // finer one before that level is eroded.
    for (int index = levels - 1, done = 0; index >= 0; --index, ++done) {
        run.current_level = index;
        Level& L = *pyramid[size_t(index)];
        erode_level(run, L, done);
        if (index > 0) fold(L, *pyramid[size_t(index - 1)], run.p.extent / float(L.w) / run.p.height_scale, index);
    }
    Level& R = *pyramid[0];
    // Flow counts become 0.001 per visit, capped at 1.
    for (float& v : R.flow) v = std::min(1.0f, 0.001f * v);
    grids.heights = R.heights;
    grids.flow_map = R.flow;
    grids.deposition = R.dep;
    grids.activity = R.act;
    grids.erosion = R.ero;
    return levels;
}

}  // namespace erosion_twin
