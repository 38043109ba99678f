// MedianFilter (radius 1, 2 and 8, on 1 and 8 worker threads) and the running-sum blur pass, each
// beside a plain single-threaded loop doing the same work, in cells per second, and beside
// OpenCV's medianBlur where CMake finds OpenCV.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <sycl/sycl.hpp>

#ifdef VELUN_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif

#include <velun/devices.h>
#include <velun/median_filter.h>

#include "common/blur.h"
#include "gpu_common/reference.h"
#include "gpu_runtime.h"
#include "peak_memory.h"

namespace {

sycl::queue& host_queue() {
    static const InteropBridge quiet = [] {
        InteropBridge b{};
        b.progress = [](double) {};
        b.is_cancelled = [] { return false; };
        b.log_info = b.log_memory_error = b.log_error = [](const char*) {};
        b.memory_allocated = b.memory_released = [](int64_t) {};
        return b;
    }();
    static std::unique_ptr<sycl::queue, void (*)(sycl::queue*)> queue(CreateSyclQueue("cpu", &quiet),
                                                                      [](sycl::queue* q) { DestroySyclQueue(q); });
    return *queue;
}

const std::vector<float>& terrain(int size) {
    static std::vector<std::vector<float>> grids(4097);
    auto& g = grids[size_t(size)];
    if (g.empty()) g = reference::random_grid(size_t(size) * size_t(size), 11);
    return g;
}

// Radius 1 on 2048 x 2048 and radius 2 on 1024 x 1024 (the sizes the peers are quoted at),
// radius 8 on 1024 x 1024; worker threads as the second argument. The export reports no memory
// to the host (it takes no bridge): its peak beyond the host grid is one second grid.
void BM_MedianFilter(benchmark::State& state) {
    const int radius = int(state.range(0));
    const int size = radius == 1 ? 2048 : 1024;
    if (!bench_runtime::set_thread_count(state, size_t(state.range(1)))) return;
    const MedianFilterParameters p{uint32_t(size), radius, 1, 0};
    std::vector<float> grid = terrain(size);
    const bench_memory::peak_meter peak;
    for (auto _ : state) {
        if (MedianFilter(&host_queue(), grid.data(), &p) != 0) state.SkipWithError("MedianFilter failed");
        benchmark::DoNotOptimize(grid.data());
    }
    state.counters["peak_MB"] = double(peak.extra_bytes()) / 1e6;
    state.counters["reported_MB"] = 0.0;
    state.counters["cells/s"] = benchmark::Counter(double(size) * size, benchmark::Counter::kIsIterationInvariantRate);
    bench_runtime::use_default_thread_count();
}
BENCHMARK(BM_MedianFilter)
    ->ArgsProduct({{1, 2, 8}, {1, 8}})
    ->ArgNames({"r", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The naive twin on one thread (std::sort of the padded disc per cell), on a smaller grid:
// compare the cells/s counters.
void BM_MedianPlainLoopSingleThread(benchmark::State& state) {
    const int size = 256;
    const std::vector<float>& grid = terrain(size);
    for (auto _ : state) {
        auto out = reference::median_pass(grid, size, int(state.range(0)));
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cells/s"] = benchmark::Counter(double(size) * size, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MedianPlainLoopSingleThread)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VELUN_BENCH_OPENCV
// The peer: medianBlur on the same grid and thread count (3 x 3 and 5 x 5 squares, CV_32F).
void BM_OpenCvMedianBlur(benchmark::State& state) {
    const int radius = int(state.range(0));
    const int size = radius == 1 ? 2048 : 1024;
    cv::setNumThreads(int(state.range(1)));
    std::vector<float> grid = terrain(size);
    const cv::Mat in(size, size, CV_32F, grid.data());
    cv::Mat out;
    for (auto _ : state) {
        cv::medianBlur(in, out, 2 * radius + 1);
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["cells/s"] = benchmark::Counter(double(size) * size, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OpenCvMedianBlur)
    ->ArgsProduct({{1, 2}, {1, 8}})
    ->ArgNames({"r", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

void BM_BlurHalfPass(benchmark::State& state) {
    const int n = 4096;
    sycl::queue& q = host_queue();
    float* in = sycl::malloc_device<float>(size_t(n) * n, q);
    float* out = sycl::malloc_device<float>(size_t(n) * n, q);
    q.memcpy(in, terrain(n).data(), size_t(n) * n * sizeof(float)).wait();
    for (auto _ : state) {
        blur::detail::fastblur_half_pass<true, true>(q, in, out, n, 12.0f);
        q.wait();
    }
    sycl::free(in, q);
    sycl::free(out, q);
    state.counters["cells/s"] = benchmark::Counter(double(n) * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BlurHalfPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Running sum along each row on one thread, transposed output, radius 12.
void BM_BlurPlainLoopSingleThread(benchmark::State& state) {
    const int n = 4096, a = 12;
    const std::vector<float>& in = terrain(n);
    std::vector<float> out(size_t(n) * n);
    const float w = 1.0f / 25.0f;
    for (auto _ : state) {
        for (int y = 0; y < n; ++y) {
            const float* row = in.data() + size_t(y) * n;
            auto x = [&](int k) { return row[std::clamp(k, 0, n - 1)]; };
            float sum = 13.0f * row[0];
            for (int k = 1; k <= a; ++k) sum += row[k];
            out[size_t(y)] = sum * w;
            for (int j = 1; j < n; ++j) {
                sum += x(j + a) - x(j - a - 1);
                out[size_t(j) * n + size_t(y)] = sum * w;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["cells/s"] = benchmark::Counter(double(n) * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BlurPlainLoopSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
