// Particle erosion of 1024 x 1024 and 2048 x 2048 terrains through ParallelErosion_Erode, beside
// the plain single-threaded twin of the tests (vs_twin: how many times faster the export is) and
// the GPU library's ParallelErosionSimulation on its host runtime for the same terrain and
// settings. The GPU half loads the built Velun.AdaptiveCpp.so at run time (never linked in) and
// is left out when that library has not been built.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/erosion.h>

#include <oneapi/tbb/global_control.h>

#include "native_erosion/erosion_twin.h"
#include "peak_memory.h"
#include "timing.h"
#include "support/erosion_parameters.h"

namespace {

// Single level: every particle step lands in the root's flow map, so the steps can be counted.
constexpr float root_only_feature = 2.0f;
// Five levels, the usual coarse-to-fine run.
constexpr float pyramid_feature = 64.0f;

ParallelErosionParameters settings(int size, float feature_size) {
    return erosion_parameters::filled(size, size, float(size), feature_size, 8.0f, 42, erosion_parameters::moderate);
}

// Ridged hills: a few octaves of sine ridges over a broad dome.
const std::vector<float>& terrain(int size) {
    static std::map<int, std::vector<float>> cache;
    auto& grid = cache[size];
    if (grid.empty()) {
        grid.resize(size_t(size) * size);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> phase(0.0f, 6.2831855f);
        float phases[8];
        for (float& v : phases) v = phase(rng);
        const float s = float(size);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const float u = float(x) / s, v = float(y) / s;
                float h = 0.25f * s * (1.0f - std::hypot(u - 0.5f, v - 0.5f));
                float amplitude = 0.04f * s, frequency = 6.0f;
                for (int o = 0; o < 4; ++o) {
                    h += amplitude * (1.0f - std::abs(std::sin(frequency * u + phases[2 * o]) *
                                                      std::cos(frequency * v + phases[2 * o + 1])));
                    amplitude *= 0.5f;
                    frequency *= 2.1f;
                }
                grid[size_t(x) + size_t(y) * size] = h;
            }
    }
    return grid;
}

struct Grids {
    std::vector<float> heights, flow, deposition, activity, erosion;
    explicit Grids(int size)
        : heights(terrain(size)),
          flow(heights.size(), 0.0f),
          deposition(heights.size(), 0.0f),
          activity(heights.size(), 0.0f),
          erosion(heights.size(), 0.0f) {}
};

// The flow map starts this far below zero so that the final 0.001 scaling never clips and each
// cell's visit count can be read back exactly by rounding.
constexpr float flow_bias = -1.0e6f;

double visits_from_biased_flow(const std::vector<float>& flow) {
    double total = 0;
    for (float f : flow) total += std::nearbyint(double(f) / 0.001 - double(flow_bias));
    return total;
}

using bench_timing::seconds;

// The twin's time for a case, measured once per process (it takes seconds).
double twin_seconds(int size, bool root_only, const ParallelErosionParameters& p) {
    static std::map<std::pair<int, bool>, double> cache;
    auto [entry, fresh] = cache.try_emplace({size, root_only}, 0.0);
    if (fresh) {
        const Grids g(size);
        erosion_twin::Grids t{size, size, g.heights, {}, g.flow, g.deposition, g.activity, g.erosion};
        if (root_only) std::fill(t.flow_map.begin(), t.flow_map.end(), flow_bias);
        entry->second = seconds([&] { erosion_twin::erode(p, t); });
    }
    return entry->second;
}

// Both libraries run the same cases: each size with the root level alone, then with the pyramid.
void erode_cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"size", "root_only"})->Args({1024, 1})->Args({2048, 1})->Args({1024, 0})->Args({2048, 0});
}

// The CPU library on 1 and 8 threads too, for the scaling (the GPU library, loaded at run time,
// keeps its own pool).
void erode_cases_with_threads(benchmark::internal::Benchmark* b) {
    b->ArgNames({"size", "root_only", "threads"})->ArgsProduct({{1024, 2048}, {1, 0}, {1, 8}});
}

