// The three sweeps over a square W x W grid and their resolves. Each submits a sweep and a
// resolve and returns without waiting; the photon map must hold zeros (or the sums to add to).
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/lighting.h>

namespace lighting {

using Grid = sycl::buffer<float, 2>;
using CountGrid = sycl::buffer<std::int32_t, 2>;
using NormalGrid = sycl::buffer<sycl::vec<float, 3>, 2>;
using Directions = sycl::buffer<sycl::vec<float, 3>, 1>;
using Offsets = sycl::buffer<sycl::vec<float, 2>, 1>;

// Shadow fraction of `count` sun rays with bilinear heights: shadow = hits / count, and the
// photon map is zeroed again.
void raytrace_shadows(const Parameters& parameters, Grid& heights, Directions& directions, Offsets& offsets,
                      CountGrid& photon_map, Grid& shadow, sycl::queue& queue, std::int32_t count);

// Ambient occlusion of the first `kept` rays with nearest-cell heights: each lit cell gains
// trunc(262144 * cosine); occlusion = max(0, sum / (65536 * total)). The sums stay in the map.
void raytrace_ao(Parameters& parameters, Grid& heights, NormalGrid& normals, Grid& occlusion, CountGrid& photon_map,
                 Directions& directions, Offsets& offsets, sycl::queue& queue, std::int32_t kept, std::int32_t total);

// The same with one weight per ray: trunc(w * 262144 * cosine) per lit cell, result =
// scale * sum, not clamped.
void raytrace_ao_sl(Parameters& parameters, Grid& heights, NormalGrid& normals, Grid& result, CountGrid& photon_map,
                    Directions& directions, Offsets& offsets, sycl::buffer<float, 1>& weights, sycl::queue& queue,
                    std::int32_t count, float scale);

}  // namespace lighting
