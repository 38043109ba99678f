// The sun and ambient ray sets, built on the host. A ray is a direction towards the light and a
// start offset within a cell ((0.5, 0.5) is the centre).
#pragma once

#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include <velun/lighting.h>

namespace lighting {

// Capacity of the sun ray set; ring counts up to 17 (919 rays) fit.
inline constexpr std::int32_t sun_ray_capacity = 1024;

struct RaySet {
    std::vector<sycl::vec<float, 3>> directions;
    std::vector<sycl::vec<float, 2>> offsets;
    std::int32_t total = 0;  // directions drawn from (the ambient set's divisor)
};

// Unit vertices of the icosahedron subdivided `level` times: 10 * 4^level + 2 (12 for level 0
// and below).
std::vector<sycl::vec<float, 3>> icosphere_vertices(std::int32_t level);

// 10 * 4^level + 2 for levels 0 to 13; 12 below 0.
std::int32_t icosphere_vertex_count(std::int32_t level);

// The sun rays of the record's light_direction, sun_ray_mode and light_diameter. Modes -8 and
// -4 give that many rays along the light; other negative modes the centre ray alone; n >= 0
// the centre ray and n jittered rings over the sun's cone. Precondition: mode <= 17.
RaySet sun_rays(const Parameters& parameters);

// The ambient rays of `level`: icosphere vertices with z > -0.15 and a horizontal component.
RaySet ambient_rays(std::int32_t level);

}  // namespace lighting
