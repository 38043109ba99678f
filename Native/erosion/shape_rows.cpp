// The shaping change of one row, compiled once per instruction-set build
// (Native/erosion/CMakeLists.txt). Every build computes the same bits: each lane does the
// scalar arithmetic in the same order, with correctly rounded division and square root and no
// contraction into fused operations.
#include <stdint.h>

#include "erosion/shape_build_entries.h"

#ifndef VELUN_ISA_BUILD
#error "compiled only through velun_isa_builds"
#endif

namespace parallel_erosion::VELUN_ISA_BUILD {

namespace {

#define VELUN_INLINE inline __attribute__((always_inline))

// The standard library's max and min, NaN handling included.
VELUN_INLINE float max_of(float a, float b) { return a < b ? b : a; }

// Change of one cell from its 3 x 3 neighbourhood. Branch-free so the row loop vectorises:
// adding +0 in place of a skipped term leaves both sums exactly as they were.
VELUN_INLINE float shape_change(const ShapeConstants& k, float nw, float n, float ne, float w, float l, float e,
                                float sw, float s, float se) {
    const float lap = l - ((ne + nw + sw + se) * 0.7071f + (w + n + e + s)) * 0.1464472f;
    float S = 0.0f, T = 0.0f;
    const float q[8] = {nw, n, ne, w, e, sw, s, se};
    for (int i = 0; i < 8; ++i) {
        const bool lower = q[i] < l;
        const float d = l - q[i], slope = d / k.B, square = d * d / k.B;
        S += lower ? slope : 0.0f;
        T -= lower ? square : 0.0f;
    }
    const float mean = T / S;
    T = S > 0.0f ? mean : T;
    const float a = ((sw + 2.0f * s + se) - (nw + 2.0f * n + ne)) * 0.125f;
    const float b = ((ne + 2.0f * e + se) - (nw + 2.0f * w + sw)) * 0.125f;
    const float slope = __builtin_sqrtf(a * a + b * b);
    const float phi = (slope * (1.0f - k.kappa) - k.kappa * T) * k.omega;
    const float D = -(0.7f * max_of(0.0f, phi - 0.3f * k.B) + 30.0f * max_of(0.0f, phi - k.B) +
                      (1.0f - k.omega) * 0.02f * k.gain * lap);
    return max_of(T, D) * k.strength;
}

// Edge columns repeat their own value as the missing neighbour.
VELUN_INLINE float shape_edge(const ShapeConstants& k, const float* up, const float* row, const float* down,
                              int32_t x, int32_t width) {
    const int32_t left = x > 0 ? x - 1 : 0, right = x + 1 < width ? x + 1 : width - 1;
    return shape_change(k, up[left], up[x], up[right], row[left], row[x], row[right], down[left], down[x],
                        down[right]);
}

}  // namespace

void shape_row(const ShapeConstants& k, const float* up, const float* row, const float* down, float* change,
               int32_t width) {
    change[0] = shape_edge(k, up, row, down, 0, width);
    for (int32_t x = 1; x < width - 1; ++x) {
        change[x] = shape_change(k, up[x - 1], up[x], up[x + 1], row[x - 1], row[x], row[x + 1], down[x - 1],
                                 down[x], down[x + 1]);
    }
    if (width > 1) change[width - 1] = shape_edge(k, up, row, down, width - 1, width);
}

}  // namespace parallel_erosion::VELUN_ISA_BUILD
