// The settings of the shared erosion record that both erosion exports refuse when they would turn
// the grids into NaN or infinity. Header-only, no SYCL types.
#ifndef VELUN_COMMON_EROSION_RECORD_H
#define VELUN_COMMON_EROSION_RECORD_H

#include <string>

#include <velun/erosion.h>

#include "common/record_fields.h"

namespace velun {

// An empty text when every erosion and shaping setting the run reads is finite. The shaping
// weight and scale are read only when shaping runs (shape_amount above 0).
inline std::string erosion_settings_problem(const ParallelErosionParameters& p) {
    std::string problem = non_finite_field({{"erosion_strength", p.erosion_strength},
                                            {"shape_amount", p.shape_amount},
                                            {"steep_factor", p.steep_factor},
                                            {"steep_angle", p.steep_angle},
                                            {"low_slope_deposit", p.low_slope_deposit},
                                            {"low_slope_angle", p.low_slope_angle},
                                            {"band_deposit", p.band_deposit},
                                            {"band_angle", p.band_angle},
                                            {"carry_blend", p.carry_blend}});
    if (problem.empty() && p.shape_amount > 0.0f)
        problem = non_finite_field({{"shape_weight", p.shape_weight}, {"shape_scale", p.shape_scale}});
    return problem;
}

}  // namespace velun

#endif
