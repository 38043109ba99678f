// Naive twins of the grid kernels: plain loops written from the definitions, for comparison
// with the device versions. Grids are row-major, `width` columns by `height` rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "support/grids.h"

namespace reference {

using grid = std::vector<float>;

inline int clamp_index(int64_t v, int64_t n) { return int(std::clamp<int64_t>(v, 0, n - 1)); }

// Uniform values in [0, 1), or whole numbers 0..255 (every sum of them is exact in floats).
inline grid random_grid(size_t cells, uint32_t seed, bool whole_numbers = false) {
    if (!whole_numbers) return test_grids::uniform(cells, seed, 0.0f, 1.0f);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, 255);
    grid g(cells);
    for (float& v : g) v = float(d(rng));
    return g;
}

inline int halved(int n) { return n > 1 ? n / 2 : n; }

// [1 3 3 1]^2 / 64 over rows 2y-1..2y+2 and columns 2x-1..2x+2, clamped into the source;
// summed in double, so it is exact for whole-number grids.
inline grid downsample_magic(const grid& s, int width, int height) {
    const int w = halved(width), h = halved(height);
    const double a[4] = {1, 3, 3, 1};
    grid out(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double sum = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i)
                    sum += a[i] * a[j] *
                           s[size_t(clamp_index(2 * y - 1 + j, height)) * size_t(width) + size_t(clamp_index(2 * x - 1 + i, width))];
            out[size_t(y) * size_t(w) + size_t(x)] = float(sum / 64.0);
        }
    return out;
}

// Mean of each 2 x 2 block, added in the order the definition fixes (right, left, lower left,
// lower right); a one-row or one-column source repeats its single row or column.
inline grid downsample_box(const grid& s, int width, int height) {
    const int w = halved(width), h = halved(height);
    grid out(size_t(w) * size_t(h));
    auto at = [&](int x, int y) { return s[size_t(clamp_index(y, height)) * size_t(width) + size_t(clamp_index(x, width))]; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[size_t(y) * size_t(w) + size_t(x)] =
                (((at(2 * x + 1, 2 * y) + at(2 * x, 2 * y)) + at(2 * x, 2 * y + 1)) + at(2 * x + 1, 2 * y + 1)) * 0.25f;
    return out;
}

inline grid upsample_box(const grid& s, int width, int height) {
    grid out(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < 2 * height; ++y)
        for (int x = 0; x < 2 * width; ++x)
            out[size_t(y) * size_t(2 * width) + size_t(x)] = s[size_t(y / 2) * size_t(width) + size_t(x / 2)];
    return out;
}

// Box of fractional radius along each row of an n x n grid: cells j-a..j+a weigh 1, the two
// just outside weigh the fraction, ends clamped; the window sum in double, then times
// 1 / (2 radius + 1) in single precision. Exact for whole-number grids and dyadic fractions.
inline grid blur_rows(const grid& in, int n, float radius, bool transpose) {
    const int a = int(radius);
    const double f = double(radius - float(a));
    const float w = 1.0f / (2.0f * radius + 1.0f);
    grid out(size_t(n) * size_t(n));
    for (int y = 0; y < n; ++y) {
        auto x = [&](int64_t k) { return double(in[size_t(y) * size_t(n) + size_t(clamp_index(k, n))]); };
        for (int j = 0; j < n; ++j) {
            double sum = f * (x(int64_t(j) - a - 1) + x(int64_t(j) + a + 1));
            for (int64_t k = int64_t(j) - a; k <= int64_t(j) + a; ++k) sum += x(k);
            const float value = float(sum) * w;
            if (transpose)
                out[size_t(j) * size_t(n) + size_t(y)] = value;
            else
                out[size_t(y) * size_t(n) + size_t(j)] = value;
        }
    }
    return out;
}

// The defining order for any values, NaN and signed zeros included: the samples padded to 256
// with 1e8, then for k = 2 .. 256 and j = k/2 .. 1 every slot i and its partner i ^ j (when
// larger) swapped if strictly out of order, ascending where i & k is 0.
inline float bitonic_middle(const std::vector<float>& samples) {
    std::vector<float> s = samples;
    s.resize(256, 1e8f);
    for (size_t k = 2; k <= 256; k *= 2)
        for (size_t j = k / 2; j >= 1; j /= 2)
            for (size_t i = 0; i < 256; ++i) {
                const size_t p = i ^ j;
                if (p <= i) continue;
                const bool ascending = (i & k) == 0;
                if (ascending ? s[i] > s[p] : s[i] < s[p]) std::swap(s[i], s[p]);
            }
    const size_t m = samples.size() / 2;
    return ((s[m + 1] + s[m]) + s[m - 1]) * 0.333333f;
}

// The same for ordinary values (no NaN): padded to 256 with 1e8 and sorted.
inline float sorted_middle(const std::vector<float>& samples) {
    std::vector<float> s = samples;
    s.resize(256, 1e8f);
    std::sort(s.begin(), s.end());
    const size_t m = samples.size() / 2;
    return ((s[m + 1] + s[m]) + s[m - 1]) * 0.333333f;
}

// One median pass: the disc i*i + j*j <= r*r + 2 around each cell (edge cells repeating
// outwards), its three middle values taken by `middle`.
template <class Middle>
inline grid median_pass_with(const grid& in, int size, int r, Middle middle) {
    grid out(in.size());
    std::vector<float> s;
    for (int row = 0; row < size; ++row)
        for (int col = 0; col < size; ++col) {
            s.clear();
            for (int i = -r; i <= r; ++i)
                for (int j = -r; j <= r; ++j)
                    if (i * i + j * j <= r * r + 2)
                        s.push_back(in[size_t(clamp_index(row + i, size)) * size_t(size) + size_t(clamp_index(col + j, size))]);
            out[size_t(row) * size_t(size) + size_t(col)] = middle(s);
        }
    return out;
}

inline grid median_pass(const grid& in, int size, int r) { return median_pass_with(in, size, r, sorted_middle); }

// The same pass, each cell through the 256-slot network.
inline grid median_pass_by_network(const grid& in, int size, int r) {
    return median_pass_with(in, size, r, bitonic_middle);
}

inline grid median_filter(grid g, int size, int radius, int iterations) {
    const int r = std::min(radius, 8);
    if (r < 1) return g;
    for (int i = 0; i < iterations; ++i) g = median_pass(g, size, r);
    return g;
}

}  // namespace reference