void BM_CpuErode(benchmark::State& state) {
    const int size = int(state.range(0));
    const bool root_only = state.range(1) != 0;
    const ParallelErosionParameters p = settings(size, root_only ? root_only_feature : pyramid_feature);
    const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(state.range(2)));
    const InteropBridge bridge = bench_memory::counting_bridge();
    double steps = 0, time = 0;
    Grids g(size);
    const bench_memory::figures memory;
    for (auto _ : state) {
        state.PauseTiming();
        g = Grids(size);
        if (root_only) std::fill(g.flow.begin(), g.flow.end(), flow_bias);
        state.ResumeTiming();
        bool ok = false;
        time += seconds([&] {
            ok = ParallelErosion_Erode(&p, g.heights.data(), nullptr, g.flow.data(), g.deposition.data(),
                                       g.activity.data(), g.erosion.data(), bridge);
        });
        if (!ok) state.SkipWithError("ParallelErosion_Erode failed");
        state.PauseTiming();
        if (root_only) steps += visits_from_biased_flow(g.flow);
        state.ResumeTiming();
    }
    memory.report(state);
    state.counters["cells/s"] = benchmark::Counter(double(size) * size, benchmark::Counter::kIsIterationInvariantRate);
    if (root_only) state.counters["particle_steps/s"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["vs_twin"] = twin_seconds(size, root_only, p) * double(state.iterations()) / time;
}
BENCHMARK(BM_CpuErode)->Apply(erode_cases_with_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The GPU library, loaded only if it was built next to this benchmark.
struct GpuLibrary {
    using CreateQueue = VelunSyclQueue* (*)(const char*, const InteropBridge*);
    using DestroyQueue = void (*)(VelunSyclQueue*);
    using Erode = int (*)(VelunSyclQueue*, float*, float*, float*, float*, float*, float*,
                          const ParallelErosionParameters*, const InteropBridge*);
    void* handle = nullptr;
    CreateQueue create_queue = nullptr;
    DestroyQueue destroy_queue = nullptr;
    Erode erode = nullptr;
    VelunSyclQueue* queue = nullptr;
    std::string missing;

    GpuLibrary() {
        char exe[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string dir = n > 0 ? std::string(exe, size_t(n)) : std::string();
        dir = dir.substr(0, dir.find_last_of('/'));
        const std::string path = dir + "/../lib/Velun.AdaptiveCpp.so";
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            missing = path + " not built";
            return;
        }
        create_queue = reinterpret_cast<CreateQueue>(dlsym(handle, "CreateSyclQueue"));
        destroy_queue = reinterpret_cast<DestroyQueue>(dlsym(handle, "DestroySyclQueue"));
        erode = reinterpret_cast<Erode>(dlsym(handle, "ParallelErosionSimulation"));
        if (!create_queue || !destroy_queue || !erode) {
            missing = "the GPU library lacks an erosion export";
            return;
        }
        queue = create_queue("cpu", &velun::do_nothing_bridge);
        if (!queue) missing = "no host queue";
    }
    ~GpuLibrary() {
        if (queue) destroy_queue(queue);
        // The library stays loaded: its runtime threads may outlive this object at exit.
    }
    bool ready() const { return missing.empty(); }
};

GpuLibrary& gpu() {
    static GpuLibrary library;
    return library;
}

void BM_GpuErodeOnHostRuntime(benchmark::State& state) {
    GpuLibrary& library = gpu();
    if (!library.ready()) {
        state.SkipWithError(library.missing.c_str());
        return;
    }
    const int size = int(state.range(0));
    const bool root_only = state.range(1) != 0;
    const ParallelErosionParameters p = settings(size, root_only ? root_only_feature : pyramid_feature);
    const InteropBridge bridge = bench_memory::counting_bridge();
    Grids g(size);
    const bench_memory::figures memory;
    for (auto _ : state) {
        state.PauseTiming();
        g = Grids(size);
        state.ResumeTiming();
        const int result = library.erode(library.queue, g.heights.data(), nullptr, g.flow.data(), g.deposition.data(),
                                         g.activity.data(), g.erosion.data(), &p, &bridge);
        if (result != 0) state.SkipWithError("ParallelErosionSimulation failed");
    }
    memory.report(state);
    state.counters["cells/s"] = benchmark::Counter(double(size) * size, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Registered only when the GPU library is there, so a CPU-only build reports no failures.
    if (gpu().ready()) {
        benchmark::RegisterBenchmark("BM_GpuErodeOnHostRuntime", BM_GpuErodeOnHostRuntime)
            ->Apply(erode_cases)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
