// The per-row lighting kernels cell by cell from their definitions. `Fused` contracts the same
// places as the 8- and 16-lane builds; `estimate` is the reciprocal estimate of the build compared.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace naive_lighting {

using estimate_fn = float (*)(float);

inline float estimate12(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }

__attribute__((target("avx512f"))) inline float estimate14(float x) {
    return _mm_cvtss_f32(_mm_rcp14_ss(_mm_set_ss(x), _mm_set_ss(x)));
}

template <bool Fused>
float mul_add(float a, float b, float c) {
    return Fused ? std::fma(a, b, c) : a * b + c;
}

template <bool Fused>
float mul_sub_from(float a, float b, float c) {  // c - a * b
    return Fused ? std::fma(-a, b, c) : c - a * b;
}

template <bool Fused>
void normals_row(int32_t w, int32_t h, float scale_x, float scale_y, float vertical, const float* heights, float* nx,
                 float* ny, float* nz, int32_t row, estimate_fn estimate) {
    const int32_t yp = row > 0 ? row - 1 : 0, yn = std::min(row + 1, h - 1);
    auto at = [&](int32_t x, int32_t y) { return heights[y * w + x]; };
    for (int32_t x = 0; x < w; ++x) {
        const int32_t xl = std::max(x - 1, 0), xr = std::min(x + 1, w - 1);
        const float gx = mul_sub_from<Fused>(10.0f, at(xl, row),
                                             mul_add<Fused>(10.0f, at(xr, row), 3.0f * at(xr, yp)) + 3.0f * at(xr, yn) -
                                                 3.0f * at(xl, yp)) -
                         3.0f * at(xl, yn);
        const float gy = mul_sub_from<Fused>(10.0f, at(x, yn),
                                             mul_add<Fused>(10.0f, at(x, yp), 3.0f * at(xl, yp)) + 3.0f * at(xr, yp) -
                                                 3.0f * at(xl, yn)) -
                         3.0f * at(xr, yn);
        const float a = scale_x * gx, b = scale_y * gy;
        const float len = std::sqrt(mul_add<Fused>(a, a, b * b) + vertical * vertical);
        const float r = estimate(len);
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
    return t * mul_add<Fused>(s * d, sun, a * sky);
}

}  // namespace naive_lighting
