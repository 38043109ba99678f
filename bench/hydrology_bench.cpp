// Hydrological correction and river generation in cells per second, beside a plain
// single-threaded priority-flood fill of the same grid (the classic way to make a grid drain).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/hydrology.h>

#include "support/grids.h"
#include "support/priority_flood.h"

namespace {

std::vector<float> terrain(int32_t n) { return test_grids::waves(n, 7, 7.0f, 5.0f, 13.0f); }

void set_cells(benchmark::State& state, int32_t n) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n) * int64_t(n));
    state.counters["cells/s"] =
        benchmark::Counter(double(state.iterations()) * double(n) * double(n), benchmark::Counter::kIsRate);
}

void BM_HydrologicalCorrection(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    const auto input = terrain(n);
    std::vector<float> grid;
    HydrologyCorrectionParameters p{n, 0, 0.0f};
    for (auto _ : state) {
        state.PauseTiming();
        grid = input;
        state.ResumeTiming();
        if (HydrologicalCorrection(&p, grid.data(), velun::do_nothing_bridge) != 0) state.SkipWithError("failed");
        benchmark::DoNotOptimize(grid.data());
    }
    set_cells(state, n);
}

void BM_Rivers(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    const auto input = terrain(n);
    std::vector<float> grid, out[6];
    for (auto& o : out) o.resize(input.size());
    HydrologyRiversParameters p{n, n, 42, 0.2f, 0.2f, 200, 0.5f, 0.3f, 1, {0, 0, 0}, 0};
    for (auto _ : state) {
        state.PauseTiming();
        grid = input;
        state.ResumeTiming();
        if (Rivers(&p, grid.data(), nullptr, out[0].data(), out[1].data(), out[2].data(), out[3].data(),
                   out[4].data(), out[5].data(), velun::do_nothing_bridge) != 0)
            state.SkipWithError("failed");
        benchmark::DoNotOptimize(grid.data());
    }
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

BENCHMARK(BM_HydrologicalCorrection)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HydrologicalCorrection)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rivers)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rivers)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPriorityFloodFill)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPriorityFloodFill)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
