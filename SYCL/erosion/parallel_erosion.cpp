/*
 * Drives particle erosion coarse to fine over a height pyramid. check_parameters rejects unusable
 * records up front, and the constructor wraps the host grids in root_ and uploads the direction
 * table. erode fixes the per-run state, then builds coarser levels by repeated halving. Starting
 * at the coarsest, each level runs its rounds of particle batches and then rebuilds its finer
 * level through reconstruct_previous_level, until root_ itself is eroded. state_ and fraction_ are
 * shared by every kernel of a level, and erode_level refreshes the per-level values.
 */
#include "erosion/parallel_erosion.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/create_buffer.h"
#include "common/random_directions.h"
#include "common/resampling.h"
#include "common/erosion_record.h"
#include "common/run_limits.h"
#include "erosion/schedule.h"
#include "erosion/stages.h"

namespace parallel_erosion {

namespace {

// Rows come from height and columns from width; check_parameters rejects non-positive sizes, which
// would otherwise wrap to huge size_t values.
sycl::range<2> root_range(const Parameters& params) {
    return sycl::range<2>(static_cast<size_t>(static_cast<int64_t>(params.height)),
                          static_cast<size_t>(static_cast<int64_t>(params.width)));
}

// NaN and infinities fail isfinite, and zero or negative values fail the comparison.
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// A round's pass loop ends when no particle is live; the tracing rules guarantee that in
// practice, and this bound keeps a pathological terrain from holding the host forever.
uint64_t pass_limit(size_t rows, size_t columns) { return 1024 + 16 * (static_cast<uint64_t>(rows) + columns); }

}  // namespace

// Members are initialized in declaration order, so range_ and params_ are ready before root_ uses
// them, and all five wrapped grids get range_, height x width.
ParallelErosion::ParallelErosion(sycl::queue& queue, const Parameters& params, float* heights, float* spawn_mask,
                                 float* flow_map, float* deposition, float* activity_mask, float* erosion,
                                 const InteropBridge& bridge)
    : SimulationBase(bridge, queue),
      range_(root_range(params)),
      params_(params),
      root_(velun::create_buffer(heights, range_, queue, true), velun::create_buffer(flow_map, range_, queue, true),
            velun::create_buffer(deposition, range_, queue, true), velun::create_buffer(erosion, range_, queue, true),
            velun::create_buffer(spawn_mask, range_, queue, true), queue),
      directions_(create_random_directions(direction_count, params.seed, queue)) {
    (void)activity_mask;
}

ParallelErosion::~ParallelErosion() = default;

void ParallelErosion::check_parameters(const Parameters& params) {
    if (params.width <= 0 || params.height <= 0) {
        throw std::invalid_argument("erosion grid size must be at least 1 x 1");
    }
    if (!finite_positive(params.extent)) {
        throw std::invalid_argument("erosion extent must be a finite number greater than 0");
    }
    if (!finite_positive(params.height_scale)) {
        throw std::invalid_argument("erosion height_scale must be a finite number greater than 0");
    }
    if (!finite_positive(params.feature_size)) {
        throw std::invalid_argument("erosion feature_size must be a finite number greater than 0");
    }
    if (!std::isfinite(params.rounds_factor)) {
        throw std::invalid_argument("erosion rounds_factor must be a finite number");
    }
    const std::string settings = velun::erosion_settings_problem(params);
    if (!settings.empty()) throw std::invalid_argument(settings);
    // Applies the same clamp that erode does, so the level count checked here matches the one
    // erode will use.
    const float feature_size = clamped_feature_size(params.feature_size, params.extent);
    const float log2_ratio = log2_ratio_of(feature_size, params.extent, params.width);
    if (!std::isfinite(log2_ratio)) {
        throw std::invalid_argument("erosion extent and feature_size give no finite level count");
    }
    // The count is forced into [1, max_level_count]: for a 1024 x 1024 grid with log2_ratio 5.2,
    // ceil gives 6, which is below 11, so 6 levels.
    const int levels = std::max(1, std::min(ceil_to_int(log2_ratio), max_level_count(params.height, params.width)));
    // The finest and the coarsest level bound the cell scales of all levels.
    int32_t coarsest_columns = params.width;
    for (int k = 1; k < levels; ++k) coarsest_columns = int32_t(resampling::halved(size_t(coarsest_columns)));
    for (const int32_t columns : {params.width, coarsest_columns}) {
        if (!velun::usable_scale(params.extent / (float(columns) * params.height_scale))) {
            throw std::invalid_argument(
                "erosion extent and height_scale give a cell scale that is not finite and positive");
        }
    }
    // Adds up the rounds of every level; a negative count adds nothing.
    const float fraction = schedule_fraction(log2_ratio);
    double total_rounds = 0.0;
    for (int i = 0; i < levels; ++i) {
        const int rounds = rounds_of_level(params.rounds_factor, fraction, i);
        // A saturated count stands for 2^31 rounds or more.
        total_rounds += rounds == std::numeric_limits<int>::max() ? velun::max_total_rounds + 1.0 : std::max(0, rounds);
    }
    if (total_rounds > velun::max_total_rounds) {
        throw std::invalid_argument("erosion rounds_factor asks for more than 2147483647 rounds in all");
    }
}

// The inner block matters: destroying staging waits for the copy kernel, so host stays alive until
// the data has reached result.
sycl::buffer<ParallelErosion::float2, 1> ParallelErosion::create_random_directions(uint32_t count, int seed,
                                                                                    sycl::queue queue) {
    const std::vector<erosion_common::direction2> shuffled = erosion_common::create_random_directions(count, seed);
    std::vector<float2> host(count);
    for (uint32_t i = 0; i < count; ++i) {
        host[i] = float2(shuffled[i].x, shuffled[i].y);
    }
    sycl::buffer<float2, 1> result{sycl::range<1>(count)};
    {
        sycl::buffer<float2, 1> staging{host.data(), sycl::range<1>(count)};
        queue.submit([&](sycl::handler& cgh) {
            sycl::accessor from{staging, cgh, sycl::read_only};
            sycl::accessor to{result, cgh, sycl::write_only, sycl::no_init};
            cgh.parallel_for(sycl::range<1>(count), [=](sycl::id<1> i) { to[i] = from[i]; });
        });
    }
    return result;
}

// This is the same formula reconstruct_previous_level and shape use, so every stage of a level
// agrees on its scale.
float ParallelErosion::cell_scale_of(const LaplacianLevel& level) const {
    return params_.extent / (static_cast<float>(static_cast<int32_t>(level.range[1])) * params_.height_scale);
}

bool ParallelErosion::erode() {
    // Writing the clamped value back into params_ means every later schedule call sees the clamped
    // feature size.
    params_.feature_size = clamped_feature_size(params_.feature_size, params_.extent);
    params_.unused_28 = 0.0f;
    state_.tan_steep = std::tan(0.017453294f * params_.steep_angle);
    state_.tan_low_slope = std::tan(0.017453294f * params_.low_slope_angle);
    state_.tan_band = std::tan(0.017453294f * params_.band_angle);
    state_.log2_ratio = log2_ratio_of(params_.feature_size, params_.extent, params_.width);
    state_.shape_offset = shape_offset_of(params_.shape_scale);
    fraction_ = schedule_fraction(state_.log2_ratio);

    // Never more levels than halvings the smaller side allows, so no level is empty.
    int levels = ceil_to_int(state_.log2_ratio);
    const int max_levels = max_level_count(range_[0], range_[1]);
    if (levels > max_levels) {
        levels = max_levels;
    }
    // Clamping to max_level_count keeps each halved level at least 1 x 1.
    state_.level_count = levels;

    // A level's work is its rounds times its cells, and a non-positive round count adds none. The
    // root gets schedule level levels-1 and the coarsest gets 0: with 3 levels, they get 2, 1 and
    // 0.
    auto level_work = [&](int schedule_level, const sycl::range<2>& r) {
        const int rounds = rounds_of_level(params_.rounds_factor, fraction_, schedule_level);
        const uint64_t per_round = static_cast<uint64_t>(r[0]) * static_cast<uint64_t>(r[1]);
        return rounds > 0 ? static_cast<uint64_t>(rounds) * per_round : uint64_t{0};
    };
    add_work(level_work(levels - 1, root_.range));

    // The deque owns the coarser levels, and each level's finer pointer aims at the level before
    // it, so they are destroyed from the back, coarsest first.
    std::deque<std::unique_ptr<LaplacianLevel>> coarser;
    LaplacianLevel* previous = &root_;
    for (int k = 1; k <= levels - 1; ++k) {
        coarser.push_back(std::unique_ptr<LaplacianLevel>(new LaplacianLevel(*previous->queue, previous)));
        previous = coarser.back().get();
        add_work(level_work(levels - 1 - k, previous->range));
    }

    state_.levels_done = 0;
    LaplacianLevel* level = previous;
    // Erosion starts at the coarsest level, which previous points to after the build loop.
    int depth = static_cast<int>(coarser.size());
    while (!coarser.empty() && !cancelled) {
        erode_level(level);
        level->reconstruct_previous_level(params_, depth);
        // finer has to be read before pop_back, which destroys *level.
        LaplacianLevel* finer = level->finer;
        coarser.pop_back();
        level = finer;
        --depth;
        state_.levels_done += 1;
    }
    // When the loop completes, level is root_; with a single level, the root is eroded straight
    // away. After a cancel, erode_level runs no rounds, because its loop tests cancelled.
    erode_level(level);

    if (!cancelled) {
        // The flow map is only scaled when every level finished.
        stages::scale_flow_map(*queue, root_.flow_map);
    }
    // After a cancel, this frees the coarser levels that are still in the deque.
    coarser.clear();
    return !cancelled;
}

void ParallelErosion::erode_level(LaplacianLevel* level) {
    // levels_done is the schedule index, so the coarsest level, eroded first, uses index 0.
    const int i = state_.levels_done;
    const int rounds = rounds_of_level(params_.rounds_factor, fraction_, i);
    // These per-level values go into state_, which render_flow and shape pass on to the stages.
    state_.level_strength = level_strength_of(params_.erosion_strength, fraction_, i);
    state_.level_shape_strength = level_shape_strength_of(params_.shape_amount, fraction_, i, state_.shape_offset);
    state_.level_shape_gain = level_shape_gain_of(fraction_, i);

    const size_t rows = level->range[0];
    const size_t columns = level->range[1];
    // Around one particle per 256 cells: a 512 x 512 level gets 1024 particles.
    const uint32_t n = batch_size(rows, columns);
    sycl::buffer<Particle, 1> particles{sycl::range<1>(n)};
    sycl::buffer<uint32_t, 1> live_a{sycl::range<1>(n)};
    sycl::buffer<uint32_t, 1> live_b{sycl::range<1>(n)};
    sycl::buffer<uint32_t, 1> live_count{sycl::range<1>(1)};
    const float cell_scale = cell_scale_of(*level);
    const float slope_scale = 1.0f / cell_scale;
    // For 512 x 512 the limit is 1024 + 16 * 1024 = 17408 passes per round.
    const uint64_t max_passes = pass_limit(rows, columns);

    for (int r = 0; r < rounds && !cancelled; ++r) {
        // Each round restarts from live_a, because spawn writes the fresh particle list into
        // *live_in.
        sycl::buffer<uint32_t, 1>* live_in = &live_a;
        sycl::buffer<uint32_t, 1>* live_out = &live_b;
        // The offset r * n keeps the particle indices of each round distinct from those of earlier
        // rounds.
        stages::spawn(*queue, particles, *live_in, n, static_cast<uint32_t>(r) * n, static_cast<int32_t>(rows),
                      static_cast<int32_t>(columns), params_.seed);
        uint32_t count = n;
        {
            // The counter must start at 0 before the first pass, because flow counts the particles
            // it keeps into live_count.
            sycl::host_accessor counter{live_count};
            counter[0] = 0;
        }
        for (uint64_t pass = 0; count != 0 && pass < max_passes; ++pass) {
            // flow reads count live indices from live_in and writes survivors to live_out, and
            // render_flow works on the same live_in list. After the swap, the new list becomes the
            // next pass's input, and live_count gives its length.
            flow(particles, *live_in, *live_out, live_count, sycl::range<1>(count), level->heights, level->flow_map,
                 level->visits, level->pending);
            render_flow(particles, *live_in, sycl::range<1>(count), level->heights, level->flow_map, level->visits,
                        level->pending, level->change_weights, level->change_sums, level->erosion,
                        level->deposition, cell_scale, slope_scale);
            std::swap(live_in, live_out);
            // The host accessor waits for the pass's kernels to finish, so count is that pass's
            // result. Resetting to 0 readies it for the next pass, and the accessor is released at
            // the end of the iteration.
            sycl::host_accessor counter{live_count};
            count = counter[0];
            counter[0] = 0;
        }
        if (params_.shape_amount > 0.0f) {
            shape(level->heights, level->visits, level->shape_delta, level->erosion);
        }
        // Reports one round's cells, matching the rounds times cells that level_work registered.
        advance(static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns));
    }
}

