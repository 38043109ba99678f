// The kernels of the erosion, each submitted on its own so that tests can run one stage on
// small fixtures. Every function submits and returns; ordering comes from the buffers.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/erosion.h>

#include "erosion/run_state.h"

namespace parallel_erosion::stages {

using float2 = sycl::vec<float, 2>;

// Zeroes the eight work grids of a level.
void zero_work_grids(sycl::queue& queue, sycl::buffer<float, 2>& flow_map, sycl::buffer<float, 2>& erosion,
                     sycl::buffer<float, 2>& deposition, sycl::buffer<float, 2>& visits,
                     sycl::buffer<float, 2>& shape_delta, sycl::buffer<int64_t, 2>& change_sums,
                     sycl::buffer<int, 2>& pending, sycl::buffer<int, 2>& change_weights);

// fine_detail = fine_heights - up(coarse_heights).
void detail(sycl::queue& queue, sycl::buffer<float, 2>& fine_heights, sycl::buffer<float, 2>& coarse_heights,
            sycl::buffer<float, 2>& fine_detail);

// Folds an eroded coarse level back into its finer level; cell_scale is the coarse level's.
void reconstruct(sycl::queue& queue, sycl::buffer<float, 2>& coarse_heights,
                 sycl::buffer<float, 2>& coarse_deposition, sycl::buffer<float, 2>& coarse_erosion,
                 sycl::buffer<float, 2>& fine_detail, sycl::buffer<float, 2>& fine_heights,
                 sycl::buffer<float, 2>& fine_deposition, sycl::buffer<float, 2>& fine_erosion, float cell_scale);

// A fresh batch of count particles numbered base + i, and live_in = 0..count-1.
void spawn(sycl::queue& queue, sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live_in,
           uint32_t count, uint32_t base, int32_t rows, int32_t columns, int32_t seed);

// Traces the count particles listed in live_in; survivors are appended to live_out at
// live_count[0].
void flow(sycl::queue& queue, sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live_in,
          sycl::buffer<uint32_t, 1>& live_out, sycl::buffer<uint32_t, 1>& live_count, sycl::range<1> count,
          sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map, sycl::buffer<float, 2>& visits,
          sycl::buffer<int, 2>& pending, sycl::buffer<float2, 1>& directions);

// Turns the traces just written by flow (same list, same count) into height changes.
void render_flow(sycl::queue& queue, sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live,
                 sycl::range<1> count, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map,
                 sycl::buffer<float, 2>& visits, sycl::buffer<int, 2>& pending,
                 sycl::buffer<int, 2>& change_weights, sycl::buffer<int64_t, 2>& change_sums,
                 sycl::buffer<float, 2>& erosion, sycl::buffer<float, 2>& deposition, float cell_scale,
                 float slope_scale, const Parameters& params, const RunState& state);

// Slope shaping of one level: the change is computed from the heights before the call.
void shape(sycl::queue& queue, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& visits,
           sycl::buffer<float, 2>& shape_delta, sycl::buffer<float, 2>& erosion, float cell_scale,
           const Parameters& params, const RunState& state);

// Every cell becomes min(0.001 * value, 1); NaN becomes 1.
void scale_flow_map(sycl::queue& queue, sycl::buffer<float, 2>& flow_map);

// Contribution v in 2^23 fixed point, truncated. NaN gives 0, and values far beyond any
// height change saturate so the conversion stays defined.
inline int64_t to_fixed(float v) {
    const float scaled = v * 8388608.0f;
    if (!(scaled == scaled)) {
        return 0;
    }
    constexpr float limit = 1099511627776.0f;  // 2^40 units, 131072 height units
    if (scaled >= limit) {
        return static_cast<int64_t>(limit);
    }
    if (scaled <= -limit) {
        return -static_cast<int64_t>(limit);
    }
    return static_cast<int64_t>(scaled);
}

}  // namespace parallel_erosion::stages
