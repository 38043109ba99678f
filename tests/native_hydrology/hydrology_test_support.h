// Small fixtures shared by the hydrology tests.
#pragma once

#include <cmath>
#include <algorithm>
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

#include <queue>

namespace hydrology_test {

struct Depressions {
    double volume = 0.0;     // sum over cells of (fill level - height)
    float deepest = 0.0f;    // largest (fill level - height)
    int64_t cells = 0;       // cells below their fill level by more than `tolerance`
};

// Closed depressions measured with an independent 8-connected priority-flood fill from the
// border: every cell is raised to the lowest level at which it could spill to the edge.
inline std::vector<float> spill_levels(const std::vector<float>& h, int32_t n) {
    using Item = std::pair<float, int64_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
    std::vector<float> fill(h);
    std::vector<char> seen(h.size(), 0);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            if (x == 0 || y == 0 || x == n - 1 || y == n - 1) {
                const int64_t i = x + int64_t(y) * n;
                seen[size_t(i)] = 1;
                open.push({h[size_t(i)], i});
            }
    while (!open.empty()) {
        const auto [level, i] = open.top();
        open.pop();
        const int32_t x = int32_t(i % n), y = int32_t(i / n);
        for (int32_t j = y - 1; j <= y + 1; ++j)
            for (int32_t l = x - 1; l <= x + 1; ++l) {
                if (l < 0 || j < 0 || l >= n || j >= n) continue;
                const int64_t k = l + int64_t(j) * n;
                if (seen[size_t(k)]) continue;
                seen[size_t(k)] = 1;
                fill[size_t(k)] = std::max(h[size_t(k)], level);
                open.push({fill[size_t(k)], k});
            }
    }
    return fill;
}

inline Depressions measure_depressions(const std::vector<float>& h, int32_t n, float tolerance = 0.0f) {
    const std::vector<float> fill = spill_levels(h, n);
    Depressions d;
    for (size_t i = 0; i < h.size(); ++i) {
        const float depth = fill[i] - h[i];
        d.volume += double(depth);
        d.deepest = std::max(d.deepest, depth);
        d.cells += depth > tolerance;
    }
    return d;
}

}  // namespace hydrology_test
