/*
 * Runs the dune simulation over square height, sand and streamline grids. The constructor wraps
 * the three host arrays as the root level, and run sizes the work and calls simulation. Each
 * iteration computes wind from a smoothed surface, moves sand by saltation and applies the change,
 * then runs ten avalanche sweeps, each followed by an apply. Finally the streamlines grid is
 * cleared and filled from the last wind.
 */
#include "dunes/arrakis.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace arrakis {
namespace {

constexpr int32_t smallest_side = 26;  // the blur reads 2 * 12 + 2 cells a row
constexpr int sweeps = 10;
constexpr int full_sweeps = 8;  // the last two run at threshold 0 and move half

LaplacianLevel make_root(sycl::queue& queue, sycl::range<2> range, float* heights, float* sand, float* streamlines) {
    Grid lines(range, queue, streamlines, true, true);
    Grid layer(range, queue, sand, true, true);
    Grid surface(range, queue, heights, true, true);
    return LaplacianLevel(std::move(surface), std::move(layer), std::move(lines), queue);
}

bool all_finite(const float* grid, size_t cells) {
    for (size_t i = 0; i < cells; ++i)
        if (!std::isfinite(grid[i])) return false;
    return true;
}

}  // namespace

SlopeUnits slope_units(const Parameters& p) {
    // With world_size 1000, width 500 and world_height 100, c is 0.02 and the inverse is 50.
    const float c = p.world_size / (float(p.width) * p.world_height);
    const float angle = p.repose_angle * 0.0055555557f;
    // For repose_angle 30, 30 * 0.0055555557 * pi ≈ 0.5236 and atan gives ≈ 0.482, so with c 0.02
    // the repose is ≈ 0.0096.
    const float repose = c * float(std::atan(double(angle) * std::numbers::pi));
    return {c, 1.0f / c, repose};
}

int32_t iteration_count(const Parameters& p) {
    // A duration of 0.5 gives 1280 iterations; zero, negative or NaN durations give 0, because the
    // comparison fails.
    const float n = std::ceil(p.duration * 2560.0f);
    return n > 0.0f ? int32_t(n) : 0;
}

// The duration test is written as !(x < 2^31), so a finite duration whose product overflows to
// infinity is rejected.
void check_run(const Parameters& p, const float* heights, const float* sand, const float* streamlines) {
    if (!heights || !sand || !streamlines)
        throw std::invalid_argument("the dune simulation needs the heights, sand and streamlines grids");
    if (p.width != p.height || p.width < smallest_side)
        throw std::invalid_argument("the dune simulation needs a square grid of at least 26 x 26 cells");
    // 2^31 as a float: the first count that does not fit the loop's 32-bit index.
    if (!std::isfinite(p.duration) || !(std::ceil(p.duration * 2560.0f) < 2147483648.0f))
        throw std::invalid_argument("the dune simulation needs a finite duration of at most 2^31 - 1 iterations");
    const SlopeUnits u = slope_units(p);
    // !(c > 0) also rejects a NaN slope unit, and the inverse test rejects a c so small that 1/c
    // overflows.
    if (!std::isfinite(u.c) || !(u.c > 0.0f) || !std::isfinite(u.inverse))
        throw std::invalid_argument("the dune simulation needs a world_size and world_height with a finite positive slope unit");
    if (!std::isfinite(p.repose_angle))
        throw std::invalid_argument("the dune simulation needs a finite repose angle");
    const size_t cells = size_t(p.width) * size_t(p.height);
    if (!all_finite(heights, cells) || !all_finite(sand, cells))
        throw std::invalid_argument("the dune simulation needs finite heights and sand");
}

Arrakis::Arrakis(sycl::queue& queue, float* heights, float* sand, float* streamlines, const Parameters& parameters,
                 const InteropBridge& bridge)
    : SimulationBase(bridge, queue),
      queue_(queue),
      range_(size_t(parameters.height), size_t(parameters.width)),
      root_(make_root(queue_, range_, heights, sand, streamlines)),
      parameters_(parameters) {}

void Arrakis::run() {
    const int32_t n = iteration_count(parameters_);
    // Each iteration advances by one grid's cells, so progress reaches this total only when every
    // iteration runs.
    add_work(uint64_t(n) * uint64_t(range_.size()));
    if (!cancelled) simulation(float(n), root_);
}

void Arrakis::simulation(float iterations, LaplacianLevel& level) {
    const SlopeUnits u = slope_units(parameters_);
    const sycl::range<2> r = level.range;
    const int32_t side = int32_t(r[1]);
    Grid blur_scratch(r, queue_), exposure(r, queue_), smoothed(r, queue_), wind_x(r, queue_), wind_y(r, queue_);

    auto wind_field = [&] {
        submit_smoothing(queue_, side, level.heights.get(), blur_scratch.get(), smoothed.get());
        submit_wind_field(queue_, r, u.c, u.inverse, smoothed.get(), level.heights.get(), wind_x.get(), wind_y.get(),
                          exposure.get());
    };
    auto apply = [&] {
        submit_apply(queue_, r, level.sand.get(), level.heights.get(), level.bedrock.get(), level.sand_change.get());
    };

    const int32_t count = int32_t(iterations);
    for (int32_t i = 0; i < count; ++i) {
        wind_field();
        submit_saltation(queue_, r, u.c, uint32_t(i), level.sand.get(), exposure.get(), wind_x.get(), wind_y.get(),
                         level.sand_change.get());
        apply();
        for (int k = 0; k < sweeps; ++k) {
            // Sweeps 0 to 7 pass u.repose with the flag false; sweeps 8 and 9 pass 0 with the flag
            // true.
            const bool full = k < full_sweeps;
            submit_avalanche(queue_, r, full ? u.repose : 0.0f, !full, level.heights.get(), level.sand.get(),
                             level.sand_change.get());
            apply();
        }
        advance(uint64_t(r.size()));
        // An early return skips the streamlines step, so a cancelled run leaves that grid as it
        // was given.
        if (cancelled) return;
    }

    // Without an iteration no wind was ever computed: take the wind of the initial surface.
    if (count == 0) wind_field();
    // The wait finishes the clear before the streamlines kernel is submitted.
    queue_.memset(level.streamlines.get(), 0, r.size() * sizeof(float)).wait();
    submit_streamlines(queue_, r, wind_x.get(), wind_y.get(), level.streamlines.get());
}

}  // namespace arrakis
