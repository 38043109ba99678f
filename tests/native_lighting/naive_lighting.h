// The per-row lighting kernels cell by cell from their definitions. `Fused` contracts the same
// places as the 8- and 16-lane builds; `estimate` is the reciprocal estimate of the build compared.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace naive_lighting {

using estimate_fn = float (*)(float);

// Approximate reciprocal from the SSE rcp instruction, with about 12 bits of precision; the result
// depends on the processor's implementation.
inline float estimate12(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }

// 14-bit reciprocal estimate; compiled for AVX-512F and picked only for 16-lane builds.
__attribute__((target("avx512f"))) inline float estimate14(float x) {
    return _mm_cvtss_f32(_mm_rcp14_ss(_mm_set_ss(x), _mm_set_ss(x)));
}

// How a build rounds, known from its lane count: the 8- and 16-lane builds fuse, the 16-lane one
// starts its reciprocal from the 14-bit estimate. Both estimates are this processor's own.
struct arithmetic {
    bool fused;
    estimate_fn estimate;
};

// For example, 4 lanes give unfused arithmetic with the 12-bit estimate, 8 lanes fused with 12
// bits, 16 lanes fused with 14 bits.
inline arithmetic arithmetic_of(int32_t lanes) { return {lanes >= 8, lanes == 16 ? estimate14 : estimate12}; }

template <bool Fused>
float mul_add(float a, float b, float c) {
    // Fused rounds a * b + c once; unfused rounds the product and then the sum, so the two can
    // differ in the last bit.
    return Fused ? std::fma(a, b, c) : a * b + c;
}

template <bool Fused>
float mul_sub_from(float a, float b, float c) {  // c - a * b
    return Fused ? std::fma(-a, b, c) : c - a * b;
}

// Surface normals of one row from a 3-10-3 weighted gradient, with neighbours clamped at the grid
// edge. The additions are grouped exactly as written so the rounding matches the compared build.
// The length's reciprocal comes from estimate refined by one Newton step, r * (2 - len * r), and a
// zero length gives a zero normal instead of dividing.
template <bool Fused>
void normals_row(int32_t w, int32_t h, float scale_x, float scale_y, float vertical, const float* heights, float* nx,
                 float* ny, float* nz, int32_t row, estimate_fn estimate) {
    const int32_t yp = row > 0 ? row - 1 : 0, yn = std::min(row + 1, h - 1);
    auto at = [&](int32_t x, int32_t y) { return heights[y * w + x]; };
    for (int32_t x = 0; x < w; ++x) {
        const int32_t xl = std::max(x - 1, 0), xr = std::min(x + 1, w - 1);
        // Horizontal gradient: right column minus left column, centre weight 10 and corner weights
        // 3.
        const float gx = mul_sub_from<Fused>(10.0f, at(xl, row),
                                             mul_add<Fused>(10.0f, at(xr, row), 3.0f * at(xr, yp)) + 3.0f * at(xr, yn) -
                                                 3.0f * at(xl, yp)) -
                         3.0f * at(xl, yn);
        // Vertical gradient: previous row minus next row, with the same weights.
        const float gy = mul_sub_from<Fused>(10.0f, at(x, yn),
                                             mul_add<Fused>(10.0f, at(x, yp), 3.0f * at(xl, yp)) + 3.0f * at(xr, yp) -
                                                 3.0f * at(xl, yn)) -
                         3.0f * at(xr, yn);
        const float a = scale_x * gx, b = scale_y * gy;
        const float len = std::sqrt(mul_add<Fused>(a, a, b * b) + vertical * vertical);
        const float r = estimate(len);
        // One Newton step roughly doubles the estimate's correct bits, which is why the 12- and
        // 14-bit starts can still round differently.
        const float inv = len == 0.0f ? 0.0f : r * mul_sub_from<Fused>(len, r, 2.0f);
        nx[row * w + x] = a * inv;
        ny[row * w + x] = b * inv;
        nz[row * w + x] = vertical * inv;
    }
}

template <bool Fused>
float diffuse(float nx, float ny, float nz, float lx, float ly, float lz) {
    const float dot = mul_add<Fused>(nz, lz, mul_add<Fused>(nx, lx, ny * ly));
    return dot > 0.0f ? dot : 0.0f;  // NaN gives 0
}

template <bool Fused>
float compose(float d, float s, float a, float t, float sun, float sky) {
    // Colour before output: tint * (shadow * diffuse * sun + ao * sky). On flat ground with d 0.8,
    // s 1, sun 1, sky 0.4 and tint 1 this is 0.8 + 0.4 ao.
    return t * mul_add<Fused>(s * d, sun, a * sky);
}

}  // namespace naive_lighting

