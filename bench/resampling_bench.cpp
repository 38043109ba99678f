// Magic-kernel halving of a 4096 x 4096 grid: the parallel library routine beside a plain
// single-threaded loop doing the same arithmetic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "interop/resampling.h"

namespace {

constexpr int size = 4096;

// Built once on first call with the fixed seed 7, so both benchmarks read the same uniform [0, 1)
// grid and its generation stays outside the timed loops.
const std::vector<float>& terrain() {
    static const std::vector<float> grid = [] {
        std::vector<float> g(size_t(size) * size);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (auto& v : g) v = u(rng);
        return g;
    }();
    return grid;
}

// Each output cell weighs the 4 x 4 window from row 2y-1 and column 2x-1 by the outer product of
// {1, 3, 3, 1}; those weights sum to 64, hence the 0.015625 scale. Clamping repeats edge cells:
// for y = 0 the rows -1..2 read as 0, 0, 1, 2.
void plain_halving(const float* src, int W, int H, float* dst) {
    const float a[4] = {1, 3, 3, 1};
    for (int y = 0; y < H / 2; ++y) {
        for (int x = 0; x < W / 2; ++x) {
            float sum = 0.0f;
            for (int j = 0; j < 4; ++j) {
                const int r = std::min(std::max(2 * y - 1 + j, 0), H - 1);
                for (int i = 0; i < 4; ++i) {
                    const int c = std::min(std::max(2 * x - 1 + i, 0), W - 1);
                    sum += src[c + size_t(r) * W] * (a[i] * a[j]);
                }
            }
            dst[x + size_t(y) * (W / 2)] = sum * 0.015625f;
        }
    }
}

void BM_DownsampleMapMagic(benchmark::State& state) {
    Map<float> source(Resolution{size, size}, const_cast<float*>(terrain().data()));
    for (auto _ : state) {
        auto half = resampling::downsample_map_magic(&source);
        benchmark::DoNotOptimize(half->data);
    }
    // Each iteration yields size * size / 4 = 4194304 output cells; this rate counter multiplies
    // that by the iterations and divides by elapsed time.
    state.counters["cells/s"] =
        benchmark::Counter(double(size) * size / 4, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DownsampleMapMagic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainLoopSingleThread(benchmark::State& state) {
    // Allocated before the loop, so only the halving itself is timed here.
    std::vector<float> half(size_t(size / 2) * (size / 2));
    for (auto _ : state) {
        plain_halving(terrain().data(), size, size, half.data());
        benchmark::DoNotOptimize(half.data());
    }
    state.counters["cells/s"] =
        benchmark::Counter(double(size) * size / 4, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainLoopSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
