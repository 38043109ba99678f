// Thermal weathering in cell-rounds per second (cells times rounds, summed over the pyramid):
// the whole export on the "cpu" queue on 1 and 8 threads, with its peak memory beside the
// figure it reports, beside one plain single-threaded round of the twin. Each export row also
// reports its ratio to that round's rate ("x_twin") and the 8-thread rows their scaling
// against the 1-thread row of the same size ("x_1_thread").
#include <benchmark/benchmark.h>

#include <chrono>
#include <utility>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/velun_gpu.h>

#include "gpu_runtime.h"
#include "gpu_setup.h"

#include "gpu_thermal/naive_thermal.h"
#include "peak_memory.h"
#include "thermal/schedule.h"

namespace {

// Made once per size and shared by the export rows, the twin timing and the plain-round rows.
const naive::Field& terrain(int size) {
    return bench_setup::per_size(size, [](int n) { return naive::terrain(n, n, 3u, 0.05f * float(n)); });
}

// Value-initialised first, so every field not set here is zero.
ThermalParameters record(int size) {
    ThermalParameters p{};
    p.width = p.height = size;
    p.duration = 0.01f;
    p.weathering_rate = 2.0f;
    p.weathering_focus = 0.5f;
    p.talus_angle = 35.0f;
    p.feature_size = 64.0f;
    p.extent = float(size);
    p.height_scale = 1.0f;
    p.removal = 0.1f;
    return p;
}

// Sums the schedule's work from the full grid down, halving the rows and columns each step. For
// 1024 with coarser_levels 2 this is work(2, 1048576) + work(1, 262144) + work(0, 65536).
double cell_rounds(const ThermalParameters& p) {
    const thermal::Schedule s = thermal::make_schedule(p);
    double total = 0.0;
    std::int64_t rows = p.height, columns = p.width;
    for (int k = s.coarser_levels; k >= 0; --k) {
        total += double(s.work(k, std::uint64_t(rows * columns)));
        rows >>= 1;
        columns >>= 1;
    }
    return total;
}

// One plain round of the twin (weathering, outflow, gather), timed once per size.
void plain_twin_round(int size, naive::Field& heights, naive::Field& loose, naive::Field& weathering,
                      naive::Field& slope) {
    const ThermalParameters p = record(size);
    const naive::Derived d = naive::derive(p, size);
    // The weathering step fills slope, which transport then reads.
    naive::weathering_kernel(heights, loose, weathering, nullptr, d, p.weathering_rate, false, &slope, nullptr,
                             nullptr);
    naive::Transport t =
        naive::transport(heights, loose, &slope, d.talus_threshold, nullptr, nullptr, nullptr, p.removal, false, false);
    // Moved back into the caller's fields, so repeated calls carry on from the previous round's
    // state.
    heights = std::move(t.heights);
    loose = std::move(t.loose);
}

double twin_rate(int size) {
    // Timed only on the first call per size and then cached. The rate is cells per second of one
    // round, which is the unit x_twin divides by.
    return bench_setup::per_size(size, [](int n) {
        naive::Field heights = terrain(n), loose(n, n), weathering(n, n), slope(n, n);
        const auto start = std::chrono::steady_clock::now();
        plain_twin_round(n, heights, loose, weathering, slope);
        benchmark::DoNotOptimize(heights.v.data());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return double(n) * double(n) / took.count();
    });
}

void BM_ThermalSimulation(benchmark::State& state) {
    const int size = int(state.range(0));
    const size_t threads = size_t(state.range(1));
    bench_runtime::set_thread_count(state, threads);
    const ThermalParameters p = record(size);
    const InteropBridge bridge = bench_memory::counting_bridge();
    VelunSyclQueue* queue = CreateSyclQueue("cpu", &bridge);
    // Copies, so the shared terrain is never changed.
    std::vector<float> heights = terrain(size).v, loose(size_t(size) * size), weathering(size_t(size) * size);
    const bench_memory::figures memory;
    double seconds = 0.0;
    for (auto _ : state) {
        // Restores the starting heights outside the timing. Loose and weathering are not reset, so
        // they carry over between iterations.
        state.PauseTiming();
        heights = terrain(size).v;
        state.ResumeTiming();
        // This timer excludes the paused copy and feeds the rate used by x_twin and scaling.
        const auto start = std::chrono::steady_clock::now();
        const int result = ThermalSimulation(queue, heights.data(), loose.data(), weathering.data(), nullptr, nullptr,
                                             &p, &bridge);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result != 0) state.SkipWithError("ThermalSimulation failed");
        benchmark::DoNotOptimize(heights.data());
    }
    memory.report(state);
    DestroySyclQueue(queue);
    bench_runtime::use_default_thread_count();
    state.counters["cell-rounds/s"] = benchmark::Counter(cell_rounds(p), benchmark::Counter::kIsIterationInvariantRate);
    // With 5e6 cell-rounds, 3 iterations and 0.6 s measured, the rate is 2.5e7 per second.
    const double rate = cell_rounds(p) * double(state.iterations()) / seconds;
    state.counters["x_twin"] = rate / twin_rate(size);
    // ArgsProduct varies threads fastest, so each size's 1-thread row stores its rate before that
    // size's 8-thread row reads it.
    bench_setup::report_scaling(state, size, threads, rate);
}
BENCHMARK(BM_ThermalSimulation)
    ->ArgsProduct({{1024, 2048}, {1, 8}})
    ->ArgNames({"size", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One plain round (weathering, outflow, gather) of the single-threaded twin.
void BM_PlainRoundSingleThread(benchmark::State& state) {
    const int size = int(state.range(0));
    // Carried across iterations, so each timed round starts from the previous round's result.
    naive::Field heights = terrain(size), loose(size, size), weathering(size, size), slope(size, size);
    for (auto _ : state) {
        plain_twin_round(size, heights, loose, weathering, slope);
        benchmark::DoNotOptimize(heights.v.data());
    }
    state.counters["cell-rounds/s"] =
        benchmark::Counter(double(size) * size, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainRoundSingleThread)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
