// Hydraulic erosion by batches of particles, coarse to fine over a height pyramid.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/erosion.h>
#include <velun/interop_bridge.h>

#include "common/simulation_base.h"
#include "erosion/laplacian_level.h"
#include "erosion/run_state.h"

namespace parallel_erosion {

class ParallelErosion : public SimulationBase {
public:
    using float2 = sycl::vec<float, 2>;

    // Wraps g1 heights, g2 spawn mask (may be null), g3 flow map, g4 deposition and
    // g6 erosion; g5 is not used. Zeroes g3, g4 and g6.
    ParallelErosion(sycl::queue& queue, const Parameters& params, float* heights, float* spawn_mask,
                    float* flow_map, float* deposition, float* activity_mask, float* erosion,
                    const InteropBridge& bridge);
    ~ParallelErosion();

    ParallelErosion(const ParallelErosion&) = delete;
    ParallelErosion& operator=(const ParallelErosion&) = delete;

    // Throws std::invalid_argument for records the run cannot work with, before anything is
    // built or written: non-finite or non-positive extent, height_scale or feature_size,
    // non-finite rounds_factor, a non-positive size or a level count that is not finite.
    static void check_parameters(const Parameters& params);

    // true when every level was eroded and the flow map scaled, false when cancelled.
    bool erode();
    void erode_level(LaplacianLevel* level);

    void flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live_in,
              sycl::buffer<uint32_t, 1>& live_out, sycl::buffer<uint32_t, 1>& live_count, sycl::range<1> count,
              sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map, sycl::buffer<float, 2>& visits,
              sycl::buffer<int, 2>& pending);
    void render_flow(sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live, sycl::range<1> count,
                     sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map,
                     sycl::buffer<float, 2>& visits, sycl::buffer<int, 2>& pending,
                     sycl::buffer<int, 2>& change_weights, sycl::buffer<int64_t, 2>& change_sums,
                     sycl::buffer<float, 2>& erosion, sycl::buffer<float, 2>& deposition, float cell_scale,
                     float slope_scale);
    void shape(sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& visits, sycl::buffer<float, 2>& shape_delta,
               sycl::buffer<float, 2>& erosion);

    // Atomically adds value to the element at index and returns the previous value.
    template <class T, sycl::memory_order Order = sycl::memory_order::relaxed, class Accessor, class Index>
    static T add_atomic(const Accessor& accessor, Index index, T value) {
        sycl::atomic_ref<T, Order, sycl::memory_scope::device, sycl::access::address_space::global_space> ref(
            accessor[index]);
        return ref.fetch_add(value);
    }

    // count unit vectors in the shared shuffled order, in a device buffer.
    static sycl::buffer<float2, 1> create_random_directions(uint32_t count, int seed, sycl::queue queue);

private:

    float cell_scale_of(const LaplacianLevel& level) const;

    sycl::range<2> range_;
    Parameters params_;
    LaplacianLevel root_;
    sycl::buffer<float2, 1> directions_;
    RunState state_;
    float fraction_ = 1.0f;  // the schedule's g, fixed by erode
};

}  // namespace parallel_erosion
