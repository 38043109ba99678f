// Generated height grids shared by the tests and benchmarks. Every generator draws from
// std::mt19937 in row-major order, so a seed names one grid on every platform.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace test_grids {

// count values drawn uniformly from [lo, hi).
inline std::vector<float> uniform(size_t count, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> g(count);
    for (float& v : g) v = d(rng);
    return g;
}

// rows x cols row-major: shape(x, y) plus noise drawn uniformly from [0, noise) cell by cell.
template <class Shape>
std::vector<float> with_noise(int32_t rows, int32_t cols, uint32_t seed, float noise, Shape shape) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, noise);
    std::vector<float> g(size_t(rows) * size_t(cols));
    for (int32_t y = 0; y < rows; ++y)
        for (int32_t x = 0; x < cols; ++x) g[size_t(y) * size_t(cols) + size_t(x)] = shape(x, y) + d(rng);
    return g;
}

// Rolling n x n terrain around 0.5: two crossed waves with fx and fy periods across the grid,
// a diagonal wave with fd, and 0.03 of cell noise, which leaves many small closed pits.
inline std::vector<float> waves(int32_t n, uint32_t seed, float fx, float fy, float fd) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> g(size_t(n) * size_t(n));
    const float a = 6.2831853f / float(n);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            g[size_t(x) + size_t(y) * size_t(n)] = 0.5f + 0.15f * std::sin(fx * a * float(x)) * std::cos(fy * a * float(y)) +
                                                   0.1f * std::sin(fd * a * float(x + y)) + 0.03f * d(rng);
    return g;
}

}  // namespace test_grids
