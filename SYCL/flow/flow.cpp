/*
 * Runs the flow simulation: it wraps the host grids in buffers, fills pits in a working copy of
 * the heights, then traces batches of particles from seeded points and folds their visit counts
 * into the flow map. process fixes the order: copy_heights, fill_pits_multilevel, seeding,
 * clear_maps, then per batch one or two flow launches followed by fold. fold also raises
 * working_heights by the visits, so later batches trace over the raised surface.
 */
#include "flow/flow.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "color_transport/pit_filling.h"
#include "color_transport/seeding.h"
#include "common/create_buffer.h"
#include "common/record_fields.h"
#include "common/run_limits.h"
#include "flow/tracing.h"

namespace flow {

// Rejects null grids, more than INT32_MAX cells, a non-finite height_change and traces longer than
// velun::max_walk_steps. width * height is formed in 64 bits so this check cannot overflow.
void check_run(const Parameters& p, const float* heights, const float* flow_map) {
    if (!heights || !flow_map) throw std::invalid_argument("flow needs the heights and flow map grids");
    // The seed points are counted in 32 bits.
    if (std::int64_t(p.width) * std::int64_t(p.height) > std::int64_t(INT32_MAX))
        throw std::invalid_argument("flow needs fewer than 2^31 cells");
    // A NaN or negative path_length has a meaning (no steps); the height change has none.
    const std::string problem = velun::non_finite_field({{"height_change", p.height_change}});
    if (!problem.empty()) throw std::invalid_argument(problem);
    if (full_steps(p) > velun::max_walk_steps)
        throw std::invalid_argument("flow needs a path_length whose full trace has at most 131072 steps");
}

// A NaN or negative path_length fails the > 0 test and gives 2 steps. Width 512 with path_length
// 0.5 gives 512 * 0.5 + 2 = 258.
float full_steps(const Parameters& p) {
    const float path_length = p.path_length > 0.0f ? p.path_length : 0.0f;
    // The largest float below 2^32, so the truncation to a 32-bit count is defined.
    return std::fmin(std::fma(float(p.width), path_length, 2.0f), 4294967040.0f);
}

Flow::Flow(sycl::queue& queue, const Parameters& parameters, float* heights_, float* flow_map_, float* seed_mask_,
           const InteropBridge& bridge)
    : SimulationBase(bridge, queue),
      queue_(queue),
      range(std::size_t(parameters.height), std::size_t(parameters.width)),
      params(parameters),
      // Read-only grids are never copied back, so the host's arrays cannot change.
      heights(velun::create_buffer(heights_, range, queue, false)),
      working_heights(range),
      flow_map(velun::create_buffer(flow_map_, range, queue, true)),
      visit_counts(range),
      seed_mask(velun::create_buffer(seed_mask_, range, queue, false)) {}

// Pit filling and fold change only this device copy, never the host heights buffer.
void Flow::copy_heights() {
    queue_.submit([&](sycl::handler& h) {
        sycl::accessor in(heights, h, sycl::read_only);
        sycl::accessor out(working_heights, h, sycl::write_only, sycl::no_init);
        h.parallel_for(range, [=](sycl::item<2> it) { out[it] = in[it]; });
    });
}

// process calls this only after seeding found a point, so the old flow map survives a run without
// seeds.
void Flow::clear_maps() {
    queue_.submit([&](sycl::handler& h) {
        sycl::accessor map(flow_map, h, sycl::write_only, sycl::no_init);
        sycl::accessor counts(visit_counts, h, sycl::write_only, sycl::no_init);
        h.parallel_for(range, [=](sycl::item<2> it) {
            map[it] = 0.0f;
            counts[it] = 0.0f;
        });
    });
}

// Each cell gains (v / 32) / (v + 8) with v = factor * visits: 8 visits at factor 1 add 0.015625.
// The surface rises by height_step per visit, and the counts restart at zero for the next batch.
void Flow::fold(float factor, float height_step) {
    queue_.submit([&](sycl::handler& h) {
        sycl::accessor map(flow_map, h, sycl::read_write);
        sycl::accessor surface(working_heights, h, sycl::read_write);
        sycl::accessor counts(visit_counts, h, sycl::read_write);
        h.parallel_for(range, [=](sycl::item<2> it) {
            const float c = counts[it];
            const float v = factor * c;
            // At most 1/32 per batch: the map saturates toward 1.
            map[it] = map[it] + (v * 0.03125f) / (v + 8.0f);
            surface[it] = surface[it] + height_step * c;
            counts[it] = 0.0f;
        });
    });
}

// Launches one trace per point points[start + i]. The uphill limit is derived from steps.
void Flow::flow(Points& points, std::uint32_t start, std::uint32_t count, std::uint32_t steps, Grid& heights_,
                Grid& counts, Points& directions) {
    if (count == 0) return;
    TraceSettings s;
    s.start = start;
    s.seed = params.seed;
    s.steps = steps;
    s.uphill_max = uphill_limit(steps);
    queue_.submit([&](sycl::handler& h) {
        sycl::accessor pts(points, h, sycl::read_only);
        sycl::accessor hgt(heights_, h, sycl::read_only);
        sycl::accessor cnt(counts, h, sycl::read_write);
        sycl::accessor dirs(directions, h, sycl::read_only);
        h.parallel_for(sycl::range<1>(count), [=](sycl::item<1> it) { trace(std::uint32_t(it[0]), s, pts, hgt, cnt, dirs); });
    });
}

void Flow::fill_pits(Grid& heights_, Grid& scratch, Grid& fill_mask) {
    color_transport::submit_fill_pass(queue_, heights_, scratch, fill_mask);
}

void Flow::fill_pits_multilevel() {
    // Levels of one row or column stay at one; coarse indices clamp, so any extent runs.
    color_transport::fill_pits_over_pyramid(
        queue_, working_heights, color_transport::coarser_levels_for_width(params.width), params,
        [this](Grid& h, Grid& scratch, Grid& mask) { fill_pits(h, scratch, mask); });
}

void Flow::process() {
    copy_heights();
    fill_pits_multilevel();

    std::vector<sycl::float2> points;
    {
        sycl::host_accessor mask(seed_mask, sycl::read_only);
        // A one-cell seed_mask buffer means there is no mask.
        const bool has_mask = seed_mask.get_range().size() != 1;
        points = color_transport::seed_points(params.width, params.height, params.seed, has_mask,
                                              [&](std::int32_t y, std::int32_t x, float u) {
                                                  // A NaN mask value seeds.
                                                  return !(u >= mask[sycl::id<2>(size_t(y), size_t(x))]);
                                              });
    }
    // Without a seed point the host's flow map stays as it was.
    if (points.empty()) return;
    color_transport::shuffle(points, params.seed);
    // Const sources: nothing is copied back into the vectors.
    Points point_buffer(static_cast<const sycl::float2*>(points.data()), sycl::range<1>(points.size()));
    const std::vector<sycl::float2> table = color_transport::shuffled_directions(params.seed);
    Points directions(table.data(), sycl::range<1>(table.size()));

    clear_maps();
    add_work(32);

    // The colour transport's cut and blend factor, with the flow's own trace length.
    color_transport::BatchPlan plan =
        color_transport::plan_batches(std::int32_t(points.size()), params.width, params.height, 0.0f);
    plan.full_steps = full_steps(params);
    plan.short_steps = std::fmin(plan.full_steps, 16.0f);
    const std::uint32_t full = std::uint32_t(std::int64_t(plan.full_steps));
    const std::uint32_t short_steps = std::uint32_t(plan.short_steps);
    // With height_change 1, 100 visits in one batch raise a cell by about 0.001.
    const float height_step = 9.99999975e-06f * params.height_change;
    for (std::int64_t start = 0; start < plan.points; start += plan.batch) {
        const color_transport::BatchSplit split = color_transport::split_batch(plan, start);
        // Short walkers trace first, from start, and full walkers follow them. Both add into
        // visit_counts before one fold blends them with the plan's factor.
        if (split.short_walkers > 0)
            flow(point_buffer, std::uint32_t(start), std::uint32_t(split.short_walkers), short_steps, working_heights,
                 visit_counts, directions);
        flow(point_buffer, std::uint32_t(start + split.short_walkers), std::uint32_t(split.full_walkers), full,
             working_heights, visit_counts, directions);
        fold(color_transport::blend_factor(plan, split.short_walkers), height_step);
        advance(1);
        // Cancellation is checked only after a batch is folded, so a batch always completes.
        if (cancelled) break;
    }
}

}  // namespace flow
