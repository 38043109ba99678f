/*
 * Runs the per-cell device kernels of one dune run on row-major device grids. Initialisation
 * splits the input heights into bedrock and a surface. Each later step smooths the surface,
 * derives a unit wind per cell from the smoothed gradient and an exposure from an upwind horizon
 * walk, and then lets the saltation and avalanche sweeps add their sand moves atomically into
 * sand_change. Apply folds sand_change into sand and heights and zeros it, so it must run after
 * each accumulating sweep and before the next one. The streamline kernel walks the same wind field
 * forward and splats weights into streamlines.
 */
#include "dunes/kernels.h"

#include "common/atomic_float.h"
#include "common/blur.h"

namespace arrakis {
namespace {

// Passed unchanged to each of the four box passes in submit_smoothing.
constexpr float blur_radius = 12.0f;
// Caps the length of the slope vector, in slope units, before it is subtracted from the free
// stream (1, 0), so the vector keeps its direction but no longer its size.
constexpr float deflection_limit = 6.0f;
// Length of the upwind walk in wind_exposure, and the length of step_weight.
constexpr int upwind_steps = 16;
// A grain makes at most this many hops per saltation, even when it keeps landing on fully exposed
// cells.
constexpr int max_hops = 16;
// About 1/sqrt(2): the drop to a diagonal neighbour is scaled by it because that neighbour is
// farther away.
constexpr float diagonal_factor = 0.7071f;
// A xorshift state of 0 stays 0 forever, so any seed that works out to 0 is replaced by this
// value.
constexpr uint32_t fallback_seed = 0xA2351342u;

// Single-precision 1/k: the walk weighs the rise seen k steps upwind by it.
constexpr float step_weight[upwind_steps] = {1.0f,        0.5f,       0.33333334f, 0.25f,        0.2f,       0.16666667f,
                                             0.14285715f, 0.125f,     0.11111111f, 0.1f,         0.09090909f, 0.083333336f,
                                             0.07692308f, 0.071428575f, 0.06666667f, 0.0625f};

// Plain comparisons: the library calls behind fmin/fmax cost more than the cell's arithmetic.
inline float larger(float a, float b) { return a < b ? b : a; }
// A NaN first argument comes back unchanged, so in clamped a NaN v stays NaN.
inline float smaller(float a, float b) { return b < a ? b : a; }
// Example: clamped(5, 0, 3) gives smaller(5, 3) = 3.
inline float clamped(float v, float lo, float hi) { return smaller(larger(v, lo), hi); }

// The grid is w columns by h rows; the float copies spare each kernel the conversion.
struct Size {
    uint32_t w, h;
    float fw, fh;
};

// range[0] is rows and range[1] is columns, matching the row-major layout.
inline Size size_of(sycl::range<2> range) {
    return {uint32_t(range[1]), uint32_t(range[0]), float(uint32_t(range[1])), float(uint32_t(range[0]))};
}

// xorshift32, then the multiplied output.
inline uint32_t draw(uint32_t& s) {
    // The state is updated through the reference, so repeated calls on one state give a fixed
    // sequence.
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s * 0x2545F381u - 1u;
}

// A coordinate's cell. A draw of 1.0 (rounded up) or a wrap that rounds to the far edge
// would land one past the last cell; NaN would land nowhere.
inline uint32_t cell_of(float p, uint32_t n, float fn) {
    // The negated test sends 0, negatives and NaN to cell 0. With n = 64: p = 63.9 gives 63, and p
    // = 64.0 also gives 63.
    if (!(p > 0.0f)) return 0;
    return p < fn ? uint32_t(p) : n - 1;
}

// Row-major index, with both coordinates forced into the grid by cell_of.
inline size_t index_of(float px, float py, const Size& s) {
    return size_t(cell_of(py, s.h, s.fh)) * s.w + cell_of(px, s.w, s.fw);
}

// Bilinear splat of `value` at `p`, corners clamped into the grid (no wrap).
inline void atomic_add_bilinear(float* grid, const Size& s, float px, float py, float value) {
    // Only wind grids a failed kernel never wrote give such a point; it has no cells.
    if (!sycl::isfinite(px) || !sycl::isfinite(py)) return;
    // The half-cell shift puts cell centres on whole numbers. Clamping ix to w-2 and iy to h-2
    // keeps the +1 and +w corners inside the grid. Example at the left edge: px = 0.2 gives fx =
    // -0.3, ix = 0 and tx = 0, so the whole value goes to column 0.
    const float fx = px - 0.5f, fy = py - 0.5f;
    const float ix = clamped(sycl::floor(fx), 0.0f, float(s.w - 2));
    const float iy = clamped(sycl::floor(fy), 0.0f, float(s.h - 2));
    const float tx = clamped(fx - ix, 0.0f, 1.0f);
    const float ty = clamped(fy - iy, 0.0f, 1.0f);
    const size_t i = size_t(iy) * s.w + size_t(ix);
    // The four weights sum to 1, so the grid gains exactly value.
    velun::atomic_add_float(grid[i], value * (1.0f - tx) * (1.0f - ty));
    velun::atomic_add_float(grid[i + 1], value * tx * (1.0f - ty));
    velun::atomic_add_float(grid[i + s.w], value * (1.0f - tx) * ty);
    velun::atomic_add_float(grid[i + s.w + 1], value * tx * ty);
}

// fmod(p + n, n), exactly: within one period either side the subtraction is exact, and only
// a position further out needs the (slow) remainder.
inline float wrap(float p, float n) {
    // Example with n = 64: p = -3 gives 61, p = 10 gives 10, and p = 70 gives a = 134, which falls
    // through to fmod and gives 6.
    const float a = p + n;
    if (a >= 0.0f && a < n) return a;
    if (a >= n && a < n + n) return a - n;
    return sycl::fmod(a, n);
}

// Takes a 3-10-3 weighted central difference of the smoothed heights. At the border the missing
// neighbour is replaced by the cell itself. It converts the result to slope units, caps it, and
// sets the wind to the unit vector of (1, 0) minus the slope. Example: slope (0, 1) gives D = (1,
// -1) and wind (0.707, -0.707).
void wind_direction(size_t y, size_t x, const Size& s, float inverse_c, const float* sm, float* wind_x,
                    float* wind_y) {
    const size_t xl = x > 0 ? x - 1 : 0, xr = x + 1 < s.w ? x + 1 : x;
    const size_t yu = y > 0 ? y - 1 : 0, yd = y + 1 < s.h ? y + 1 : y;
    auto S = [&](size_t a, size_t b) { return sm[b * s.w + a]; };
    // Each side weighs 3 + 10 + 3 = 16 and spans two cells, hence the division by 32 to get a
    // gradient per cell.
    const float gx =
        (3.0f * (S(xr, yu) + S(xr, yd)) + 10.0f * S(xr, y) - 3.0f * (S(xl, yu) + S(xl, yd)) - 10.0f * S(xl, y)) / 32.0f;
    const float gy =
        (3.0f * (S(xl, yd) + S(xr, yd)) + 10.0f * S(x, yd) - 3.0f * (S(xl, yu) + S(xr, yu)) - 10.0f * S(x, yu)) / 32.0f;
    float Gx = gx * inverse_c, Gy = gy * inverse_c;
    const float g = sycl::sqrt(Gx * Gx + Gy * Gy);
    // Example: G = (8, 6) has g = 10 and is scaled to (4.8, 3.6).
    if (g > deflection_limit) {
        Gx = Gx * deflection_limit / g;
        Gy = Gy * deflection_limit / g;
    }
    const float Dx = 1.0f - Gx, Dy = 0.0f - Gy;
    const float d = sycl::sqrt(Dx * Dx + Dy * Dy);
    float wx = Dx / d, wy = Dy / d;
    // Where the deflection cancels the free stream, or the terrain is beyond float range,
    // the wind keeps its free-stream direction.
    if (!(d > 0.0f) || !sycl::isfinite(wx) || !sycl::isfinite(wy)) {
        wx = 1.0f;
        wy = 0.0f;
    }
    const size_t i = y * s.w + x;
    wind_x[i] = wx;
    wind_y[i] = wy;
}

// Steps 16 times against the wind, wrapping at the edges and using the wind of the cell it is
// leaving each time. It keeps the largest rise above this cell, weighted by 1/k for k steps.
// Horizon up to 0.1c gives 1, from 0.27c on gives 0, and linear between. Example with c = 1: a
// horizon of 0.185 gives 1 - 0.085/0.17 = 0.5.
float wind_exposure(size_t y, size_t x, const Size& s, float c, const float* heights, const float* wind_x,
                    const float* wind_y) {
    float px = float(x) + 0.5f, py = float(y) + 0.5f;
    const float z = heights[y * s.w + x];
    float horizon = 0.0f;
    for (int k = 0; k < upwind_steps; ++k) {
        const size_t from = index_of(px, py, s);
        px = wrap(px - wind_x[from], s.fw);
        py = wrap(py - wind_y[from], s.fh);
        horizon = larger(horizon, (heights[index_of(px, py, s)] - z) * step_weight[k]);
    }
    if (horizon <= 0.1f * c) return 1.0f;
    if (horizon >= 0.27f * c) return 0.0f;
    return 1.0f - (horizon - 0.1f * c) / (0.17f * c);
}

// Removes amount from its own cell, then hops along the wind from a random point in the cell, with
// a random hop length and a fixed-length random sideways jitter. It splats the full amount
// bilinearly where it stops, so sand is conserved.
void saltate_cell(size_t y, size_t x, float amount, uint32_t iteration, const Size& s, const float* exposure,
                  const float* wind_x, const float* wind_y, float* sand_change) {
    // The seed mixes cell index and iteration, so each cell gets a different sequence in each
    // iteration; the product wraps mod 2^32.
    uint32_t state = uint32_t(x) + uint32_t(y) * s.w + iteration * s.w * s.h;
    if (state == 0) state = fallback_seed;
    const float m = float(draw(state)) * 1.3969839e-10f + 0.4f;
    const float vy = float(draw(state)) * 0x1p-32f - 0.5f;
    const float vx = float(draw(state)) * 0x1p-32f - 0.5f;
    const float v = sycl::sqrt(vx * vx + vy * vy);
    // Both draws exactly 0.5 give no sideways direction: no jitter then.
    const float jx = v > 0.0f ? 0.25f * vx / v : 0.0f;
    const float jy = v > 0.0f ? 0.25f * vy / v : 0.0f;
    float px = float(uint32_t(x)) + float(draw(state)) * 2.3050234e-10f;
    float py = float(uint32_t(y)) + float(draw(state)) * 2.3050234e-10f;
    const float sheltered = float(draw(state)) * 4.656613e-09f;

    velun::atomic_add_float(sand_change[y * s.w + x], -amount);
    size_t cell = y * s.w + x;
    for (int hop = 0; hop < max_hops; ++hop) {
        const float e = exposure[cell];
        // A hop leaving a fully sheltered cell is scaled by the one random sheltered factor; any
        // other hop moves at full length.
        const float k = e == 0.0f ? sheltered : 1.0f;
        px = px + k * (m * wind_x[cell] + jx);
        py = py + k * (m * wind_y[cell] + jy);
        px = wrap(px, s.fw);
        py = wrap(py, s.fh);
        cell = index_of(px, py, s);
        // The test uses the exposure of the cell just left, so a grain keeps hopping only while it
        // leaves fully exposed cells.
        if (e < 1.0f) break;
    }
    atomic_add_bilinear(sand_change, s, px, py, amount);
}

// Offset to one of the eight neighbours, flagged when that neighbour is diagonal.
struct Neighbour {
    int dx, dy;
    bool diagonal;
};
constexpr Neighbour neighbours[8] = {{-1, -1, true}, {-1, 0, false}, {-1, 1, true}, {0, -1, false},
                                     {0, 1, false},  {1, -1, true},  {1, 0, false}, {1, 1, true}};

// Spreads sand to each in-grid neighbour lower by more than threshold. Each cell reads only the
// heights and sand from before the sweep and writes only to sand_change, so the order of cells
// does not matter.
void avalanche_cell(size_t y, size_t x, float threshold, bool halve, const Size& s, const float* heights,
                    const float* sand, float* sand_change) {
    const size_t i = y * s.w + x;
    const float z = heights[i];
    float flow[8];
    float largest = 0.0f, sum = 0.0f;
    for (int n = 0; n < 8; ++n) {
        flow[n] = 0.0f;
        const int64_t nx = int64_t(x) + neighbours[n].dx, ny = int64_t(y) + neighbours[n].dy;
        if (nx < 0 || ny < 0 || nx >= int64_t(s.w) || ny >= int64_t(s.h)) continue;
        float d = z - heights[size_t(ny) * s.w + size_t(nx)];
        if (neighbours[n].diagonal) d = d * diagonal_factor;
        const float over = d > threshold ? d : 0.0f;
        // Example with T = 1 and d = 2: flow = 0.6 * 2 + 0.4 * 1 = 1.6.
        flow[n] = 0.6f * larger(over, 0.0f) + 0.4f * larger(over - threshold, 0.0f);
        largest = larger(largest, flow[n]);
        sum = sum + flow[n];
    }
    // Also catches a NaN sum: without a steep enough neighbour the cell moves nothing.
    if (!(sum > 0.0f)) return;
    // Example: a single flow of 1.6 gives sum = 1.6 and moved = 1.6 / (1 + 1) = 0.8. The shares
    // added below sum to moved, which balances the subtraction at the end.
    float moved = largest / (largest / sum + 1.0f);
    moved = smaller(moved, sand[i]);
    if (halve) moved = moved * 0.5f;
    // Bare (or rounding-negative) sand moves nothing.
    if (!(moved > 0.0f)) return;
    for (int n = 0; n < 8; ++n) {
        if (!(flow[n] > 0.0f)) continue;
        // Only neighbours that passed the bounds test got a positive flow, so j is always inside
        // the grid.
        const size_t j = size_t(int64_t(y) + neighbours[n].dy) * s.w + size_t(int64_t(x) + neighbours[n].dx);
        velun::atomic_add_float(sand_change[j], moved * flow[n] / sum);
    }
    velun::atomic_add_float(sand_change[i], -moved);
}

}  // namespace

// The input heights are bare ground: they become bedrock, and heights becomes ground plus sand.
void submit_initialise(sycl::queue& queue, sycl::range<2> range, float* heights, const float* sand, float* bedrock,
                       float* streamlines, float* sand_change) {
    const size_t w = range[1];
    queue.parallel_for(range, [=](sycl::item<2> item) {
        const size_t i = item[0] * w + item[1];
        streamlines[i] = 0.0f;
        sand_change[i] = 0.0f;
        bedrock[i] = heights[i];
        heights[i] = heights[i] + sand[i];
    });
}

// scratch and smoothed alternate, so each pass reads the previous pass's output. heights is read
// only by the first pass, and the fourth pass leaves the result in smoothed.
void submit_smoothing(sycl::queue& queue, int32_t n, const float* heights, float* scratch, float* smoothed) {
    blur::detail::fastblur_half_pass<true, false>(queue, heights, scratch, n, blur_radius);
    blur::detail::fastblur_half_pass<true, true>(queue, scratch, smoothed, n, blur_radius);
    blur::detail::fastblur_half_pass<true, false>(queue, smoothed, scratch, n, blur_radius);
    blur::detail::fastblur_half_pass<true, true>(queue, scratch, smoothed, n, blur_radius);
}

// The exposure walk reads the wind of arbitrary upwind cells, so it is a second launch; the
// in-order queue finishes every direction first.
void submit_wind_field(sycl::queue& queue, sycl::range<2> range, float c, float inverse_c, const float* smoothed,
                       const float* heights, float* wind_x, float* wind_y, float* exposure) {
    const Size s = size_of(range);
    queue.parallel_for(range, [=](sycl::item<2> item) {
        wind_direction(item[0], item[1], s, inverse_c, smoothed, wind_x, wind_y);
    });
    queue.parallel_for(range, [=](sycl::item<2> item) {
        exposure[item[0] * s.w + item[1]] = wind_exposure(item[0], item[1], s, c, heights, wind_x, wind_y);
    });
}

// Each cell releases 0.5 * c * exposure, capped at its sand. Example: c = 0.02 with full exposure
// releases 0.01, or less if the cell holds less sand.
void submit_saltation(sycl::queue& queue, sycl::range<2> range, float c, uint32_t iteration, const float* sand,
                      const float* exposure, const float* wind_x, const float* wind_y, float* sand_change) {
    const Size s = size_of(range);
    queue.parallel_for(range, [=](sycl::item<2> item) {
        const size_t i = item[0] * s.w + item[1];
        const float amount = smaller(larger(0.5f * c * exposure[i], 0.0f), sand[i]);
        // Nothing released changes nothing; a rounding-negative sand cell releases nothing.
        if (!(amount > 0.0f)) return;
        saltate_cell(item[0], item[1], amount, iteration, s, exposure, wind_x, wind_y, sand_change);
    });
}

// Zeroing sand_change here readies it for the next accumulating sweep.
void submit_apply(sycl::queue& queue, sycl::range<2> range, float* sand, float* heights, const float* bedrock,
                  float* sand_change) {
    const size_t w = range[1];
    queue.parallel_for(range, [=](sycl::item<2> item) {
        const size_t i = item[0] * w + item[1];
        const float now = sand[i] + sand_change[i];
        sand[i] = now;
        heights[i] = bedrock[i] + now;
        sand_change[i] = 0.0f;
    });
}

void submit_avalanche(sycl::queue& queue, sycl::range<2> range, float threshold, bool halve, const float* heights,
                      const float* sand, float* sand_change) {
    const Size s = size_of(range);
    queue.parallel_for(range, [=](sycl::item<2> item) {
        avalanche_cell(item[0], item[1], threshold, halve, s, heights, sand, sand_change);
    });
}

// One line per 256 cells, each W/16 steps long, seeded by its index. The weight rises and falls in
// a triangle along the line. Example on 512 x 512: 1024 lines of 32 steps, with half = 16, and
// weight 0.7 * (1/16) * 16 = 0.7 at j = 16 and 0 at j = 0.
void submit_streamlines(sycl::queue& queue, sycl::range<2> range, const float* wind_x, const float* wind_y,
                        float* streamlines) {
    const Size s = size_of(range);
    const uint64_t lines = uint64_t(s.w) * uint64_t(s.h) / 256u;
    const uint32_t steps = s.w / 16u;
    // Grids narrower than 16 columns, or with fewer than 256 cells, launch nothing.
    if (lines == 0 || steps == 0) return;
    const float half = float(steps) * 0.5f;
    const float scale = 2.0f / float(steps);
    queue.parallel_for(sycl::range<1>(size_t(lines)), [=](sycl::item<1> item) {
        uint32_t state = uint32_t(item[0]);
        if (state == 0) state = fallback_seed;
        float px = float(draw(state)) * 0x1p-32f * s.fw;
        float py = float(draw(state)) * 0x1p-32f * s.fh;
        size_t cell = index_of(px, py, s);
        for (uint32_t j = 0; j < steps; ++j) {
            px = wrap(px + wind_x[cell], s.fw);
            py = wrap(py + wind_y[cell], s.fh);
            const float weight = 0.7f * scale * (half - sycl::fabs(half - float(j)));
            atomic_add_bilinear(streamlines, s, px, py, weight);
            cell = index_of(px, py, s);
        }
    });
}

}  // namespace arrakis
