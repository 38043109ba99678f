// Hydrological correction and river generation in cells per second on 1 and 8 threads, with
// their peak memory beside the figure they report, beside a plain single-threaded
// priority-flood fill of the same grid (the classic way to make a grid drain). The flood cases
// show what the idle thread team costs while a single-threaded flood runs.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/hydrology.h>

#include "hydrology/hydrology.h"
#include "interop/native_bridge.h"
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

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Wakes the whole thread team, as the passes before every flood do.
void parallel_pass(std::vector<float>& grid) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < int64_t(grid.size()); ++i) grid[size_t(i)] = grid[size_t(i)] * 0.5f + 0.25f;
}

// A single-threaded stretch right after a parallel pass on 8 threads: the library's flood
// (which releases the idle team first) against the plain fill (which does not). worker_cpu_ms
// is the CPU time the process spent outside the calling thread meanwhile, against flood_ms of
// wall time: idle workers spinning beside the flood show up there.
void BM_SingleThreadedStretchAfterParallelPass(benchmark::State& state) {
    const bool library_flood = state.range(1) != 0;
    const int32_t n = int32_t(state.range(0));
    omp_set_num_threads(8);
    const auto input = terrain(n);
    std::vector<float> grid, warm(size_t(n) * size_t(n), 1.0f);
    double worker_cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        grid = input;
        hydrology::Hydrology context(velun::do_nothing_bridge);
        hydrology::Level& root = context.build_root(n, grid.data());
        hydrology::Hydrology::seed_border(root);
        parallel_pass(warm);
        state.ResumeTiming();
        const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), thread0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const double wall0 = omp_get_wtime();
        if (library_flood)
            context.flood(root, false);
        else
            priority_flood::fill(grid, n);
        const double process1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), thread1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        wall += omp_get_wtime() - wall0;
        worker_cpu += (process1 - process0) - (thread1 - thread0);
        benchmark::DoNotOptimize(grid.data());
    }
    const double runs = double(state.iterations());
    state.counters["worker_cpu_ms"] = 1e3 * worker_cpu / runs;
    state.counters["flood_ms"] = 1e3 * wall / runs;
    state.SetLabel(library_flood ? "library flood" : "plain fill");
}

// The correction on one thread and the plain fill of the same grid, alternated in every
// iteration and timed by the calling thread's CPU clock, so load from elsewhere on the
// machine hits both alike: correction_over_fill is the ratio of their CPU times.
void BM_CorrectionOverPlainFill(benchmark::State& state) {
    const int32_t n = int32_t(state.range(0));
    omp_set_num_threads(1);
    const auto input = terrain(n);
    std::vector<float> grid;
    HydrologyCorrectionParameters p{n, 0, 0.0f};
    double correction = 0.0, fill = 0.0;
    for (auto _ : state) {
        grid = input;
        double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        if (HydrologicalCorrection(&p, grid.data(), velun::do_nothing_bridge) != 0) state.SkipWithError("failed");
        correction += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        grid = input;
        t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        priority_flood::fill(grid, n);
        fill += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        benchmark::DoNotOptimize(grid.data());
    }
    state.counters["correction_ms"] = 1e3 * correction / double(state.iterations());
    state.counters["fill_ms"] = 1e3 * fill / double(state.iterations());
    state.counters["correction_over_fill"] = correction / fill;
}

// What releasing the idle team costs the next parallel pass: the first pass after a release
// starts its workers again.
void BM_ParallelPassAfterRelease(benchmark::State& state) {
    const bool release = state.range(0) != 0;
    omp_set_num_threads(8);
    std::vector<float> grid(size_t(256) * 256, 1.0f);
    parallel_pass(grid);
    for (auto _ : state) {
        if (release) omp_pause_resource_all(omp_pause_soft);
        const double wall0 = omp_get_wtime();
        parallel_pass(grid);
        state.SetIterationTime(omp_get_wtime() - wall0);
        benchmark::DoNotOptimize(grid.data());
    }
    state.SetLabel(release ? "after a release" : "warm team");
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
BENCHMARK(BM_SingleThreadedStretchAfterParallelPass)
    ->ArgNames({"size", "library"})
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CorrectionOverPlainFill)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelPassAfterRelease)
    ->ArgName("release")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();
BENCHMARK_MAIN();
