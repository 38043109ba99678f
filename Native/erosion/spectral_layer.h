#pragma once

#include <cstdint>
#include <memory>

#include "interop/map.h"

namespace parallel_erosion {

// Everything a pass touches at one cell besides its height, on one cache line (two cells to a
// line): the fixed-point (2^24) sum of proposed changes, 64-bit so large height changes cannot
// wrap; one word holding the summed weight (low half) under the pass's visit count (high half),
// so that a contribution adds both in a single atomic add; and the level's flow, deposition,
// activity and erosion, gathered from their grids for the rounds so that applying a cell misses
// on one line instead of five.
struct alignas(32) ChangeCell {
    int64_t change_sum;
    uint64_t weight_and_visits;
    float flow;
    float deposition;
    float activity;
    float erosion;
};
static_assert(sizeof(ChangeCell) == 32);

// One level of the CPU erosion's height pyramid. The root wraps the host's grids; a coarser
// level holds the halved heights and leaves in its finer level the detail the halving lost.
class SpectralLayer {
public:
    // Root over the host grids; spawn_mask may be null.
    SpectralLayer(Resolution r, float* heights, float* spawn_mask, float* flow_map, float* deposition,
                  float* activity_mask, float* erosion);
    // The coarser level of `finer`; also writes finer's residual. Its deposition, activity and
    // erosion start at zero unless `cleared` is false: a level that will have a coarser one
    // gets them all from that level's reconstruct_previous_layer before anything reads them.
    explicit SpectralLayer(SpectralLayer* finer, bool cleared = true);

    SpectralLayer(const SpectralLayer&) = delete;
    SpectralLayer& operator=(const SpectralLayer&) = delete;

    // Rebuilds row y of the finer level from this (eroded) level and the finer residual.
    // scale: extent / this level's width / height_scale; level_index: this level counted from the root.
    void reconstruct_previous_layer(int y, float scale, int level_index);

    // Builds `changes` for a level's rounds: no pending change, flow, deposition, activity and
    // erosion copied from their grids (flow 0 without a flow grid).
    void gather_cell_grids();
    // Copies them back, taking activity_decay x flow off the activity (never below 0), and
    // releases `changes`. With `finished_flow` the flow grid receives the run's final
    // min(1, 0.001 x flow), so the root needs no pass of its own for it.
    void scatter_cell_grids(float activity_decay, bool finished_flow = false);

    std::unique_ptr<Map<float>> heights;
    // The host's flow grid on the root; null on coarser levels, whose flow only lives for their
    // rounds (it starts at zero and nothing reads it after them).
    std::unique_ptr<Map<float>> flow_map;
    std::unique_ptr<Map<float>> deposition;
    std::unique_ptr<Map<float>> activity_mask;
    std::unique_ptr<Map<float>> erosion;
    std::unique_ptr<Map<float>> residual;
    // Only while the level's rounds run.
    std::unique_ptr<Map<ChangeCell>> changes;
    std::unique_ptr<Map<float>> spawn_mask;

    Resolution resolution;
    SpectralLayer* finer = nullptr;
};

}  // namespace parallel_erosion
