// What one call of the round loop derives from the record, and which kind each round is.
#pragma once

#include <cstdint>

#include <velun/thermal.h>

namespace thermal {

struct RoundValues {
    float cell_scale;
    float slope_scale;
    float talus_slope;
    float talus_threshold;
    float convexity_weight;
    float slope_weight;
    float settle_start;    // from here on the thresholds are 0
    float directed_start;  // from here on (and before settle_start) the root runs directed rounds
};

// The arc tangent of the angle in radians (not its tangent): presets are tuned to it.
float talus_slope_of(float talus_angle);

// Values of one call on a level with `columns` columns, `rounds` rounds and index `index`.
RoundValues derive_round_values(const Parameters& parameters, std::uint32_t columns, float rounds, std::int32_t index);

enum class RoundKind {
    plain,     // kernels 1, 2, 3 with the thresholds in force
    directed,  // kernels 4, 5, 6
    settling,  // kernels 1, 2, 3 with both thresholds 0
};

RoundKind round_kind(std::int64_t round, const RoundValues& values, bool root);

}  // namespace thermal
