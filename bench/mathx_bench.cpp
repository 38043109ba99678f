// Grid expressions on 2048 x 2048 in nanoseconds per cell and worker, beside a hand-written
// loop of the same f32 arithmetic (an interpreter is expected to cost a few times the loop),
// with the speed-up over one worker and the process's peak memory (the exports report none).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "mathx/mathx.h"

namespace {

constexpr int32_t side = 2048;
// Uses x, y, a and b; plain_loop mirrors it with x and y mapped from column and row to [-1, 1).
constexpr const char* formula = "sin(x*7)*cos(y*5) + a*b";

const std::vector<float>& input(int which) {
    // Built once on the first call and shared by every case: two side x side grids from seed 11,
    // uniform in [-1, 1]. Grid 0 feeds a and grid 1 feeds b.
    static const std::vector<std::vector<float>> grids = [] {
        std::vector<std::vector<float>> g(2);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (auto& v : g) {
            v.resize(size_t(side) * side);
            for (float& f : v) f = dist(rng);
        }
        return g;
    }();
    return grids[size_t(which)];
}

void plain_loop(float* out, const float* a, const float* b) {
    for (int32_t r = 0; r < side; ++r) {
        // Maps r = 0 to -1, 1024 to 0 and 2047 to about 0.999.
        const float y = 2.0f * (float(r) / float(side)) - 1.0f;
        for (int32_t c = 0; c < side; ++c) {
            const float x = 2.0f * (float(c) / float(side)) - 1.0f;
            const size_t i = size_t(c) + size_t(r) * side;
            out[i] = std::sin(x * 7.0f) * std::cos(y * 5.0f) + a[i] * b[i];
        }
    }
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB.
    return double(usage.ru_maxrss) / 1024.0;
}

// Set by BM_PlainLoop, which is registered first. While it is still zero, x_plain_loop is left
// out.
double loop_ns_per_cell = 0.0;
std::map<int64_t, double> seconds_by_workers;

void BM_PlainLoop(benchmark::State& state) {
    std::vector<float> out(size_t(side) * side);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        plain_loop(out.data(), input(0).data(), input(1).data());
        benchmark::DoNotOptimize(out.data());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    loop_ns_per_cell = s * 1e9 / (double(state.iterations()) * side * side);
    state.counters["ns/cell"] = loop_ns_per_cell;
}

void BM_MathXCompute(benchmark::State& state) {
    const unsigned workers = unsigned(state.range(0));
    std::vector<float> out(size_t(side) * side);
    MathXGridInfo info{side, side, 0, {0, 0, 0}};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto error = mathx::compute(formula, "", out.data(), input(0).data(), input(1).data(), nullptr, info, workers);
        if (error) state.SkipWithError(error->c_str());
        benchmark::DoNotOptimize(out.data());
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     double(state.iterations());
    seconds_by_workers[workers] = s;
    // Wall time per cell times the workers. For example, 40 ms on 4 workers gives 0.04 * 1e9 * 4 /
    // 4194304, about 38.1 ns.
    const double ns_cell_worker = s * 1e9 * workers / (double(side) * side);
    state.counters["ns/cell/worker"] = ns_cell_worker;
    if (loop_ns_per_cell > 0) state.counters["x_plain_loop"] = ns_cell_worker / loop_ns_per_cell;
    // Present only once the one-worker case has run; Arg(1) is registered first.
    if (seconds_by_workers.count(1)) state.counters["speedup_vs_1"] = seconds_by_workers[1] / s;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    // Zero because the exports report no memory to the host.
    state.counters["reported_MiB"] = 0.0;
}

}  // namespace

BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MathXCompute)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
