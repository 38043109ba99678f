// The CPU blur on 4096 x 4096 (64 MiB): every kernel build this processor runs beside a copy of the
// same bytes through the same parallel loop, timed in alternation so both see the same machine;
// then the export itself on 1 to 8 threads with its peak memory and reported figure, beside the
// plain single-threaded twin of the tests; then both exports, scratch grid and all, beside a
// memcpy of the grid and, where CMake finds OpenCV, beside cv::blur with a replicated border.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <velun/blur.h>

#include "blur/blur_kernels.h"
#include "blur/fastblur.h"
#include "interop/native_bridge.h"
#include "native_blur/naive_blur.h"
#include "peak_memory.h"
#include "timing.h"
#include "support/grids.h"

#if defined(VELUN_BENCH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int32_t side = 4096;
constexpr int32_t block_rows = 64;
// Each half-pass reads and writes the whole grid once.
constexpr double bytes_per_half_pass = double(side) * side * sizeof(float);

using blur_kernels::kernel_build;

const std::vector<float>& terrain() {
    static const std::vector<float> grid = test_grids::uniform(size_t(side) * side, 17, 0.0f, 1000.0f);
    return grid;
}

// The driver's loop: blocks of 64 rows on tbb::parallel_for, one half-pass.
template <class Block>
void half_pass(int32_t row_count, Block block) {
    tbb::parallel_for(int32_t(0), (row_count + block_rows - 1) / block_rows, [&](int32_t b) {
        const int32_t first = b * block_rows;
        block(first, row_count - first < block_rows ? row_count - first : block_rows);
    });
}

void copy_pass(float* grid, float* scratch) {
    half_pass(side, [&](int32_t first, int32_t rows) {
        std::memcpy(scratch + size_t(first) * side, grid + size_t(first) * side, size_t(rows) * side * sizeof(float));
    });
    half_pass(side, [&](int32_t first, int32_t rows) {
        std::memcpy(grid + size_t(first) * side, scratch + size_t(first) * side, size_t(rows) * side * sizeof(float));
    });
}

void blur_pass(kernel_build build, float radius, float* grid, float* scratch) {
    half_pass(side, [&](int32_t first, int32_t rows) {
        blur_kernels::testing::run(build, grid, scratch, side, side, radius, first, rows);
    });
    half_pass(side, [&](int32_t first, int32_t rows) {
        blur_kernels::testing::run(build, scratch, grid, side, side, radius, first, rows);
    });
}

using bench_timing::seconds;

