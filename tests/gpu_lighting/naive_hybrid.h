// Plain twin of the hybrid occlusion's reconstruction: the 2x upsampling with weights 9, 3, 3, 1
// over 16 and the detail pass at full resolution, cell by cell as the definition writes them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/field.h"

namespace naive_hybrid {

using test_grids::Field;

// The fine grid of w x h cells from coarse grid a: each fine cell weights the coarse cell it lies
// in by 9, the two coarse cells beside it on its side by 3 and the diagonal one by 1.
inline Field upsample(const Field& a, int w, int h) {
    Field out(w, h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const int cx = c / 2, cy = r / 2;
            const int nx = std::clamp(c % 2 == 1 ? cx + 1 : cx - 1, 0, a.W - 1);
            const int ny = std::clamp(r % 2 == 1 ? cy + 1 : cy - 1, 0, a.H - 1);
            out.at(r, c) =
                std::fma(3.0f, a.at(ny, cx) + a.at(cy, nx), std::fma(9.0f, a.at(cy, cx), a.at(ny, nx))) * 0.0625f;
        }
    return out;
}

struct DetailConstants {
    float g, s, k;
};

// From the column count of the level just below the full grid.
inline DetailConstants detail_constants(int coarse_columns, float height_scale, float extent, int32_t levels) {
    const float a = float(coarse_columns) * height_scale;
    const float b = 1.0f / extent;
    return {(a * 0.04f) * b, a * b, std::max(float(levels - 1) * 0.3f, 0.0f)};
}

// What the detail pass leaves in each cell, and which way each cell went.
struct DetailResult {
    std::vector<float> occlusion;
    int brightened = 0, darkened = 0, capped = 0, clamped_curvature = 0;
};

inline DetailResult detail(const Field& h, const Field& low_pass, const Field& normal_z, const Field& occlusion,
                           DetailConstants k) {
    DetailResult out;
    out.occlusion.resize(occlusion.v.size());
    for (int r = 0; r < h.H; ++r)
        for (int c = 0; c < h.W; ++c) {
            const float d = k.g * (h.at(r, c) - low_pass.at(r, c));
            const float D = d > 0.0f ? 1.7f * d : 0.85f * d;
            const int cl = std::max(c, 1) - 1, cr = std::min(c + 1, h.W - 1);
            const int ru = std::max(r, 1) - 1, rd = std::min(r + 1, h.H - 1);
            const float sides = ((h.at(r, cl) + h.at(ru, c)) + h.at(r, cr)) + h.at(rd, c);
            const float corners = ((h.at(ru, cr) + h.at(ru, cl)) + h.at(rd, cl)) + h.at(rd, cr);
            const float curvature = std::fma(corners, -0.083333336f, std::fma(sides, -0.16666667f, h.at(r, c)));
            const float relief = curvature * k.s;
            const float v = std::min(std::max(relief, -0.5f), 0.5f) * 0.7f;
            const float e = std::fma(v * k.k, v > 0.0f ? 0.5f : 1.5f, D);
            const float x = std::fma(k.k, std::fma(0.7f, normal_z.at(r, c), -0.7f), std::min(e, 0.0f));
            const float raised = ((e > 0.0f ? e + 1.0f : 1.0f) * occlusion.at(r, c)) * std::exp(x);
            out.occlusion[size_t(r) * size_t(h.W) + size_t(c)] = std::min(raised, 1.0f);
            out.brightened += e > 0.0f;
            out.darkened += e < 0.0f;
            out.capped += raised > 1.0f;
            out.clamped_curvature += std::fabs(relief) > 0.5f;
        }
    return out;
}

}  // namespace naive_hybrid
