// Dune simulation in cell-iterations per second: the whole export on the "cpu" queue with 1
// and 8 host-runtime threads, beside the plain single-threaded twin of the tests on the same
// terrain. Each export row also reports its ratio to the twin (measured once per size in the
// same run), its scaling against the 1-thread row, and the most device memory held at once
// next to the figure it reports to the host.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/velun_gpu.h>

#include "device/queues.h"
#include "dunes/arrakis.h"
#include "gpu_dunes/naive_dunes.h"
#include "gpu_runtime.h"
#include "gpu_setup.h"
#include "peak_memory.h"

namespace {

using naive_dunes::Field;

struct Terrain {
    Field ground, sand;
};

const Terrain& terrain(int size) {
    return bench_setup::per_size(size, [](int n) {
        Terrain t{naive_dunes::random_field(n, n, 5u, 0.0f, 2.0f), Field(n, n)};
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) t.sand.at(x, y) = 1.0f + 0.5f * float((x * 7 + y * 3) % 11);
        return t;
    });
}

DuneParameters record(int size) {
    DuneParameters p{};
    p.width = p.height = size;
    p.duration = 1.5f / 2560.0f;  // two iterations
    p.repose_angle = 33.0f;
    p.world_size = float(size);
    p.world_height = 4.0f;
    return p;
}

double cell_iterations(const DuneParameters& p) {
    return double(arrakis::iteration_count(p)) * double(p.width) * double(p.height);
}

double twin_rate(int size) {
    return bench_setup::per_size(size, [](int n) {
        const DuneParameters p = record(n);
        const auto start = std::chrono::steady_clock::now();
        const naive_dunes::Result r = naive_dunes::run(terrain(n).ground, terrain(n).sand, p);
        benchmark::DoNotOptimize(r.heights.v.data());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return cell_iterations(p) / took.count();
    });
}

std::map<int, double>& one_thread_rates() {
    static std::map<int, double> rates;
    return rates;
}

// The host device does not count its allocations: one run on a simulated CPU device (which
// does, and like the host device works in the host's grids) gives the peak.
std::optional<double> peak_device_bytes(int size) {
    const std::optional<sycl::device> cpu = bench_runtime::add_counted_device(bench_runtime::counted_device::cpu);
    if (!cpu) return std::nullopt;
    auto queue = velun::make_device_queue(*cpu);
    const DuneParameters p = record(size);
    std::vector<float> heights = terrain(size).ground.v, sand = terrain(size).sand.v, streamlines(heights.size());
    const InteropBridge bridge = velun::do_nothing_bridge;
    if (DuneSimulation(queue.get(), heights.data(), sand.data(), streamlines.data(), &p, &bridge) != 0) return -1.0;
    return bench_runtime::peak_memory(queue->get_device());
}

void BM_DuneSimulation(benchmark::State& state) {
    const int size = int(state.range(0));
    const size_t threads = size_t(state.range(1));
    bench_runtime::reset();
    if (!bench_runtime::set_thread_count(state, threads)) return;
    bench_memory::reported::reset();
    const InteropBridge bridge = bench_memory::counting_bridge();
    VelunSyclQueue* queue = CreateSyclQueue("cpu", &bridge);
    const DuneParameters p = record(size);
    const Terrain& t = terrain(size);
    std::vector<float> heights, sand, streamlines(t.ground.v.size());
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        heights = t.ground.v;
        sand = t.sand.v;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (DuneSimulation(queue, heights.data(), sand.data(), streamlines.data(), &p, &bridge) != 0)
            state.SkipWithError("DuneSimulation failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(heights.data());
    }
    const double rate = cell_iterations(p) * double(state.iterations()) / seconds;
    if (threads == 1) one_thread_rates()[size] = rate;
    state.counters["cell-iterations/s"] =
        benchmark::Counter(cell_iterations(p), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = double(bench_runtime::thread_count());
    state.counters["x_twin"] = rate / twin_rate(size);
    if (one_thread_rates().count(size)) state.counters["x_1_thread"] = rate / one_thread_rates()[size];
    DestroySyclQueue(queue);
    if (const std::optional<double> peak = peak_device_bytes(size))
        state.counters["peak_device_bytes"] = *peak;
    else
        state.SetLabel(bench_runtime::no_counted_memory);
    state.counters["reported_bytes"] = double(bench_memory::reported::peak.load());
    bench_runtime::use_default_thread_count();
}
BENCHMARK(BM_DuneSimulation)
    ->ArgsProduct({{512, 1024}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// The plain twin of the tests: the same iterations, one thread.
void BM_NaiveTwin(benchmark::State& state) {
    const int size = int(state.range(0));
    const DuneParameters p = record(size);
    for (auto _ : state) {
        const naive_dunes::Result r = naive_dunes::run(terrain(size).ground, terrain(size).sand, p);
        benchmark::DoNotOptimize(r.heights.v.data());
    }
    state.counters["cell-iterations/s"] =
        benchmark::Counter(cell_iterations(p), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = 1;
}
BENCHMARK(BM_NaiveTwin)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
