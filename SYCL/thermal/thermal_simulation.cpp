/*
 * Runs thermal weathering over a height pyramid. check_run rejects records whose values, cell
 * scales or total rounds cannot be run, and the constructor wraps the five host grids as the root
 * level. run builds every coarser level from the root down, announcing each level's work, then
 * climbs back from the coarsest. On the way up, each level runs its rounds and then reconstructs
 * the finer level from its result, and the root runs last. simulation runs one level's rounds;
 * each round submits three kernels and then swaps the current and next grids.
 */
#include "thermal/thermal_simulation.h"

#include <cmath>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/create_buffer.h"
#include "common/resampling.h"
#include "common/record_fields.h"
#include "common/run_limits.h"
#include "thermal/kernels.h"
#include "thermal/schedule.h"

namespace thermal {
namespace {

// Host grids wrapped in the order grid 5, 4, 3, 2, 1, then handed to the root level.
LaplacianLevel make_root(sycl::queue& queue, sycl::range<2> range, float* heights, float* loose, float* weathering,
                         float* weathering_mask, float* removal_mask) {
    Grid removal = velun::create_buffer(removal_mask, range, queue, true);
    Grid weathering_m = velun::create_buffer(weathering_mask, range, queue, true);
    Grid weathered = velun::create_buffer(weathering, range, queue, true);
    Grid layer = velun::create_buffer(loose, range, queue, true);
    Grid surface = velun::create_buffer(heights, range, queue, true);
    return LaplacianLevel(std::move(surface), std::move(layer), std::move(weathered), std::move(weathering_m),
                          std::move(removal), queue);
}

}  // namespace

void check_run(const Parameters& p, const float* heights, const float* loose, const float* weathering) {
    if (!heights || !loose || !weathering)
        throw std::invalid_argument("thermal weathering needs the heights, loose and weathering grids");
    // The negated comparison also rejects 0 and negative values.
    if (!std::isfinite(p.extent) || !(p.extent > 0.0f))
        throw std::invalid_argument("thermal weathering needs a finite positive extent");
    // The cell scale extent / (columns * height_scale) must be finite, or every weathered
    // amount turns into NaN.
    if (!std::isfinite(p.height_scale) || !(p.height_scale > 0.0f))
        throw std::invalid_argument("thermal weathering needs a finite positive height scale");
    // A feature size of 0 is accepted: log2 of 0 gives minus infinity, hence no coarser level and
    // a fraction of 1.
    if (!std::isfinite(p.feature_size) || p.feature_size < 0.0f)
        throw std::invalid_argument("thermal weathering needs a finite feature size of at least 0");
    // Negative durations pass; they give round counts of at most 0, which run nothing.
    if (!std::isfinite(p.duration))
        throw std::invalid_argument("thermal weathering needs a finite duration");
    const std::string rates = velun::non_finite_field({{"weathering_rate", p.weathering_rate},
                                                       {"weathering_focus", p.weathering_focus},
                                                       {"talus_angle", p.talus_angle},
                                                       {"removal", p.removal}});
    // A non-empty result is thrown as the message.
    if (!rates.empty()) throw std::invalid_argument(rates);
    const Schedule schedule = make_schedule(p);
    // The finest and the coarsest level bound the cell scales of all levels.
    std::size_t coarsest_columns = std::size_t(p.width);
    // The coarsest column count is the width halved once per coarser level.
    for (int o = 0; o < schedule.coarser_levels; ++o) coarsest_columns = resampling::halved(coarsest_columns);
    for (const std::size_t columns : {std::size_t(p.width), coarsest_columns}) {
        if (!velun::usable_scale(p.extent / (float(columns) * p.height_scale)))
            throw std::invalid_argument(
                "thermal weathering needs extent and height scale that give a finite positive cell scale");
    }
    double total_rounds = 0.0;
    // The sum is kept in double with negatives clamped to 0, so a negative level cannot offset
    // another level's excess.
    for (int k = 0; k <= schedule.coarser_levels; ++k) total_rounds += std::fmax(0.0f, schedule.rounds(k));
    if (total_rounds > velun::max_total_rounds)
        throw std::invalid_argument("thermal weathering duration asks for more than 2147483647 rounds in all");
}

Thermal::Thermal(sycl::queue& queue, float* heights, float* loose, float* weathering, float* weathering_mask,
                 float* removal_mask, const Parameters& parameters, const InteropBridge& bridge)
    : SimulationBase(bridge, queue),
      queue_(queue),
      range_(std::size_t(parameters.height), std::size_t(parameters.width)),
      root_(make_root(queue, range_, heights, loose, weathering, weathering_mask, removal_mask)),
      parameters_(parameters) {}

void Thermal::run() {
    const Schedule schedule = make_schedule(parameters_);
    const int root_index = schedule.coarser_levels;
    // The root's work is announced first although it runs last, so the total is complete before
    // any round advances.
    add_work(schedule.work(root_index, root_.range.size()));

    std::deque<std::unique_ptr<LaplacianLevel>> levels;
    for (int o = 1; o <= schedule.coarser_levels; ++o) {
        // The deque's back is always the coarsest level so far, and each new level is built from
        // it.
        LaplacianLevel& coarsest = levels.empty() ? root_ : *levels.back();
        levels.push_back(coarsest.create_subsequent_level(parameters_));
        add_work(schedule.work(root_index - o, levels.back()->range.size()));
    }

    // i counts up from 0 at the coarsest level, matching the schedule's index, and reaches
    // coarser_levels at the root.
    std::int32_t i = 0;
    while (!levels.empty()) {
        LaplacianLevel& level = *levels.back();
        if (!cancelled) simulation(schedule.rounds(i), level, i, 0.0f);
        // Also after a cancel, so the root receives the partly relaxed pyramid.
        level.reconstruct_previous_level(parameters_);
        // Popping destroys the coarse level's own buffers after its reconstruction was submitted;
        // SYCL buffer destruction waits for the kernels that use them.
        levels.pop_back();
        ++i;
    }
    if (!cancelled) simulation(schedule.rounds(i), root_, i, 0.0f);
}

void Thermal::simulation(float rounds, LaplacianLevel& level, std::int32_t index, float) {
    // v is a local copy: settling rounds zero its thresholds, and the zeros stay for the rest of
    // this call.
    RoundValues v = derive_round_values(parameters_, std::uint32_t(level.range[1]), rounds, index);
    const bool weathering_mask = mask_in_use(parameters_.use_weathering_mask, level.weathering_mask);
    const bool removal_mask = mask_in_use(parameters_.use_removal_mask, level.removal_mask);
    const bool root = level.is_root();

    // slope is written by kernel 1 and read by kernels 2 and 3; the direction grids serve kernels
    // 4, 5 and 6.
    Grid slope(level.range);
    Grid direction_x(level.range);
    Grid direction_y(level.range);

    std::int64_t exchanges = 0;
    // The count is compared as float: 3 rounds run r = 0, 1, 2, and a count of 0 or below runs
    // none.
    for (std::int64_t r = 0; float(r) < rounds; ++r) {
        const RoundKind kind = round_kind(r, v, root);
        if (kind == RoundKind::settling) {
            v.talus_slope = 0.0f;
            v.talus_threshold = 0.0f;
        }
        // w is rebuilt each round so that settling rounds pass the zeroed talus slope.
        const WeatheringValues w{v.slope_scale, v.talus_slope, v.convexity_weight, v.slope_weight,
                                 v.cell_scale,  parameters_.weathering_rate, weathering_mask};
        if (kind == RoundKind::directed) {
            submit_directed_weathering(queue_, level.heights, level.loose, level.weathering, level.weathering_mask,
                                       direction_x, direction_y, w);
            submit_directed_outflow(queue_, level.heights, level.loose, direction_x, direction_y, level.outflow,
                                    level.next_loose);
            submit_directed_gather(queue_, level.loose, level.heights, level.outflow, direction_x, direction_y,
                                   level.removal_mask, level.next_loose, level.next_heights, parameters_.removal,
                                   removal_mask, true);
        } else {
            submit_weathering(queue_, level.heights, level.loose, level.weathering, level.weathering_mask, slope, w);
            submit_outflow(queue_, level.heights, level.loose, slope, level.outflow, level.next_loose,
                           v.talus_threshold);
            submit_gather(queue_, level.loose, slope, level.heights, level.removal_mask, level.outflow,
                          level.next_loose, level.next_heights, v.talus_threshold, parameters_.removal, removal_mask,
                          false);
        }
        // The gather's results become the current state; nothing is copied.
        std::swap(level.heights, level.next_heights);
        std::swap(level.loose, level.next_loose);
        ++exchanges;

        // Progress is counted in cells per round, the same unit as the announced work.
        advance(std::uint64_t(level.range.size()));
        // The cancel flag is checked after the swap, so a cancelled level still holds a whole
        // round's result.
        if (cancelled) break;
    }

    // After an odd number of exchanges the root's host-backed grids hold the state from before
    // the last transport; copy the final state into them so the write-back returns it.
    if (root && exchanges % 2 != 0) {
        // Take one round as an example: heights now names the former next buffer, which holds the
        // result, and next_heights names the stale host-backed one. Copying into it and swapping
        // back leaves the result in the host-backed buffers as heights and loose.
        submit_copy(queue_, level.heights, level.next_heights);
        submit_copy(queue_, level.loose, level.next_loose);
        std::swap(level.heights, level.next_heights);
        std::swap(level.loose, level.next_loose);
    }
}

}  // namespace thermal
