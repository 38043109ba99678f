// Unit surface normals (with the photon map zeroed) and the diffuse term.
#pragma once

#include <sycl/sycl.hpp>

#include <velun/lighting.h>

#include "lighting/sweeps.h"

namespace lighting {

// Normals of the surface z = height_scale * h on cells extent / W wide, from the 3-10-3 stencil
// with clamped neighbours (border cells see half the gradient); a zero-length vector gives the
// zero normal. Sets every photon-map cell to 0. The record's width and height must be the
// height grid's columns and rows; the normal grid and the photon map have its range.
void compute_normals_and_init_photonmap(const Parameters& parameters, Grid& heights, CountGrid& photon_map,
                                        NormalGrid& normals, sycl::queue& queue);

// diffuse = max(0, normal . light), the light taken as given (not normalised).
void compute_diffuse(sycl::queue& queue, NormalGrid& normals, Grid& diffuse, sycl::vec<float, 3> light);

}  // namespace lighting
