/*
 * Computes ambient occlusion by ray-sweeping a coarse level of a height pyramid and carrying the
 * result back to full resolution. hybrid_ao halves the heights level by level and traces occlusion
 * on the coarsest level. It seeds that level's base with its own heights, then reconstructs from
 * coarsest to finest. Each child upsamples its occlusion and base into its finer level. At the
 * root, the occlusion is scaled by a detail term from height above base, local curvature and
 * normal tilt. Children point back to their finer level, so each one is destroyed only after it
 * has written into that level.
 */
#include "lighting/hybrid_ao.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "interop/resampling.h"
#include "lighting/sweep_stages.h"

namespace ispc_lighting {

namespace {

// The detail factors of the root, made once per reconstruct.
struct detail_constants {
    float k1, inv_t, k2;
};

// d is height above the carried base, boosted 1.7× when positive. v is the centre minus a weighted
// neighbour mean (1/6 per side, 1/12 per diagonal, summing to 1), clamped to ±0.5. Example: a flat
// cell with h = b and nz = 1 returns min(a0, 1).
float detail(const SpectralLayer& f, int32_t x, int32_t y, const detail_constants& k) {
    const int32_t w = f.resolution.width, h_rows = f.resolution.height;
    auto H = [&](int32_t i, int32_t j) {
        return *f.heights->at(std::clamp(i, 0, w - 1), std::clamp(j, 0, h_rows - 1));
    };
    const float a0 = *f.ao->at(x, y), h = H(x, y), nz = *f.normal_z->at(x, y), b = *f.base->at(x, y);
    float d = (h - b) * k.k1;
    if (d > 0.0f) d = d * 1.7f;
    const float orth = ((H(x - 1, y) + H(x, y - 1)) + H(x + 1, y)) + H(x, y + 1);
    const float diag = ((H(x - 1, y - 1) + H(x + 1, y - 1)) + H(x - 1, y + 1)) + H(x + 1, y + 1);
    float v = ((h - orth * 0.16666667f) - diag * 0.083333336f) * k.inv_t;
    v = std::min(0.5f, std::max(-0.5f, v)) * 0.7f;
    // Positive curvature is added at half weight and negative at 1.5×, both scaled by k2.
    d = d + (k.k2 * v) * (v > 0.0f ? 0.5f : 1.5f);
    const float e = (nz * 0.7f - 0.7f) * k.k2 + std::min(d, 0.0f);
    return std::min(((d > 0.0f ? d + 1.0f : 1.0f) * std::exp(e)) * a0, 1.0f);
}

}  // namespace

SpectralLayer::SpectralLayer(float* h, float* a, float* n, Resolution r)
    : resolution(r),
      heights(std::make_shared<Map<float>>(r, h)),
      base(std::make_shared<Map<float>>(r)),
      ao(std::make_unique<Map<float>>(r, a)),
      normal_z(std::make_unique<Map<float>>(r, n)) {}

SpectralLayer::SpectralLayer(SpectralLayer* f)
    : resolution(f->resolution >> 1),
      heights(resampling::downsample_map_magic(f->heights.get())),
      base(std::make_shared<Map<float>>(resolution)),
      ao(std::make_unique<Map<float>>(resolution)),
      finer(f) {}

void SpectralLayer::reconstruct(const Parameters& params) {
    SpectralLayer& f = *finer;
    tbb::parallel_for(int32_t(0), f.resolution.height, [&](int32_t y) {
        for (int32_t x = 0; x < f.resolution.width; ++x) {
            *f.ao->at(x, y) = ao->sample_upsampled(int2(x, y));
            *f.base->at(x, y) = base->sample_upsampled(int2(x, y));
        }
    });
    // Only the layer directly above the root gets this far, because the root is the only layer
    // without a finer one.
    if (f.finer != nullptr) return;
    const float t = params.extent / (float(resolution.width) * params.height_scale);
    // k2 grows with the pyramid depth, e.g. 4 levels give 0.9; t uses this coarse level's width.
    const detail_constants k{0.04f / t, 1.0f / t, std::max(float(params.pyramid_levels - 1) * 0.3f, 0.0f)};
    // Each cell reads only its own occlusion, so the pass can write in place.
    tbb::parallel_for(int32_t(0), f.resolution.height, [&](int32_t y) {
        for (int32_t x = 0; x < f.resolution.width; ++x) *f.ao->at(x, y) = detail(f, x, y, k);
    });
}

void hybrid_ao(const Parameters& params, float* heights, float* normal_z, float* ao, const RaySet& ambient,
               AmbientCount count) {
    // The root wraps the caller's height, occlusion and normal buffers without owning them; its
    // base is its own grid.
    SpectralLayer root(heights, ao, normal_z, Resolution{params.width, params.height});
    std::deque<std::unique_ptr<SpectralLayer>> children;
    for (int32_t i = 1; i < params.pyramid_levels; ++i) {
        SpectralLayer* coarsest = children.empty() ? &root : children.back().get();
        const Resolution next = coarsest->resolution >> 1;
        // Example: a 3×3 grid with 4 levels stops after one 1×1 child, because the next would be
        // 0×0.
        if (next.width < 1 || next.height < 1) break;  // a level would be empty
        children.push_back(std::make_unique<SpectralLayer>(coarsest));
    }
    // With no children the sweep writes straight into the caller's ao and no reconstruct or detail
    // pass runs.
    SpectralLayer& c = children.empty() ? root : *children.back();
    const int32_t wc = c.resolution.width;
    {
        // Normals exist only for the coarse level and are freed before reconstruction.
        std::vector<float> nx(size_t(c.resolution.cells())), ny(nx.size()), nz(nx.size());
        Parameters coarse = params;
        coarse.width = wc;
        coarse.height = c.resolution.height;
        compute_normals(coarse, c.heights->data, nx.data(), ny.data(), nz.data());
        raytrace_ao(c.heights->data, nx.data(), ny.data(), nz.data(), wc,
                    cell_size_of(params.extent, wc, params.height_scale), ambient, count, c.ao->data);
    }
    // The coarsest base shares its heights through the shared_ptr, making it the low-frequency
    // reference carried up to the root.
    c.base = c.heights;
    while (!children.empty()) {
        // Coarsest first, so each finer level's occlusion and base are complete before that level
        // reconstructs; popping frees the child after it has written into its finer level.
        children.back()->reconstruct(params);
        children.pop_back();
    }
}

}  // namespace ispc_lighting
