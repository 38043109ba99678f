#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <velun/erosion.h>
#include <velun/interop_bridge.h>

#include "erosion/spectral_layer.h"
#include "interop/map.h"
#include "interop/progress_reporter.h"

namespace parallel_erosion {

// Hydraulic particle erosion on the processor, coarse to fine over a SpectralLayer pyramid.
class ParallelErosion {
public:
    // One particle of a round; lives in the erosion's particle vector for one level.
    struct Particle {
        float trace_heights[12] = {};
        float trace_climbs[12] = {};
        float2 position;
        float2 trace_points[12];
        int32_t point_count = 0;
        int32_t age = 0;
        int32_t uphill_steps = 0;
        bool stopped = false;
        bool inactive = false;
        // Bit j: this particle's erosion pass was the first to add to point j's cell, so it
        // applies that cell once the pass is over.
        uint16_t first_points = 0;
        float path_height = -999999.9f;
        float previous_path_height = 0.0f;
        float sediment = 0.0f;
        int32_t direction = 0;
    };
    static_assert(sizeof(Particle::first_points) * 8 >= sizeof(Particle::trace_points) / sizeof(float2),
                  "a trace point without a bit would never be applied");

    static constexpr uint32_t direction_count = 32;
    static constexpr uint32_t direction_mask = 31;

    // g2 (spawn mask) may be null; the other grids hold parameters.width * parameters.height floats.
    ParallelErosion(const Parameters& parameters, float* g1, float* g2, float* g3, float* g4, float* g5,
                    float* g6, const InteropBridge& bridge);
    ParallelErosion(const ParallelErosion&) = delete;
    ParallelErosion& operator=(const ParallelErosion&) = delete;

    // True when every level was eroded, false when the host cancelled.
    bool erode();

    void erode_layer(SpectralLayer* level);
    void trace_particle(Particle& particle, const SpectralLayer& level) const;
    // Adds the trace's proposed changes, weights and visits to its cells; the heights stay as
    // they are until apply_particle_changes.
    void erode_particle_path(Particle& particle, const SpectralLayer& level) const;
    // After every particle of the pass has eroded: applies the cells this particle was the
    // first to reach, with every contribution of the pass summed.
    void apply_particle_changes(Particle& particle, const SpectralLayer& level) const;
    void shape(const SpectralLayer& level);

    static std::vector<float2> create_random_directions(uint32_t count, int seed);

    // feature_size / extent above 0.2 is compressed smoothly towards 0.36667.
    static float soft_clamp_feature_ratio(float ratio);
    // Whether the run's inputs are usable: finite positive extent, height scale and feature
    // size, a finite rounds factor, a non-empty grid, a level count the grid can halve down to,
    // usable cell scales on every level and at most 2^31 - 1 rounds in all.
    static bool accepts(const Parameters& parameters);
    // Particles per round on a level of `cells` cells.
    static int64_t particle_batch(int64_t cells) { return cells >> 8; }
    // Whether the finest level's batch keeps a cell's weight sum, at most 2 x 12 points per
    // particle, within its 32-bit half; the finest level has the largest batch.
    static bool batch_fits(int32_t width, int32_t height) {
        return particle_batch(int64_t(width) * int64_t(height)) <= int64_t(INT32_MAX / 24);
    }

    ProgressReporter reporter;
    std::unique_ptr<SpectralLayer> root;
    std::vector<float2> directions;
    Parameters parameters;

    int current_level = 0;
    int level_count = 0;
    int levels_done = 0;
    float log2_ratio = 0.0f;
    float shape_offset = 0.0f;
    float tan_steep = 0.0f;
    float tan_low_slope = 0.0f;
    float tan_band = 0.0f;
    float level_strength = 0.0f;
    float level_shape_strength = 0.0f;
    float level_shape_gain = 0.0f;
    bool has_spawn_mask = false;
    // Unshaped copies of the rows on either side of each shaping block, kept between rounds.
    std::vector<float> shape_kept_rows;

private:
    // Prepares the parameter copy and run state; returns the level count.
    void prepare();
    int rounds_for(int k) const;
    float cell_scale(const SpectralLayer& level) const;
};

}  // namespace parallel_erosion
