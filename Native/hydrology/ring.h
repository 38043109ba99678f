// Branch-free passes over a row's cells and their eight neighbours.
#pragma once

#include <cstdint>

#include "interop/map.h"

namespace hydrology {

struct Ring {
    float v0, v1, v2, v3, v4, v5, v6, v7;
    // Folds the neighbours with `f` in ring order, from `first`.
    template <class T, class F>
    T fold(T first, F&& f) const {
        return f(f(f(f(f(f(f(f(first, v0), v1), v2), v3), v4), v5), v6), v7);
    }
};

// Runs `visit(x, c, ring)` for cells x0..x1 - 1 of interior row y of g: c the cell, ring its
// eight neighbours row by row (up-left, up, up-right, left, right, down-left, down,
// down-right). The loop is vectorised, so `visit` must not branch on the values.
template <class Visit>
inline void for_each_ring(const Map<float>& g, int32_t y, int32_t x0, int32_t x1, Visit&& visit) {
    const float* up = g.at(0, y - 1);
    const float* row = g.at(0, y);
    const float* down = g.at(0, y + 1);
#pragma omp simd
    for (int32_t x = x0; x < x1; ++x) {
        visit(x, row[x], Ring{up[x - 1], up[x], up[x + 1], row[x - 1], row[x + 1], down[x - 1], down[x], down[x + 1]});
    }
}

}  // namespace hydrology
