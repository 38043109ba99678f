/*
 * Derives one level's round constants and classifies each of its rounds.
 */
#include "thermal/rounds.h"

#include <cmath>

namespace thermal {

float talus_slope_of(float talus_angle) {
    // Degrees times 1/180 times pi give radians, so 45 gives atan(0.785), about 0.666.
    return float(std::atan(double(talus_angle * 0.0055555557f) * 3.141592653589793));
}

RoundValues derive_round_values(const Parameters& p, std::uint32_t columns, float rounds, std::int32_t index) {
    RoundValues v;
    v.cell_scale = p.extent / (float(columns) * p.height_scale);
    v.slope_scale = 1.0f / v.cell_scale;
    v.talus_slope = talus_slope_of(p.talus_angle);
    v.talus_threshold = v.talus_slope * v.cell_scale;
    v.convexity_weight = std::fmax(0.0f, p.weathering_focus * 1.3333334f + -0.33333334f);
    v.slope_weight = std::fmin(4.0f * p.weathering_focus, 1.0f);
    // Index 0, the coarsest level, settles in every round. Other levels settle only their last 8,
    // e.g. rounds 92 to 99 of 100.
    v.settle_start = index != 0 ? rounds - 8.0f : 0.0f;
    // 100 rounds give 80, so the root runs directed rounds 80 to 91.
    v.directed_start = rounds - std::fmin(rounds * 0.5f, 20.0f);
    return v;
}

RoundKind round_kind(std::int64_t round, const RoundValues& v, bool root) {
    const float r = float(round);
    if (!(v.settle_start > r)) return RoundKind::settling;
    if (r >= v.directed_start && root) return RoundKind::directed;
    return RoundKind::plain;
}

}  // namespace thermal
