// GPU colour transport on the host runtime: the whole export (density null) on 1024 x 1024 and
// 2048 x 2048 noise terrains with 1 and 8 threads, beside the plain single-threaded twin of the
// tests doing the same walks and blends, in particle steps (deposits) per second. The export
// also does the pit filling, which the twin is handed ready. Every deposit of the export is
// four compare-and-swap float additions; the twin's are plain additions.
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/velun_gpu.h>

#include "color_transport/color_transport.h"
#include "device/queues.h"
#include "gpu_color_transport/naive_color_transport.h"
#include "gpu_runtime.h"
#include "gpu_setup.h"
#include "support/library_halving.h"

namespace {

using naive_ct::Field;

ColorTransportParameters record(int size) {
    ColorTransportParameters p{};
    p.width = p.height = size;
    p.path_length = 0.25f;
    p.transport_strength = 0.5f;
    p.blend_rate = 0.5f;
    p.height_gain = 1.0f;
    p.color_persistence = 0.5f;
    p.seed = 1;
    return p;
}

struct Setup {
    Field heights, filled, colour;
    double deposits = 0.0;  // of the twin's run, the same walks as the export's
};

const Setup& setup(int size) {
    return bench_setup::per_size(size, [](int n) {
        Setup s;
        s.heights = naive_ct::terrain(n, n, 3u, 0.05f * float(n));
        s.filled = naive_ct::fill_pits_multilevel(s.heights, n, test_grids::library_halving);
        s.colour = naive_ct::random_field(n, n, 4u, 0.0f, 1.0f);
        const ColorTransportParameters p = record(n);
        s.deposits = naive_ct::run(s.filled, {s.colour, s.colour, s.colour}, nullptr, nullptr, p).deposits;
        return s;
    });
}

void BM_ColorTransportExport(benchmark::State& state) {
    const int size = int(state.range(0));
    const Setup& s = setup(size);
    if (!bench_runtime::set_thread_count(state, size_t(state.range(1)))) return;
    auto queue = velun::make_cpu_queue();
    const ColorTransportParameters p = record(size);
    const InteropBridge bridge = velun::do_nothing_bridge;
    std::vector<float> heights = s.heights.v, c1, c2, c3;
    for (auto _ : state) {
        state.PauseTiming();
        c1 = c2 = c3 = s.colour.v;
        state.ResumeTiming();
        const int result = ColorTransportSimulation(queue.get(), heights.data(), c1.data(), c2.data(), c3.data(),
                                                    nullptr, nullptr, &p, &bridge);
        if (result != 0) state.SkipWithError("export failed");
        benchmark::DoNotOptimize(c1.data());
    }
    state.counters["threads"] = double(bench_runtime::thread_count());
    state.counters["particle_steps_per_second"] =
        benchmark::Counter(s.deposits, benchmark::Counter::kIsIterationInvariantRate);
    bench_runtime::use_default_thread_count();
}

// The simulation object alone, its peak device memory beside the figure the export reports.
void BM_PeakDeviceMemory(benchmark::State& state) {
    const int size = int(state.range(0));
    const Setup& s = setup(size);
    const ColorTransportParameters p = record(size);
    const InteropBridge bridge = velun::do_nothing_bridge;
    std::vector<float> heights = s.heights.v, c1, c2, c3;
    bench_setup::peak_device_memory(state, std::max(64.0 * size * size, 67108864.0), [&](sycl::queue& queue) {
        c1 = c2 = c3 = s.colour.v;
        color_transport::ColorTransport t(queue, p, heights.data(), c1.data(), c2.data(), c3.data(), nullptr, nullptr,
                                          bridge);
        t.process();
    });
}

// The twin from the pit-filled heights: seeding, shuffles, batches of walks and blends.
void BM_NaiveTwin(benchmark::State& state) {
    const int size = int(state.range(0));
    const Setup& s = setup(size);
    const ColorTransportParameters p = record(size);
    for (auto _ : state) {
        auto out = naive_ct::run(s.filled, {s.colour, s.colour, s.colour}, nullptr, nullptr, p);
        benchmark::DoNotOptimize(out.colours.c1.v.data());
    }
    state.counters["threads"] = 1;
    state.counters["particle_steps_per_second"] =
        benchmark::Counter(s.deposits, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ColorTransportExport)
    ->ArgsProduct({{1024, 2048}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_PeakDeviceMemory)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NaiveTwin)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