void ParallelErosion::flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live_in,
                           sycl::buffer<uint32_t, 1>& live_out, sycl::buffer<uint32_t, 1>& live_count,
                           sycl::range<1> count, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map,
                           sycl::buffer<float, 2>& visits, sycl::buffer<int, 2>& pending) {
    stages::flow(*queue, particles, live_in, live_out, live_count, count, heights, flow_map, visits, pending,
                 directions_);
}

void ParallelErosion::render_flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live,
                                  sycl::range<1> count, sycl::buffer<float, 2>& heights,
                                  sycl::buffer<float, 2>& flow_map, sycl::buffer<float, 2>& visits,
                                  sycl::buffer<int, 2>& pending, sycl::buffer<int, 2>& change_weights,
                                  sycl::buffer<int64_t, 2>& change_sums, sycl::buffer<float, 2>& erosion,
                                  sycl::buffer<float, 2>& deposition, float cell_scale, float slope_scale) {
    stages::render_flow(*queue, particles, live, count, heights, flow_map, visits, pending, change_weights,
                        change_sums, erosion, deposition, cell_scale, slope_scale, params_, state_);
}

void ParallelErosion::shape(sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& visits,
                            sycl::buffer<float, 2>& shape_delta, sycl::buffer<float, 2>& erosion) {
    // The column count of heights gives the same value as cell_scale_of for the level being
    // eroded.
    const float cell_scale =
        params_.extent / (params_.height_scale * static_cast<float>(static_cast<int32_t>(heights.get_range()[1])));
    stages::shape(*queue, heights, visits, shape_delta, erosion, cell_scale, params_, state_);
}

}  // namespace parallel_erosion
