// How many levels the thermal pyramid has and how many rounds each level runs.
#pragma once

#include <cstdint>

#include <velun/thermal.h>

namespace thermal {

// Levels a grid of this size can hold: each coarser level halves a level that still has at
// least two rows and two columns.
int max_levels(std::int64_t rows, std::int64_t columns);

struct Schedule {
    int coarser_levels = 0;  // levels beyond the root; the root's index equals this count
    float fraction = 1.0f;   // share of the full round factor run by the coarsest level
    float factor = 0.0f;     // 2560 * duration

    // Strength of the schedule curve for the level with index k (0 the coarsest).
    float strength(int k) const;
    // Rounds of level k: a whole number in float form.
    float rounds(int k) const;
    // The same, as the work count a level announces: rounds times its cells, never negative.
    std::uint64_t work(int k, std::uint64_t cells) const;
};

// The level measure log2(width * feature_size / extent), bounded by max_levels so that a zero
// or tiny extent cannot ask for more levels than the grid has. Expects a record that passed
// check_parameters.
Schedule make_schedule(const Parameters& parameters);

}  // namespace thermal
