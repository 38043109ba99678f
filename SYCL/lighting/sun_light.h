// The sun-light integral: weighted, shadowed sun light over a span of days, swept at half
// resolution and upsampled 2x into the host's output grid.
#pragma once

#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include <velun/lighting.h>

namespace lighting {

// Days in the span; a last day before the first runs over the end of the year.
std::int32_t day_span(const Parameters& parameters);

// Sun positions for a span of `days` days: 666 for one day up to 1,989 for a year.
std::int32_t position_count(std::int32_t days);

// The kept sun positions of the record's span, latitude and azimuth, with their weights.
struct SunPositions {
    std::vector<sycl::vec<float, 3>> directions;
    std::vector<float> weights;
    std::int32_t count = 0;  // positions drawn, kept or not
};
SunPositions sun_positions(const Parameters& parameters);

// Azimuth (degrees clockwise from north) and elevation (degrees) of the sun at `hour` of `day`.
void sun_position(float latitude, std::int32_t day, float hour, float& azimuth, float& elevation);

// Unit vector toward a sun at `elevation` degrees and `azimuth` degrees clockwise from north:
// x east, y south, z up.
sycl::vec<float, 3> sun_direction(float elevation, float azimuth);

// Throws std::invalid_argument for grids or a record the integral cannot run on.
void check_sun_light(const Parameters& parameters, const float* heights, const float* output);

// The run; the caller's frame catches what it throws.
void sun_light_integral(sycl::queue& queue, const float* heights, float* output, const Parameters& parameters);

}  // namespace lighting
