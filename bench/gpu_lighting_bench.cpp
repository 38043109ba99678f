// The lighting's sweeps in cell-directions per second (rays x W^2 / time) on the "cpu" queue,
// at 1 to 8 worker threads, each beside its plain single-threaded twin timed in the same run
// (counters speedup_vs_naive in wall time,
// cpu_ratio_vs_naive in processor time), and a year of SunLightIntegral with the process's peak memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <sycl/sycl.hpp>

#include <velun/bridge_copy.hpp>
#include <velun/velun_gpu.h>

#include "device/queues.h"
#include "gpu_lighting/lighting_fixtures.h"
#include "gpu_lighting/naive_lighting.h"
#include "gpu_runtime.h"
#include "lighting/sun_light.h"
#include "support/grids.h"

namespace {

enum Kind { shadow = 0, ambient = 1 };

const std::vector<float>& terrain(int W) {
    static std::map<int, std::vector<float>> grids;
    auto it = grids.find(W);
    if (it == grids.end()) it = grids.emplace(W, test_grids::waves(W, 5, 3.0f, 2.0f, 5.0f)).first;
    return it->second;
}

LightingParameters record(int W) {
    LightingParameters p = lighting_test::square_record(W, 0.0f, 40.0f);
    p.light_direction[0] = 0.55f;
    p.light_direction[1] = -0.45f;
    p.light_direction[2] = 0.7f;
    p.light_diameter = 2.0f;
    p.sun_ray_mode = 3;
    return p;
}

std::vector<naive_lighting::Ray> rays_of(Kind kind, int level, const LightingParameters& p) {
    return lighting_test::to_naive(kind == shadow ? lighting::sun_rays(p) : lighting::ambient_rays(level));
}

// User and system time of the whole process (every worker thread), for a machine that is shared.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Seconds per ray of the naive twin, from up to 16 rays spread over the set (the cost of a ray
// barely depends on its direction).
struct NaiveCost {
    double seconds = 0.0, cpu_seconds = 0.0;  // per ray
};

NaiveCost naive_seconds_per_ray(Kind kind, int level, int W) {
    static std::map<std::tuple<int, int, int>, NaiveCost> cache;
    const auto key = std::make_tuple(int(kind), level, W);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const LightingParameters p = record(W);
    const auto all = rays_of(kind, level, p);
    std::vector<naive_lighting::Ray> sample;
    const size_t step = all.size() > 16 ? all.size() / 16 : 1;
    for (size_t i = 0; i < all.size(); i += step) sample.push_back(all[i]);
    const auto normals = naive_lighting::normals(terrain(W), W, W, p.extent, p.height_scale);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    auto sums = naive_lighting::sweep(kind == shadow ? naive_lighting::Sweep::shadow : naive_lighting::Sweep::ambient,
                                      terrain(W), normals, W, sample, p.extent, p.height_scale);
    benchmark::DoNotOptimize(sums.data());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double n = double(sample.size());
    return cache[key] = NaiveCost{seconds / n, (process_cpu_seconds() - cpu_start) / n};
}

// Args: W, level (ambient only), worker threads.
void sweep_benchmark(benchmark::State& state, Kind kind) {
    const int W = int(state.range(0)), level = int(state.range(1));
    if (!bench_runtime::set_thread_count(state, size_t(state.range(2)))) return;
    auto queue = velun::make_cpu_queue();
    LightingParameters p = record(W);
    const auto rays = rays_of(kind, level, p);
    const int32_t total = lighting::icosphere_vertex_count(level), count = int32_t(rays.size());
    auto heights = lighting_test::grid_buffer(terrain(W), W, W);
    const sycl::range<2> range{size_t(W), size_t(W)};
    lighting::CountGrid map{range};
    lighting::NormalGrid normals{range};
    lighting::Grid out{range};
    lighting::Directions directions{sycl::range<1>(rays.size())};
    lighting::Offsets offsets{sycl::range<1>(rays.size())};
    {
        sycl::host_accessor d{directions, sycl::write_only};
        sycl::host_accessor o{offsets, sycl::write_only};
        for (size_t i = 0; i < rays.size(); ++i) {
            d[i] = sycl::vec<float, 3>{rays[i].dx, rays[i].dy, rays[i].dz};
            o[i] = sycl::vec<float, 2>{rays[i].ox, rays[i].oy};
        }
    }
    double seconds = 0.0;
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        // The normal kernel (one pass) zeroes the photon map for the sweep.
        const auto start = std::chrono::steady_clock::now();
        lighting::compute_normals_and_init_photonmap(p, heights, map, normals, *queue);
        if (kind == shadow)
            lighting::raytrace_shadows(p, heights, directions, offsets, map, out, *queue, count);
        else
            lighting::raytrace_ao(p, heights, normals, out, map, directions, offsets, *queue, count, total);
        queue->wait();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double cpu_seconds = process_cpu_seconds() - cpu_start;
    bench_runtime::use_default_thread_count();
    const double work = double(rays.size()) * double(W) * double(W);
    state.counters["rays"] = double(rays.size());
    // Per second of processor time over all threads: what 8 idle cores would reach at most.
    state.counters["cell-directions/cpu-s"] = work * double(state.iterations()) / cpu_seconds;
    state.counters["cell-directions/s"] = benchmark::Counter(work, benchmark::Counter::kIsIterationInvariantRate);
    const NaiveCost naive = naive_seconds_per_ray(kind, level, W);
    const double n = double(rays.size()), iterations = double(state.iterations());
    state.counters["speedup_vs_naive"] = naive.seconds * n / (seconds / iterations);
    // Processor time against processor time: the kernel's own efficiency, whatever the load.
    state.counters["cpu_ratio_vs_naive"] = naive.cpu_seconds * n / (cpu_seconds / iterations);
}

void BM_ShadowSweep(benchmark::State& state) { sweep_benchmark(state, shadow); }
void BM_AmbientSweep(benchmark::State& state) { sweep_benchmark(state, ambient); }

BENCHMARK(BM_ShadowSweep)
    ->ArgsProduct({{1024, 2048}, {0}, {1, 2, 4, 8}})
    ->ArgNames({"W", "level", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AmbientSweep)
    ->ArgsProduct({{1024, 2048}, {3, 4}, {1, 2, 4, 8}})
    ->ArgNames({"W", "level", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) * 1024.0;
}

// A whole year at 45 degrees on 2048^2. The integral reports no memory to the host; its own
// estimate (72 bytes per cell) is shown beside the process's peak resident memory.
void BM_SunLightIntegralYear(benchmark::State& state) {
    const int W = int(state.range(0));
    if (!bench_runtime::set_thread_count(state, size_t(state.range(1)))) return;
    const InteropBridge bridge = velun::do_nothing_bridge;
    VelunSyclQueue* queue = CreateSyclQueue("cpu", &bridge);
    LightingParameters p = record(W);
    p.first_day = 1;
    p.last_day = 365;
    p.latitude = 45.0f;
    p.extinction = 0.2f;
    std::vector<float> out(size_t(W) * W);
    for (auto _ : state) {
        if (SunLightIntegral(queue, terrain(W).data(), out.data(), &p, &bridge) != 0)
            state.SkipWithError("SunLightIntegral failed");
        benchmark::DoNotOptimize(out.data());
    }
    DestroySyclQueue(queue);
    bench_runtime::use_default_thread_count();
    const double half = double(W / 2) * double(W / 2);
    state.counters["cell-directions/s"] =
        benchmark::Counter(double(lighting::sun_positions(p).directions.size()) * half,
                           benchmark::Counter::kIsIterationInvariantRate);
    state.counters["estimate_MB"] = 72.0 * double(W) * double(W) / 1048576.0;
    state.counters["peak_rss_MB"] = peak_rss_bytes() / 1048576.0;
}
BENCHMARK(BM_SunLightIntegralYear)
    ->ArgsProduct({{2048}, {1, 8}})
    ->ArgNames({"W", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
