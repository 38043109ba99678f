// Running single erosion stages on host vectors, for the stage tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <sycl/sycl.hpp>

#include "common/random_directions.h"
#include "erosion/stages.h"
#include "gpu_erosion/naive_erosion.h"

namespace stage_fixture {

using float2 = sycl::vec<float, 2>;

inline sycl::queue host_queue() { return sycl::queue{sycl::cpu_selector_v, sycl::property::queue::in_order{}}; }

template <class T>
sycl::buffer<T, 2> over(naive::Grid<T>& g) {
    // Wraps the grid's own host storage, with rows as the first dimension. The buffer writes its
    // contents back into g.v only when it is destroyed, so callers must let it go out of scope
    // before reading the grid.
    return sycl::buffer<T, 2>(g.v.data(), sycl::range<2>(size_t(g.rows), size_t(g.cols)));
}

inline std::vector<std::pair<float, float>> direction_pairs(int seed) {
    std::vector<std::pair<float, float>> out;
    for (auto d : erosion_common::create_random_directions(32, seed)) out.emplace_back(d.x, d.y);
    return out;
}

inline sycl::buffer<float2, 1> direction_buffer(int seed) {
    std::vector<float2> v;
    for (auto d : erosion_common::create_random_directions(32, seed)) v.emplace_back(d.x, d.y);
    // The buffer is made without host data and filled through a host accessor. The accessor is
    // scoped so that it is released before the buffer is returned.
    sycl::buffer<float2, 1> b{sycl::range<1>(32)};
    {
        sycl::host_accessor a{b};
        for (size_t i = 0; i < 32; ++i) a[i] = v[i];
    }
    return b;
}

// The level grids one pass of the live loop works on, held on the host.
struct Level {
    // pending, weights and sums start at zero, and the render tests check they are back at zero
    // after every pass. sums is 64-bit so that a cell total such as 900 * 2^23 does not wrap.
    naive::Grid<float> heights, flow_map, visits, deposition, erosion;
    naive::Grid<int> pending, weights;
    naive::Grid<int64_t> sums;
    explicit Level(const naive::Grid<float>& h)
        : heights(h),
          flow_map(h.rows, h.cols),
          visits(h.rows, h.cols),
          deposition(h.rows, h.cols),
          erosion(h.rows, h.cols),
          pending(h.rows, h.cols),
          weights(h.rows, h.cols),
          sums(h.rows, h.cols) {}
};

struct FlowResult {
    std::vector<uint32_t> live_out;  // in append order
};

// One tracing call over `list` on the device.
inline FlowResult run_flow(sycl::queue& q, std::vector<naive::Particle>& particles, const std::vector<uint32_t>& list,
                           Level& level, int direction_seed) {
    FlowResult result;
    std::vector<uint32_t> in = list;
    // The kernel range below is still list.size(), so the padding entry lies outside it and is
    // never traced.
    in.push_back(0);  // never empty
    // There is one slot per particle plus one, preset to all ones, and count starts at 0 for the
    // stage to advance.
    std::vector<uint32_t> out(particles.size() + 1, 0xffffffffu);
    uint32_t count = 0;
    {
        sycl::buffer<naive::Particle, 1> p{particles.data(), sycl::range<1>(particles.size())};
        sycl::buffer<uint32_t, 1> li{in.data(), sycl::range<1>(in.size())};
        sycl::buffer<uint32_t, 1> lo{out.data(), sycl::range<1>(out.size())};
        sycl::buffer<uint32_t, 1> lc{&count, sycl::range<1>(1)};
        auto h = over(level.heights);
        auto f = over(level.flow_map);
        auto v = over(level.visits);
        auto pe = over(level.pending);
        auto d = direction_buffer(direction_seed);
        parallel_erosion::stages::flow(q, p, li, lo, lc, sycl::range<1>(list.size()), h, f, v, pe, d);
    }
    // Only the first count slots were appended by the stage; the rest keep their preset value.
    result.live_out.assign(out.begin(), out.begin() + count);
    return result;
}

inline void run_render(sycl::queue& q, std::vector<naive::Particle>& particles, const std::vector<uint32_t>& list,
                       Level& level, const naive::RenderConstants& c) {
    // Render reads strengths from the parameters and the angle tangents and level strength from
    // the run state. Every other field keeps its default.
    ParallelErosionParameters params{};
    params.erosion_strength = c.erosion_strength;
    params.steep_factor = c.steep_factor;
    params.low_slope_deposit = c.low_slope_deposit;
    params.band_deposit = c.band_deposit;
    params.carry_blend = c.carry_blend;
    parallel_erosion::RunState state;
    state.tan_steep = c.tan_steep;
    state.tan_low_slope = c.tan_low_slope;
    state.tan_band = c.tan_band;
    state.level_strength = c.level_strength;
    std::vector<uint32_t> in = list;
    in.push_back(0);
    // These buffers are not scoped, so they write particles and grids back when the function
    // returns. Callers see the results only after the call.
    sycl::buffer<naive::Particle, 1> p{particles.data(), sycl::range<1>(particles.size())};
    sycl::buffer<uint32_t, 1> li{in.data(), sycl::range<1>(in.size())};
    auto h = over(level.heights);
    auto f = over(level.flow_map);
    auto v = over(level.visits);
    auto pe = over(level.pending);
    auto w = over(level.weights);
    auto s = over(level.sums);
    auto e = over(level.erosion);
    auto d = over(level.deposition);
    parallel_erosion::stages::render_flow(q, p, li, sycl::range<1>(list.size()), h, f, v, pe, w, s, e, d, c.cell_scale,
                                          c.slope_scale, params, state);
}

inline naive::RenderConstants typical_constants() {
    naive::RenderConstants c{};
    // cell_scale 0.5 and slope_scale 2 keep slope_scale = 1 / cell_scale, as run() derives it.
    c.cell_scale = 0.5f;
    c.slope_scale = 2.0f;
    c.erosion_strength = 0.3f;
    c.steep_factor = 0.8f;
    c.low_slope_deposit = 0.4f;
    c.band_deposit = 0.6f;
    c.carry_blend = 0.3f;
    c.tan_steep = 1.2f;
    c.tan_low_slope = 0.15f;
    c.tan_band = 0.4f;
    c.level_strength = 0.25f;
    return c;
}

// Compares every byte of the record, padding included, so even fields a stage leaves untouched
// must match.
inline bool same_bytes(const naive::Particle& a, const naive::Particle& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace stage_fixture
