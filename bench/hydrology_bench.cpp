// Hydrological correction and river generation in cells per second, beside a plain
// single-threaded priority-flood fill of the same grid (the classic way to make a grid drain).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/hydrology.h>

namespace {

std::vector<float> terrain(int32_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> g(size_t(n) * size_t(n));
    const float a = 6.2831853f / float(n);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            g[size_t(x) + size_t(y) * size_t(n)] = 0.5f + 0.15f * std::sin(7.0f * a * float(x)) * std::cos(5.0f * a * float(y)) +
                                                   0.1f * std::sin(13.0f * a * float(x + y)) + 0.03f * d(rng);
    return g;
}

// Raises every cell to its spill level, 8-connected, from the border inwards.
void priority_flood_fill(std::vector<float>& h, int32_t n) {
    using Item = std::pair<float, int64_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
    std::vector<char> seen(h.size(), 0);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            if (x == 0 || y == 0 || x == n - 1 || y == n - 1) {
                const int64_t i = x + int64_t(y) * n;
                seen[size_t(i)] = 1;
                open.push({h[size_t(i)], i});
            }
    while (!open.empty()) {
        const auto [level, i] = open.top();
        open.pop();
        const int32_t x = int32_t(i % n), y = int32_t(i / n);
        for (int32_t j = y - 1; j <= y + 1; ++j)
            for (int32_t l = x - 1; l <= x + 1; ++l) {
                if (l < 0 || j < 0 || l >= n || j >= n) continue;
                const int64_t k = l + int64_t(j) * n;
                if (seen[size_t(k)]) continue;
                seen[size_t(k)] = 1;
                if (h[size_t(k)] < level) h[size_t(k)] = level;
                open.push({h[size_t(k)], k});
            }
    }
}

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
        priority_flood_fill(grid, n);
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
