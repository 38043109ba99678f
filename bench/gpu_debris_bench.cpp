// Debris on a hilly 1024 x 1024 terrain, 16384 particles of 1 to 4 cells: the whole export on
// the "cpu" queue with 1 and 8 host-runtime threads beside the sequential twin of the tests.
// Rates are slide steps and stamped texels per second (counted once by the twin, the same work
// for both); each export row also reports its ratio to the twin and its scaling against the
// 1-thread row, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/velun_gpu.h>

#include "gpu_debris/naive_debris.h"
#include "gpu_runtime.h"

namespace {

// The same side feeds the record, the ground and the twin's grids, so the export and the twin work
// on one terrain.
constexpr uint32_t side = 1024;

debris::Parameters record() {
    debris::Parameters p = naive_debris::parameters(side, 16384);
    p.min_size = 1.0f;
    p.max_size = 4.0f;
    return p;
}

// Built once per process; every run copies it, so each starts from the same heights.
const std::vector<float>& ground() {
    static const std::vector<float> g = naive_debris::hilly(side, 40.0f);
    return g;
}

struct TwinFigures {
    naive_debris::Work work;
    double seconds = 0.0;
};

// Runs and times the twin once, on the first call, and keeps its work counts; both benchmarks'
// rates and the export's x_twin ratio come from this one run.
const TwinFigures& twin() {
    static const TwinFigures figures = [] {
        naive_debris::Grids g{side, ground(), std::vector<float>(ground().size()), std::vector<float>(ground().size()),
                              std::vector<float>(ground().size())};
        const auto start = std::chrono::steady_clock::now();
        TwinFigures f;
        f.work = naive_debris::run(g, record());
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return f;
    }();
    return figures;
}

// Left by the 1-thread row; Arg(1) is registered before Arg(8), so the 8-thread row can report
// x_1_thread. If the 1-thread row is filtered out, this stays 0 and that counter is left out.
double one_thread_seconds = 0.0;

void BM_DebrisSimulation(benchmark::State& state) {
    const size_t threads = size_t(state.range(0));
    // When the thread count cannot be set, the row returns before creating a queue.
    if (!bench_runtime::set_thread_count(state, threads)) return;
    const InteropBridge bridge = velun::do_nothing_bridge;
    VelunSyclQueue* queue = CreateSyclQueue("cpu", &bridge);
    const debris::Parameters p = record();
    std::vector<float> heights, pieces(ground().size()), mask(ground().size()), trail(ground().size());
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        heights = ground();
        state.ResumeTiming();
        // Timed here around the export call alone, so the paused copy of the ground stays out of
        // per_run.
        const auto start = std::chrono::steady_clock::now();
        if (DebrisSimulation(queue, heights.data(), pieces.data(), mask.data(), trail.data(), &p, &bridge) != 0)
            state.SkipWithError("DebrisSimulation failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(heights.data());
    }
    DestroySyclQueue(queue);
    bench_runtime::use_default_thread_count();
    // For example, 2 iterations totalling 0.5 s give 0.25 s per run; a twin of 5 s then gives
    // x_twin 20.
    const double per_run = seconds / double(state.iterations());
    if (threads == 1) one_thread_seconds = per_run;
    const TwinFigures& t = twin();
    // An iteration-invariant rate multiplies the twin's count by the iterations and divides by the
    // measured time, crediting the export with the twin's work.
    state.counters["slide_steps/s"] =
        benchmark::Counter(double(t.work.slide_steps), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["texels/s"] = benchmark::Counter(double(t.work.texels), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = double(threads);
    state.counters["x_twin"] = t.seconds / per_run;
    if (one_thread_seconds > 0.0) state.counters["x_1_thread"] = one_thread_seconds / per_run;
}
BENCHMARK(BM_DebrisSimulation)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fresh grids each iteration; twin() below adds one more, untimed, run on its first call.
void BM_NaiveTwin(benchmark::State& state) {
    for (auto _ : state) {
        naive_debris::Grids g{side, ground(), std::vector<float>(ground().size()),
                              std::vector<float>(ground().size()), std::vector<float>(ground().size())};
        benchmark::DoNotOptimize(naive_debris::run(g, record()).texels);
    }
    state.counters["slide_steps/s"] =
        benchmark::Counter(double(twin().work.slide_steps), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["texels/s"] =
        benchmark::Counter(double(twin().work.texels), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = 1;
}
BENCHMARK(BM_NaiveTwin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
