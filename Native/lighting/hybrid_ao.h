#pragma once

#include <memory>

#include "interop/map.h"
#include "lighting/lighting.h"
#include "lighting/ray_sets.h"

namespace ispc_lighting {

// One level of the occlusion pyramid. The root wraps the run's grids; each child halves its finer
// level's heights and owns its grids.
struct SpectralLayer {
    Resolution resolution;
    std::shared_ptr<Map<float>> heights;
    std::shared_ptr<Map<float>> base;  // low-frequency heights carried up from the coarsest level
    std::unique_ptr<Map<float>> ao;
    std::unique_ptr<Map<float>> normal_z;  // root only
    SpectralLayer* finer = nullptr;

    SpectralLayer(float* heights, float* ao, float* normal_z, Resolution resolution);
    explicit SpectralLayer(SpectralLayer* finer);

    // Upsamples this level's occlusion and base into the finer level; at the root, adds the detail
    // of the fine relief the coarse sweep cannot see.
    void reconstruct(const Parameters& params);
};

// Occlusion swept on the coarsest of params.pyramid_levels levels (fewer when a level would be
// empty), brought back to full resolution into `ao`. The grid is square.
void hybrid_ao(const Parameters& params, float* heights, float* normal_z, float* ao, const RaySet& ambient,
               AmbientCount count);

}  // namespace ispc_lighting
