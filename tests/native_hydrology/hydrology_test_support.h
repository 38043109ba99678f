// Small fixtures shared by the hydrology tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "interop/map.h"

namespace hydrology_test {

inline std::vector<float> random_grid(int32_t w, int32_t h, uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> g(size_t(w) * size_t(h));
    for (auto& v : g) v = d(rng);
    return g;
}

// Rolling terrain with many closed pits: a few broad waves plus cell noise.
inline std::vector<float> pitted_terrain(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> g(size_t(n) * size_t(n));
    const float a = 6.2831853f / float(n);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            g[size_t(x + y * n)] = 0.5f + 0.15f * std::sin(3.0f * a * float(x)) * std::cos(2.0f * a * float(y)) +
                                   0.1f * std::sin(5.0f * a * float(x + y)) + 0.03f * d(rng);
    return g;
}

inline int32_t clamp_index(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

}  // namespace hydrology_test
