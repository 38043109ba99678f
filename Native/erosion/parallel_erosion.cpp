#include "erosion/parallel_erosion.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include <tbb/parallel_for.h>

#include "common/random_directions.h"
#include "common/erosion_record.h"
#include "common/run_limits.h"
#include "erosion/schedule_curve.h"

namespace parallel_erosion {

namespace {

struct LevelPlan {
    float feature_size;
    float log2_ratio;
    int level_count;
};

LevelPlan plan_levels(const Parameters& p) {
    LevelPlan plan;
    plan.feature_size = p.extent * ParallelErosion::soft_clamp_feature_ratio(p.feature_size / p.extent);
    plan.log2_ratio = std::log2(plan.feature_size * 0.5f / (p.extent / float(p.width)));
    // Every count at or below 1 erodes the root alone with the same schedule, so a ratio that
    // underflows to -inf is counted as -2 rather than cast out of range.
    plan.level_count = int(std::ceil(std::max(plan.log2_ratio, -2.0f)));
    return plan;
}

float unbounded_rounds(int k, float log2_ratio, float rounds_factor) {
    return std::ceil(schedule_curve(k, log2_ratio, 2.5f, 0.75f, 0.5f, true) * rounds_factor);
}

int scheduled_rounds(int k, float log2_ratio, float rounds_factor) {
    const float rounds = unbounded_rounds(k, log2_ratio, rounds_factor);
    // Saturate instead of casting a huge product out of int range.
    if (!(rounds > 0.0f)) return 0;
    if (rounds >= 2147483520.0f) return std::numeric_limits<int>::max();
    return int(rounds);
}

// Levels eroded, coarsest first: the root alone when the plan asks for one level or none.
int eroded_levels(const LevelPlan& plan) { return std::max(plan.level_count, 1); }

}  // namespace

float ParallelErosion::soft_clamp_feature_ratio(float b) {
    if (b > 0.2f) b = 0.2f + (1.0f - 1.0f / ((b - 0.2f) * 6.0f + 1.0f)) * 0.16666667f;
    return b;
}

bool ParallelErosion::accepts(const Parameters& p) {
    const auto finite_positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (p.width <= 0 || p.height <= 0 || !batch_fits(p.width, p.height)) return false;
    if (!finite_positive(p.extent) || !finite_positive(p.feature_size) || !finite_positive(p.height_scale)) {
        return false;
    }
    if (!std::isfinite(p.rounds_factor)) return false;
    if (!velun::erosion_settings_problem(p).empty()) return false;
    const LevelPlan plan = plan_levels(p);
    if (!std::isfinite(plan.feature_size) || std::isnan(plan.log2_ratio)) return false;
    // The coarsest level must keep at least one row and one column; odd sizes are fine.
    if (plan.level_count >= 2) {
        const int shift = plan.level_count - 1;
        if (shift >= 31 || (p.width >> shift) < 1 || (p.height >> shift) < 1) return false;
    }
    // Cell scales of the finest and the coarsest level; the levels between lie within them.
    const float scale = p.extent / p.height_scale;
    if (!velun::usable_scale(scale) || !velun::usable_scale(scale / float(p.width))) return false;
    double total_rounds = 0.0;
    for (int k = 0; k < eroded_levels(plan); ++k) {
        total_rounds += std::max(0.0f, unbounded_rounds(k, plan.log2_ratio, p.rounds_factor));
    }
    return total_rounds <= velun::max_total_rounds;
}

std::vector<float2> ParallelErosion::create_random_directions(uint32_t count, int seed) {
    const auto shuffled = erosion_common::create_random_directions(count, seed);
    std::vector<float2> out;
    out.reserve(shuffled.size());
    for (const auto& d : shuffled) out.emplace_back(d.x, d.y);
    return out;
}

ParallelErosion::ParallelErosion(const Parameters& p, float* g1, float* g2, float* g3, float* g4, float* g5,
                                 float* g6, const InteropBridge& bridge)
    : reporter(bridge), parameters(p) {
    root = std::make_unique<SpectralLayer>(Resolution{p.width, p.height}, g1, g2, g3, g4, g5, g6);
    directions = create_random_directions(direction_count, p.seed);
}

void ParallelErosion::prepare() {
    const LevelPlan plan = plan_levels(parameters);
    parameters.feature_size = plan.feature_size;
    parameters.unused_28 = 0.0f;
    parameters.unused_40 = 0.0f;
    const auto tan_degrees = [](float degrees) { return std::tan(degrees / 180.0f * 3.1415927f); };
    tan_steep = tan_degrees(parameters.steep_angle);
    tan_low_slope = tan_degrees(parameters.low_slope_angle);
    tan_band = tan_degrees(parameters.band_angle);
    has_spawn_mask = root->spawn_mask != nullptr;
    log2_ratio = plan.log2_ratio;
    shape_offset = parameters.shape_scale == 0.0f ? 100.0f : std::log2(1.0f / parameters.shape_scale);
    level_count = plan.level_count;
}

int ParallelErosion::rounds_for(int k) const { return scheduled_rounds(k, log2_ratio, parameters.rounds_factor); }

float ParallelErosion::cell_scale(const SpectralLayer& level) const {
    return (parameters.extent / parameters.height_scale) / float(level.resolution.width);
}

bool ParallelErosion::erode() {
    if (!accepts(parameters)) return false;
    prepare();
    const int L = level_count;

    const auto level_work = [](int rounds, const SpectralLayer& level) {
        return double(rounds) * double(level.resolution.cells());
    };
    reporter.add_work(level_work(rounds_for(L - 1), *root));
    // Coarser levels, finest first; each one is folded back and dropped from the back.
    std::deque<std::unique_ptr<SpectralLayer>> levels;
    SpectralLayer* previous = root.get();
    for (int i = 1; i < L; ++i) {
        current_level = i;
        // Only the coarsest level erodes from cleared grids; every other one gets them from the
        // level below when that is folded back.
        levels.push_back(std::make_unique<SpectralLayer>(previous, i + 1 == L));
        previous = levels.back().get();
        reporter.add_work(level_work(rounds_for(L - 1 - i), *previous));
    }
    current_level = std::max(L - 1, 0);
    levels_done = 0;

    SpectralLayer* level = levels.empty() ? root.get() : levels.back().get();
    while (level != root.get() && !reporter.cancelled) {
        erode_layer(level);
        const float s = parameters.extent / float(level->resolution.width) / parameters.height_scale;
        const int index = current_level;
        tbb::parallel_for(0, level->finer->resolution.height,
                          [&](int y) { level->reconstruct_previous_layer(y, s, index); });
        level = level->finer;
        levels.pop_back();
        current_level -= 1;
        levels_done += 1;
    }
    // The root, or after a cancellation the level just folded into: no rounds, only the decay.
    erode_layer(level);
    return !reporter.cancelled;
}

}  // namespace parallel_erosion