// One blur pass per iteration, each followed by an untimed copy pass for the ratio.
void BM_BlurBuild(benchmark::State& state) {
    const auto build = kernel_build(state.range(0));
    const float radius = float(state.range(1));
    if (!blur_kernels::testing::runs_here(build)) {
        state.SkipWithError("build not supported by this processor");
        return;
    }
    std::vector<float> grid = terrain(), scratch(grid.size());
    double blur_time = 0, copy_time = 0;
    for (auto _ : state) {
        blur_time += seconds([&] { blur_pass(build, radius, grid.data(), scratch.data()); });
        state.PauseTiming();
        copy_time += seconds([&] { copy_pass(grid.data(), scratch.data()); });
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["lanes"] = blur_kernels::lanes_of(build);
    state.counters["blur_bytes/s"] = 2 * bytes_per_half_pass * n / blur_time;
    state.counters["copy_bytes/s"] = 2 * bytes_per_half_pass * n / copy_time;
    state.counters["blur/copy"] = copy_time / blur_time;  // goal: at least 0.7
}
BENCHMARK(BM_BlurBuild)
    ->ArgNames({"build", "radius"})
    ->ArgsProduct({{int(kernel_build::scalar), int(kernel_build::sse42), int(kernel_build::avx2),
                    int(kernel_build::avx512)},
                   {1, 8, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int64_t reported_figure = 0;
void remember_figure(int64_t bytes) { reported_figure = bytes; }

// The plain twin's cells per second, single-threaded, on a smaller grid (it takes seconds).
double twin_cells_per_second() {
    static const double rate = [] {
        constexpr int32_t n = 1024;
        const auto grid = test_grids::uniform(size_t(n) * n, 3, 0.0f, 1000.0f);
        std::vector<float> out;
        const double t = seconds([&] { out = naive_blur::blur_grid(grid, n, n, 8.0f, 1.0f / 17.0f); });
        benchmark::DoNotOptimize(out.data());
        return double(n) * n / t;
    }();
    return rate;
}

// FastBlur_Process, one pass at radius 8, on a limited number of threads.
void BM_FastBlurExport(benchmark::State& state) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
    InteropBridge bridge = velun::native_bridge.load();
    bridge.memory_allocated = remember_figure;
    velun::native_bridge.store(bridge);
    std::vector<float> grid = terrain();
    const FastBlurParameters p{side, side, 8.0f, 1};
    const double peak = bench_memory::peak_extra_bytes([&] { FastBlur_Process(&p, grid.data()); });
    double time = 0;
    for (auto _ : state) {
        time += seconds([&] {
            if (!FastBlur_Process(&p, grid.data())) state.SkipWithError("FastBlur_Process failed");
        });
    }
    const double cells = double(side) * side;
    state.counters["vs_twin"] = cells * double(state.iterations()) / time / twin_cells_per_second();
    state.counters["threads"] = double(state.range(0));
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MiB"] = peak / 1048576.0;
    state.counters["reported_MiB"] = double(reported_figure) / 1048576.0;
    velun::native_bridge.store(velun::do_nothing_bridge);
}
BENCHMARK(BM_FastBlurExport)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One call of either export per iteration against a memcpy of the grid and, with OpenCV, the peer
// a host would otherwise call: cv::blur on CV_32F with the same window (four chained for the
// four-pass export, at its clamped radius rounded to whole cells) on as many threads. Ratios are
// our time over theirs: below 1 is faster.
void BM_ExportVsPeers(benchmark::State& state) {
    const bool four = state.range(0) != 0;
    const float radius = float(state.range(1));
    const int threads = int(state.range(2));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
    std::vector<float> grid = terrain(), copy(grid.size());
    const FastBlurParameters p{side, side, radius, 1};
    const auto run = four ? FastBlur4_Process : FastBlur_Process;
    InteropBridge bridge = velun::native_bridge.load();
    bridge.memory_allocated = remember_figure;
    velun::native_bridge.store(bridge);
    const double peak = bench_memory::peak_extra_bytes([&] { run(&p, grid.data()); });
    const float passes_radius = fastblur::clamp_radius(four ? fastblur::four_pass_radius(radius) : radius, side, side);
    const int window = 2 * int(std::lround(passes_radius)) + 1;
#if defined(VELUN_BENCH_OPENCV)
    cv::setNumThreads(threads);
    cv::Mat peer_in(side, side, CV_32F, grid.data()), peer_out(side, side, CV_32F);
    double peer_time = 0;
#endif
    double time = 0, copy_time = 0;
    for (auto _ : state) {
        time += seconds([&] {
            if (!run(&p, grid.data())) state.SkipWithError("blur export failed");
        });
        state.PauseTiming();
        copy_time += seconds([&] { std::memcpy(copy.data(), grid.data(), grid.size() * sizeof(float)); });
#if defined(VELUN_BENCH_OPENCV)
        peer_time += seconds([&] {
            for (int k = 0; k < (four ? 4 : 1); ++k) {
                cv::blur(k == 0 ? peer_in : peer_out, peer_out, cv::Size(window, window), cv::Point(-1, -1),
                         cv::BORDER_REPLICATE);
            }
        });
        benchmark::DoNotOptimize(peer_out.data);
#endif
        state.ResumeTiming();
    }
    state.counters["threads"] = threads;
    state.counters["window"] = window;
    state.counters["vs_memcpy"] = time / copy_time;
#if defined(VELUN_BENCH_OPENCV)
    state.counters["vs_opencv"] = time / peer_time;  // goal: at most 1.5 on 1 thread, 0.5 on 8
#endif
    state.counters["peak_MiB"] = peak / 1048576.0;
    state.counters["reported_MiB"] = double(reported_figure) / 1048576.0;
    velun::native_bridge.store(velun::do_nothing_bridge);
}
BENCHMARK(BM_ExportVsPeers)
    ->ArgNames({"four", "radius", "threads"})
    ->ArgsProduct({{0, 1}, {1, 8, 64}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
