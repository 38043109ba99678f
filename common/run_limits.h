// Limits both libraries put on a run's inputs before any work starts. Header-only and free of
// SYCL types, like the other shared helpers here.
#ifndef VELUN_COMMON_RUN_LIMITS_H
#define VELUN_COMMON_RUN_LIMITS_H

#include <cmath>

namespace velun {

// Rounds summed over every level of one call. Progress, and with it the cancel poll, comes
// at fixed shares of this total, so a larger one leaves the host unable to stop the call.
inline constexpr double max_total_rounds = 2147483647.0;

// Steps of one particle's walk in the flow and the colour transport. A batch walks at most
// 8192 particles the full length, so its full walks cost no more than the 16-step short walks
// of the largest grid's batch: no launch, which nothing can interrupt, runs for hours.
inline constexpr float max_walk_steps = 131072.0f;

// A scale derived from the record (a cell's size in height units) is usable when it and its
// reciprocal are finite and positive; one that underflows turns every result cell into NaN.
inline bool usable_scale(float scale) {
    return std::isfinite(scale) && scale > 0.0f && std::isfinite(1.0f / scale);
}

}  // namespace velun

#endif
