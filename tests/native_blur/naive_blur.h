// The row blur written from its definition: one row at a time, 128-bit products, the window
// constants derived without any shortcut. The kernels must match it bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace naive_blur {

struct window {
    int32_t ni;
    float f;       // the fraction the variant keeps
    int64_t F, G, E;
    float w;
};

inline window window_for(float radius) {
    window k;
    k.ni = int32_t(std::trunc(radius));
    k.f = radius - float(k.ni);
    const bool wide = radius > 32.0f;
    if (wide) {
        const int32_t q = int32_t(std::trunc(double(k.f) * 16.0));
        k.f = float(q) / 16.0f;
        k.F = int64_t(q) << 24;
    } else {
        k.F = int64_t(std::trunc(double(k.f) * 268435456.0));
    }
    k.G = (int64_t(1) << 28) - k.F;
    k.E = int64_t(std::trunc(double(float(k.ni)) * 268435456.0)) + (int64_t(1) << 28) + k.F;
    k.w = ((float(2 * k.ni) + k.f) + k.f) + 1.0f;
    return k;
}

// floor(a * V / 2^28)
inline int64_t term(int64_t a, int64_t v) { return int64_t((__int128(a) * __int128(v)) >> 28); }

inline int64_t fixed(float v) { return int64_t(std::trunc(double(v) * 268435456.0)); }

// Blurs rows first .. first + count - 1 of src (n values each) into dst transposed.
inline void blur_rows(const float* src, float* dst, int32_t n, int32_t row_count, float radius, int32_t first,
                      int32_t count, float inverse) {
    const window k = window_for(radius);
    const int32_t ni = k.ni;
    for (int32_t y = first; y < first + count; ++y) {
        const float* row = src + int64_t(y) * n;
        auto V = [&](int64_t i) { return fixed(row[i < 0 ? 0 : (i >= n ? n - 1 : i)]); };
        __int128 s = term(k.E, V(0));
        for (int32_t i = 0; i < ni; ++i) s += V(i);
        s += term(k.F, V(ni));
        for (int32_t x = 0; x < n; ++x) {
            if (x <= ni)
                s = s - V(0) + term(k.G, V(x + ni)) + term(k.F, V(x + ni + 1));
            else
                s = s - term(k.F, V(x - ni - 2)) - term(k.G, V(x - ni - 1)) + term(k.G, V(x + ni)) +
                    term(k.F, V(x + ni + 1));
            const double out = double(int64_t(s)) * (1.0 / 268435456.0) * double(inverse);
            dst[int64_t(x) * row_count + y] = float(out);
        }
    }
}

// Row pass then column pass over a width x height grid, as one pass of the blur does it.
inline std::vector<float> blur_grid(const std::vector<float>& grid, int32_t width, int32_t height, float radius,
                                    float inverse) {
    std::vector<float> scratch(grid.size()), out(grid.size());
    blur_rows(grid.data(), scratch.data(), width, height, radius, 0, height, inverse);
    blur_rows(scratch.data(), out.data(), height, width, radius, 0, width, inverse);
    return out;
}

}  // namespace naive_blur
