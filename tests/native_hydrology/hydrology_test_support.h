// Small fixtures shared by the hydrology tests.
#pragma once

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "interop/map.h"
#include "support/grids.h"
#include "support/priority_flood.h"

namespace hydrology_test {

inline std::vector<float> random_grid(int32_t w, int32_t h, uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
    return test_grids::uniform(size_t(w) * size_t(h), seed, lo, hi);
}

// Rolling terrain with many closed pits: a few broad waves plus cell noise.
inline std::vector<float> pitted_terrain(int32_t n, uint32_t seed) { return test_grids::waves(n, seed, 3.0f, 2.0f, 5.0f); }

inline int32_t clamp_index(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

struct Depressions {
    double volume = 0.0;     // sum over cells of (fill level - height)
    float deepest = 0.0f;    // largest (fill level - height)
    int64_t cells = 0;       // cells below their fill level by more than `tolerance`
};

// Closed depressions measured with an independent 8-connected priority-flood fill from the
// border: every cell is raised to the lowest level at which it could spill to the edge.
inline std::vector<float> spill_levels(const std::vector<float>& h, int32_t n) {
    std::vector<float> fill(h);
    priority_flood::fill(fill, n);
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
