/*
 * Computes the host-side constants of a run. These are a seeded direction table, the plan that
 * cuts the points into 32 batches with a full-length tail in each, the blend weight of a batch and
 * two weights derived from the parameters. split_batch and blend_factor read only what
 * plan_batches stored, so the plan is built first.
 */
#include "color_transport/seeding.h"

#include <algorithm>
#include <cmath>

namespace color_transport {

std::vector<sycl::float2> shuffled_directions(std::uint32_t seed) {
    std::vector<sycl::float2> directions;
    // The seed wraps; the shared table takes it as a signed pattern.
    for (const auto& d : erosion_common::create_random_directions(32, std::int32_t(seed + 14u)))
        directions.emplace_back(d.x, d.y);
    return directions;
}

BatchPlan plan_batches(std::int32_t points, std::int32_t width, std::int32_t height, float path_length) {
    BatchPlan plan;
    plan.points = points;
    // Ceiling division done in 64 bits, so a point count near the int32 limit cannot overflow:
    // 1000 points give (1000 + 31) / 32 = 32 per batch.
    plan.batch = (std::int64_t(points) + 31) / 32;
    // Capping at 262144 bounds the tail at 8192; 1000 points give a tail of 31.
    plan.tail = std::min(points, 262144) / 32;
    plan.full_steps = std::fma(float(width), path_length, 2.0f);
    plan.short_steps = std::min(plan.full_steps, 16.0f);
    plan.seeded_share = 0.699999988f * float(points);
    plan.cells = float(std::int64_t(height) * std::int64_t(width));
    return plan;
}

BatchSplit split_batch(const BatchPlan& plan, std::int64_t start) {
    // The last batch may be short. With 1000 points, start 992 leaves a = 8, giving 0 short and 8
    // full walkers; start 0 gives 1 short and 31 full.
    const std::int64_t a = std::min(std::int64_t(plan.points) - start, plan.batch);
    BatchSplit s;
    s.short_walkers = std::int32_t(std::max<std::int64_t>(0, a - plan.tail));
    s.full_walkers = std::int32_t(std::min<std::int64_t>(a, plan.tail));
    return s;
}

float blend_factor(const BatchPlan& plan, std::int32_t short_walkers) {
    const float S = plan.short_steps, L = plan.full_steps;
    const float D = std::fma(float(short_walkers), S, L * float(plan.tail));
    const float inv = 1.0f / D;
    // c1 + tail and tail, not the walkers of a short last batch: the plan's own weighting.
    const float R = inv * ((S + L) * float(short_walkers + plan.tail));
    const float m = -0.25f - plan.seeded_share / plan.cells;
    // Equals R + m * (R - points / D), with D the total steps of the batch's walkers.
    return std::fma(m, std::fma(-float(plan.points), inv, R), R);
}

float own_colour_weight(const Parameters& p) { return 16.0f / (p.transport_strength + 0.1f) - 14.0f; }

float pickup_interval(const Parameters& p) {
    const float c = p.color_persistence;
    const float steep = c >= 0.95f ? 400.0f * ((c - 0.95f) * (c - 0.95f)) : 0.0f;
    return float(p.height) * ((std::exp(5.0f * c) - 1.0f) * 0.006783655f + steep);
}

}  // namespace color_transport