namespace naive_lighting {

// Truncation toward zero via cvttss; a value out of int32 range yields INT_MIN.
inline int32_t truncate(float v) { return _mm_cvttss_si32(_mm_set_ss(v)); }

// What one lit (cell, ray) adds in the occlusion sweep: trunc(w * 2^18 * (n . d)).
template <bool Fused>
int32_t occlusion_term(float nx, float ny, float nz, float dx, float dy, float dz, float weight) {
    const float dot = mul_add<Fused>(nz, dz, mul_add<Fused>(nx, dx, ny * dy));
    // A negative dot product gives a negative term, so cells facing away from a sample reduce the
    // sum.
    return truncate((weight * 262144.0f) * dot);
}

template <bool Fused>
float sample_bilinear(const float* heights, int32_t w, int32_t x, int32_t y) {
    // Coordinates are 16.16 fixed point; subtracting 0.5 puts integer sample points at cell
    // centres.
    const float fx = float(x) * (1.0f / 65536.0f) - 0.5f, fy = float(y) * (1.0f / 65536.0f) - 0.5f;
    const int32_t ix = truncate(fx), iy = truncate(fy);
    const int32_t x0 = std::clamp(ix, 0, w - 1), x1 = std::clamp(ix + 1, 0, w - 1);
    // The row is clamped with w as well, so the grid is taken to be square.
    const int32_t y0 = std::clamp(iy, 0, w - 1), y1 = std::clamp(iy + 1, 0, w - 1);
    const float tx = fx - float(x0), ty = fy - float(y0);
    auto H = [&](int32_t i, int32_t j) { return heights[j * w + i]; };
    const float near = mul_add<Fused>(1.0f - tx, H(x0, y0), tx * H(x1, y0));
    const float far = mul_add<Fused>(1.0f - tx, H(x0, y1), tx * H(x1, y1));
    return mul_add<Fused>(1.0f - ty, near, ty * far);
}

struct Rays {
    // Per-ray arrays indexed by ray number; weights may be null, in which case each ray weighs 1.
    const float *dx, *dy, *dz, *ox, *oy, *weights;
};

// Items first .. first + count - 1, one at a time, straight from the definition. A ray without a
// horizontal part lights its row when it points up; a non-finite one lights nothing.
template <bool Fused, bool Occlusion>
void sweep(const float* heights, int32_t* hits, const float* nx, const float* ny, const float* nz, int32_t w,
           Rays rays, float cell_size, int32_t first, int32_t count) {
    // Each item pairs one ray with one line: item g is ray g / w starting on line g % w, so items
    // 0 .. w - 1 are ray 0 on every line.
    for (int32_t k = 0; k < count; ++k) {
        const uint32_t g = uint32_t(first + k), r = g / uint32_t(w);
        const int32_t line = int32_t(g % uint32_t(w));
        const float dx = rays.dx[r], dy = rays.dy[r], dz = rays.dz[r];
        const float weight = rays.weights ? rays.weights[r] : 1.0f;
        auto add = [&](int32_t c) {
            // Without Occlusion a lit cell just counts a hit; with it, the cell gains its weighted
            // cosine term.
            if (!Occlusion) {
                hits[c] += 1;
                return;
            }
            hits[c] += occlusion_term<Fused>(nx[c], ny[c], nz[c], dx, dy, dz, weight);
        };
        if (!std::isfinite(dx) || !std::isfinite(dy)) continue;
        if (dx == 0.0f && dy == 0.0f) {
            if (dz > 0.0f)
                for (int32_t x = 0; x < w; ++x) add(line * w + x);
            continue;
        }
        // Start offsets within the cell, converted to 16.16 fixed point.
        const int32_t ox = truncate(rays.ox[r] * 65536.0f), oy = truncate(rays.oy[r] * 65536.0f);
        int32_t x, y, sx, sy;
        float dh;
        // The walk steps one whole cell along the ray's dominant horizontal axis and a fraction
        // along the other, moving against the ray direction. Example: dx = -0.6, dy = 0 gives m =
        // 0.6, one cell per step along x starting at column 0, no y step, and a horizon drop of dz
        // * cell_size / 0.6 per step.
        if (std::fabs(dy) < std::fabs(dx)) {
            const float m = std::fabs(dx), step_x = -dx / m;
            sx = truncate(step_x * 65536.0f);
            sy = truncate((-dy / m) * 65536.0f);
            dh = (-dz * cell_size) / m;
            // Start at the grid edge the walk enters from: column 0 when stepping right, the last
            // column when stepping left.
            x = step_x > 0.0f ? ox : ((w - 1) << 16) + ox;
            y = (line << 16) + oy;
        } else {
            const float m = std::fabs(dy), step_y = -dy / m;
            sy = truncate(step_y * 65536.0f);
            sx = truncate((-dx / m) * 65536.0f);
            dh = (-dz * cell_size) / m;
            y = step_y > 0.0f ? oy : ((w - 1) << 16) + oy;
            x = (line << 16) + ox;
        }
        // The horizon starts at the height one step before the first cell.
        float h = sample_bilinear<Fused>(heights, w, x - sx, y - sy);
        // Exactly w steps, so each ray covers one full line of the grid.
        for (int32_t step = 0; step < w; ++step) {
            bool wrapped = false;
            const int32_t span = w << 16;
            // Positions wrap around the grid as a torus; after a wrap the horizon restarts from
            // the wrapped position instead of carrying over.
            if (y < 0) y += span, wrapped = true;
            if (y >= span) y -= span, wrapped = true;
            if (x < 0) x += span, wrapped = true;
            if (x >= span) x -= span, wrapped = true;
            // The horizon height moves by dh each step; for a light above the horizon dz > 0, so
            // dh is negative and the horizon sinks.
            h = h + dh;
            const int32_t c = (y >> 16) * w + (x >> 16);
            if (wrapped)
                h = (Occlusion ? heights[c] : sample_bilinear<Fused>(heights, w, x - sx, y - sy)) + dh;
            const float t = Occlusion ? heights[c] : sample_bilinear<Fused>(heights, w, x, y);
            // A cell rising above the horizon is lit and becomes the new horizon for the cells
            // after it.
            if (h < t) {
                add(c);
                h = t;
            }
            x += sx;
            y += sy;
        }
    }
}

}  // namespace naive_lighting
