// Filled ParallelErosionParameters records for the erosion tests and benchmarks of both
// libraries: the caller picks the grid, world size, pyramid depth and run length, and one of
// two sets of stage values.
#pragma once

#include <cstdint>

#include <velun/erosion.h>

namespace erosion_parameters {

// Everything a run does to the terrain once the pyramid and the rounds are fixed.
struct Stages {
    float erosion_strength;
    float shape_amount;
    float shape_weight;
    float shape_scale;
    float steep_factor;
    float steep_angle;
    float low_slope_deposit;
    float low_slope_angle;
    float band_deposit;
    float band_angle;
    float carry_blend;
};

// Strong enough that every stage changes something on small grids.
inline constexpr Stages moderate{0.6f, 0.3f, 0.5f, 0.5f, 1.0f, 55.0f, 0.5f, 12.0f, 0.5f, 30.0f, 0.3f};
// Lower angles and lighter deposits, closer to what a host passes by default.
inline constexpr Stages shallow{0.5f, 0.3f, 0.6f, 0.5f, 1.0f, 45.0f, 0.5f, 3.0f, 0.3f, 10.0f, 0.2f};

// Unused fields stay zero; height_scale is 1.
inline ParallelErosionParameters filled(int32_t width, int32_t height, float extent, float feature_size,
                                        float rounds_factor, int32_t seed, const Stages& s) {
    ParallelErosionParameters p{};
    p.width = width;
    p.height = height;
    p.extent = extent;
    p.height_scale = 1.0f;
    p.feature_size = feature_size;
    p.rounds_factor = rounds_factor;
    p.seed = seed;
    p.erosion_strength = s.erosion_strength;
    p.shape_amount = s.shape_amount;
    p.shape_weight = s.shape_weight;
    p.shape_scale = s.shape_scale;
    p.steep_factor = s.steep_factor;
    p.steep_angle = s.steep_angle;
    p.low_slope_deposit = s.low_slope_deposit;
    p.low_slope_angle = s.low_slope_angle;
    p.band_deposit = s.band_deposit;
    p.band_angle = s.band_angle;
    p.carry_blend = s.carry_blend;
    return p;
}

}  // namespace erosion_parameters
