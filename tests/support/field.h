// The row-major float grid the GPU twins and their tests share: W columns, H rows, read as
// at(y, x), with the random fill every twin test draws its inputs from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "support/grids.h"

namespace test_grids {

struct Field {
    int W = 0, H = 0;
    std::vector<float> v;
    Field() = default;
    Field(int w, int h, float fill = 0.0f) : W(w), H(h), v(size_t(w) * size_t(h), fill) {}
    float& at(int y, int x) { return v[size_t(y) * size_t(W) + size_t(x)]; }
    float at(int y, int x) const { return v[size_t(y) * size_t(W) + size_t(x)]; }
    // Clamped read: border cells repeat outwards.
    float cl(int y, int x) const { return at(std::clamp(y, 0, H - 1), std::clamp(x, 0, W - 1)); }
    size_t cells() const { return v.size(); }
};

// W x H values drawn uniformly from [lo, hi) in row-major order.
inline Field random_field(int W, int H, unsigned seed, float lo = 0.0f, float hi = 1.0f) {
    Field f(W, H);
    f.v = uniform(f.cells(), seed, lo, hi);
    return f;
}

}  // namespace test_grids
