// Hydrological correction and river generation in cells per second on 1 and 8 threads, with
// their peak memory beside the figure they report, beside a plain single-threaded
// priority-flood fill of the same grid (the classic way to make a grid drain).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/hydrology.h>

#include "peak_memory.h"
#include "support/grids.h"
#include "support/priority_flood.h"

namespace {

std::vector<float> terrain(int32_t n) { return test_grids::waves(n, 7, 7.0f, 5.0f, 13.0f); }

void set_cells(benchmark::State& state, int32_t n) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n) * int64_t(n));
    state.counters["cells/s"] =
        benchmark::Counter(double(state.iterations()) * double(n) * double(n), benchmark::Counter::kIsRate);
}

// The passes' thread team; the second argument of the exports' cases.
void set_threads(benchmark::State& state) {
    omp_set_num_threads(int(state.range(1)));
    state.counters["threads"] = double(state.range(1));
}

void BM_HydrologicalCorrection(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    set_threads(state);
    const auto input = terrain(n);
    std::vector<float> grid = input;
    HydrologyCorrectionParameters p{n, 0, 0.0f};
    const InteropBridge bridge = bench_memory::counting_bridge();
    const bench_memory::figures memory;
    for (auto _ : state) {
        state.PauseTiming();
        grid = input;
        state.ResumeTiming();
        if (HydrologicalCorrection(&p, grid.data(), bridge) != 0) state.SkipWithError("failed");
        benchmark::DoNotOptimize(grid.data());
    }
    memory.report(state);
    set_cells(state, n);
}

void BM_Rivers(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    set_threads(state);
    const auto input = terrain(n);
    std::vector<float> grid = input, out[6];
    for (auto& o : out) o.resize(input.size());
    HydrologyRiversParameters p{n, n, 42, 0.2f, 0.2f, 200, 0.5f, 0.3f, 1, {0, 0, 0}, 0};
    const InteropBridge bridge = bench_memory::counting_bridge();
    const bench_memory::figures memory;
    for (auto _ : state) {
        state.PauseTiming();
        grid = input;
        state.ResumeTiming();
        if (Rivers(&p, grid.data(), nullptr, out[0].data(), out[1].data(), out[2].data(), out[3].data(),
                   out[4].data(), out[5].data(), bridge) != 0)
            state.SkipWithError("failed");
        benchmark::DoNotOptimize(grid.data());
    }
    memory.report(state);
    set_cells(state, n);
}

void BM_PlainPriorityFloodFill(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    const auto input = terrain(n);
    std::vector<float> grid;
    for (auto _ : state) {
        state.PauseTiming();
        grid = input;
        state.ResumeTiming();
        priority_flood::fill(grid, n);
        benchmark::DoNotOptimize(grid.data());
    }
    set_cells(state, n);
}

}  // namespace

// Peak memory beside the figure reported to the host, beyond the host's grids (made before the
// meter starts); 1 and 8 threads for the scaling.
void export_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"size", "threads"})->Args({1024, 8})->Args({2048, 1})->Args({2048, 8});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_HydrologicalCorrection)->Apply(export_cases);
BENCHMARK(BM_HydrologicalCorrection)->ArgNames({"size", "threads"})->Args({4096, 8})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rivers)->Apply(export_cases);
BENCHMARK(BM_Rivers)->ArgNames({"size", "threads"})->Args({4096, 8})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPriorityFloodFill)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPriorityFloodFill)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
