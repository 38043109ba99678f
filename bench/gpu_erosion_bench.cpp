// GPU particle erosion on the host runtime: the whole export on 1024 x 1024 and 2048 x 2048
// terrains (total time), and the particle rounds of one level in particle steps per second,
// beside the plain single-threaded twin of the tests doing the same rounds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "gpu_runtime.h"
#include <sycl/sycl.hpp>

#include <velun/erosion.h>

#include "common/random_directions.h"
#include "device/queues.h"
#include "erosion/schedule.h"
#include "erosion/stages.h"
#include "gpu_erosion/naive_erosion.h"
#include "peak_memory.h"
#include "support/erosion_parameters.h"

namespace {

// The heights are a sum of three wave terms with amplitudes 40, 12 and 5, plus a ramp of 0.02 per
// column (about 20.5 at column 1023). `f` scales with 1/size, so the pattern keeps the same shape
// at every size. Values are stored row-major at y * size + x.
std::vector<float> terrain(int size) {
    std::vector<float> h(size_t(size) * size_t(size));
    const float f = 6.2831855f / float(size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            h[size_t(y) * size_t(size) + size_t(x)] =
                40.0f * std::sin(3.0f * f * float(x)) * std::cos(2.0f * f * float(y)) +
                12.0f * std::sin(11.0f * f * float(x + y)) + 5.0f * std::cos(23.0f * f * float(x - 2 * y)) +
                0.02f * float(x);
    return h;
}

ParallelErosionParameters parameters(int size) {
    // The extent grows with the grid: size 1024 gives an extent of 4096 and passes 819.2 as the
    // next argument.
    const float extent = 4.0f * float(size);
    return erosion_parameters::filled(size, size, extent, 0.2f * extent, 2.0f, 3, erosion_parameters::shallow);
}

// Both the device and naive round benchmarks run this many rounds per iteration, so their
// particle-step rates cover the same particles.
constexpr int rounds_per_iteration = 3;

naive::RenderConstants render_constants(const ParallelErosionParameters& p, int size) {
    naive::RenderConstants c{};
    // Because `extent` is 4 * size, `cell_scale` works out to 4 / `height_scale` at every size,
    // and `slope_scale` is its reciprocal.
    c.cell_scale = p.extent / (float(size) * p.height_scale);
    c.slope_scale = 1.0f / c.cell_scale;
    c.erosion_strength = p.erosion_strength;
    c.steep_factor = p.steep_factor;
    c.low_slope_deposit = p.low_slope_deposit;
    c.band_deposit = p.band_deposit;
    c.carry_blend = p.carry_blend;
    // The three tangents are computed once on the host. They are copied into the device run state,
    // so the device and naive rounds use identical thresholds.
    c.tan_steep = std::tan(0.017453294f * p.steep_angle);
    c.tan_low_slope = std::tan(0.017453294f * p.low_slope_angle);
    c.tan_band = std::tan(0.017453294f * p.band_angle);
    c.level_strength = p.erosion_strength;
    return c;
}

void set_threads(benchmark::State& state) {
    // `range(1)` is the thread argument from the registrations at the end of the file.
    bench_runtime::set_thread_count(state, size_t(state.range(1)));
    // The counter records the count the runtime reports after the call, not the raw argument.
    state.counters["threads"] = double(bench_runtime::thread_count());
}

// The whole export, coarse to fine, on the host device.
void BM_ErosionExport(benchmark::State& state) {
    const int size = int(state.range(0));
    set_threads(state);
    auto queue = velun::make_cpu_queue();
    const std::vector<float> input = terrain(size);
    const ParallelErosionParameters p = parameters(size);
    const InteropBridge bridge = bench_memory::counting_bridge();
    std::vector<float> heights = input, flow(input.size()), deposition(input.size()), erosion(input.size());
    const bench_memory::figures memory;
    for (auto _ : state) {
        // The heights are restored inside the timed loop, so every run erodes the same input and
        // the copy is part of the measured time.
        heights = input;
        // Two outputs are passed as `nullptr`; only the heights, flow, deposition and erosion
        // grids receive results.
        const int result = ParallelErosionSimulation(queue.get(), heights.data(), nullptr, flow.data(),
                                                     deposition.data(), nullptr, erosion.data(), &p, &bridge);
        if (result != 0) state.SkipWithError("export failed");
        benchmark::DoNotOptimize(heights.data());
    }
    // The memory figures are reported once, after all iterations have run.
    memory.report(state);
    state.counters["cells"] = double(input.size());
    // Inverting the iteration rate turns it into seconds per run. For example, 10 iterations in 20
    // seconds gives a rate of 0.5, reported as 2 seconds per run.
    state.counters["seconds_per_run"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Rounds of particles on one full-size level through the device stages; every trace point
// adds 1 to the flow map, so its sum is the number of particle steps.
void BM_ErosionRounds(benchmark::State& state) {
    const int size = int(state.range(0));
    set_threads(state);
    // Because the queue is in order, spawn, flow and render run in the order they are submitted.
    sycl::queue queue{sycl::cpu_selector_v, sycl::property::queue::in_order{}};
    const std::vector<float> input = terrain(size);
    const ParallelErosionParameters p = parameters(size);
    const naive::RenderConstants c = render_constants(p, size);
    parallel_erosion::RunState run;
    run.tan_steep = c.tan_steep;
    run.tan_low_slope = c.tan_low_slope;
    run.tan_band = c.tan_band;
    run.level_strength = c.level_strength;
    const sycl::range<2> range{size_t(size), size_t(size)};
    const uint32_t n = parallel_erosion::batch_size(size_t(size), size_t(size));
    std::vector<sycl::vec<float, 2>> dirs;
    // The 32 directions are converted to SYCL float pairs. The count must match the 32-element
    // buffer made for them inside the loop.
    for (auto d : erosion_common::create_random_directions(32, p.seed)) dirs.emplace_back(d.x, d.y);
    double steps = 0.0;
    for (auto _ : state) {
        // `heights` and `flow` are fresh each iteration, so the sum at the end counts only this
        // iteration's trace points.
        std::vector<float> heights = input, flow(input.size());
        {
            sycl::buffer<float, 2> h{heights.data(), range}, f{flow.data(), range};
            sycl::buffer<float, 2> visits{range}, erosion{range}, deposition{range}, shape_delta{range};
            sycl::buffer<int64_t, 2> sums{range};
            sycl::buffer<int, 2> pending{range}, weights{range};
            parallel_erosion::stages::zero_work_grids(queue, f, erosion, deposition, visits, shape_delta, sums,
                                                      pending, weights);
            sycl::buffer<sycl::vec<float, 2>, 1> directions{dirs.data(), sycl::range<1>(32)};
            sycl::buffer<naive::Particle, 1> particles{sycl::range<1>(n)};
            sycl::buffer<uint32_t, 1> a{sycl::range<1>(n)}, b{sycl::range<1>(n)}, count{sycl::range<1>(1)};
            for (int r = 0; r < rounds_per_iteration; ++r) {
                // Spawn writes its index list into `*in`, so each round starts again with `a` as
                // the input list, whatever the previous round's swaps left.
                sycl::buffer<uint32_t, 1>* in = &a;
                sycl::buffer<uint32_t, 1>* out = &b;
                // The offset r * n gives each round its own particle ids. With n particles, round
                // 2 spawns ids 2n to 3n − 1, the same ids the naive loop spawns.
                parallel_erosion::stages::spawn(queue, particles, *in, n, uint32_t(r) * n, size, size, p.seed);
                uint32_t live = n;
                { sycl::host_accessor hc{count}; hc[0] = 0; }
                while (live != 0) {
                    // The flow step advances the live particles listed in `*in`, writes the ones
                    // still moving into `*out` and counts them in `count`.
                    parallel_erosion::stages::flow(queue, particles, *in, *out, count, sycl::range<1>(live), h, f,
                                                   visits, pending, directions);
                    parallel_erosion::stages::render_flow(queue, particles, *in, sycl::range<1>(live), h, f, visits,
                                                          pending, weights, sums, erosion, deposition, c.cell_scale,
                                                          c.slope_scale, p, run);
                    std::swap(in, out);
                    // The host accessor blocks until the submitted kernels finish. The count is
                    // read and reset under the same accessor, so the next step starts from zero.
                    // The loop ends when no particle survives.
                    sycl::host_accessor hc{count};
                    live = hc[0];
                    hc[0] = 0;
                }
            }
        }
        steps += std::accumulate(flow.begin(), flow.end(), 0.0);
    }
    // `kIsRate` divides the summed steps by the total time.
    state.counters["particle_steps_per_second"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["particles_per_round"] = double(n);
}

// The same rounds with the plain single-threaded twins of the tests.
void BM_NaiveRounds(benchmark::State& state) {
    const int size = int(state.range(0));
    const ParallelErosionParameters p = parameters(size);
    const naive::RenderConstants c = render_constants(p, size);
    naive::Grid<float> input(size, size);
    input.v = terrain(size);
    const uint32_t n = parallel_erosion::batch_size(size_t(size), size_t(size));
    std::vector<std::pair<float, float>> dirs;
    for (auto d : erosion_common::create_random_directions(32, p.seed)) dirs.emplace_back(d.x, d.y);
    double steps = 0.0;
    for (auto _ : state) {
        // The level and trace grids are rebuilt each iteration, so the flow map sum covers only
        // this iteration.
        naive::LevelGrids level(input);
        naive::TraceGrids trace(size, size);
        std::vector<naive::Particle> particles(n);
        for (int r = 0; r < rounds_per_iteration; ++r) {
            std::vector<uint32_t> list(n);
            for (uint32_t i = 0; i < n; ++i) particles[i] = naive::spawned(uint32_t(r) * n + i, size, size, p.seed);
            std::iota(list.begin(), list.end(), 0u);
            while (!list.empty()) {
                std::vector<uint32_t> next;
                for (uint32_t i : list)
                    if (naive::trace(particles[i], level.heights, trace, dirs)) next.push_back(i);
                naive::render(particles, list, level, c);
                list = std::move(next);
            }
        }
        steps += std::accumulate(trace.flow_map.v.begin(), trace.flow_map.v.end(), 0.0);
        // The eroded heights are kept alive; otherwise the render work would have no observable
        // result.
        benchmark::DoNotOptimize(level.heights.v.data());
    }
    state.counters["particle_steps_per_second"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["threads"] = 1;
}

}  // namespace

// The sizes are crossed with the thread arguments 1 and 0, giving four rows. `set_threads` reports
// the count the runtime actually uses for each row.
BENCHMARK(BM_ErosionExport)->ArgsProduct({{1024, 2048}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ErosionRounds)->ArgsProduct({{1024, 2048}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NaiveRounds)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
