// Ambient occlusion through a resolution pyramid: the sweep runs on the coarsest level only,
// the result is upsampled level by level, and at full resolution a detail pass brightens cells
// above the low-pass terrain or on convex ground and darkens hollows and steep slopes.
#pragma once

#include <cstdint>
#include <memory>

#include <sycl/sycl.hpp>

#include <velun/lighting.h>

#include "lighting/sweeps.h"

namespace lighting {

class LaplacianLevel {
public:
    // The root: handles on the full-resolution heights, occlusion and normal z.
    LaplacianLevel(Grid& heights, Grid& occlusion, Grid& normal_z, sycl::queue& queue);
    LaplacianLevel(Grid& heights, Grid& occlusion, Grid& normal_z, sycl::queue& queue, LaplacianLevel* finer);

    // A level of half the rows and columns (never fewer than one), over downsampled heights.
    std::unique_ptr<LaplacianLevel> create_subsequent_level();

    // Upsamples this level's low_pass and occlusion into the finer level; when that is the root,
    // runs the detail pass there.
    void reconstruct(const Parameters& parameters);

    sycl::queue* queue;
    sycl::range<2> range;
    LaplacianLevel* finer;
    Grid heights;
    Grid low_pass;
    Grid normal_z;  // meaningful at the root only
    Grid occlusion;
};

// The whole hybrid pass over a grid of parameters.width x parameters.height, writing
// `occlusion`; uses the ambient rays as they are.
void hybrid_ao(const Parameters& parameters, Grid& heights, NormalGrid& normals, Grid& occlusion,
               Directions& directions, Offsets& offsets, sycl::queue& queue, std::int32_t kept, std::int32_t total);

}  // namespace lighting
