// GPU colour transport on the host runtime: the whole export (density null) on 1024 x 1024 and
// 2048 x 2048 noise terrains with 1 and 8 threads, beside the plain single-threaded twin of the
// tests doing the same walks and blends, in particle steps (deposits) per second. The export
// also does the pit filling, which the twin is handed ready. Every deposit of the export is
// four compare-and-swap float additions; the twin's are plain additions.
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <map>
#include <optional>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/velun_gpu.h>

#include "color_transport/color_transport.h"
#include "common/resampling.h"
#include "device/queues.h"
#include "gpu_color_transport/naive_color_transport.h"
#include "gpu_runtime.h"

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

Field library_halving(const Field& f) {
    sycl::queue q;
    sycl::buffer<float, 2> source{sycl::range<2>(size_t(f.H), size_t(f.W))};
    {
        sycl::host_accessor a{source, sycl::write_only};
        for (int y = 0; y < f.H; ++y)
            for (int x = 0; x < f.W; ++x) a[sycl::id<2>(size_t(y), size_t(x))] = f.at(y, x);
    }
    auto half = resampling::downsample_magic(source, q);
    Field out(int(half.get_range()[1]), int(half.get_range()[0]));
    sycl::host_accessor a{half, sycl::read_only};
    for (int y = 0; y < out.H; ++y)
        for (int x = 0; x < out.W; ++x) out.at(y, x) = a[sycl::id<2>(size_t(y), size_t(x))];
    return out;
}

const Setup& setup(int size) {
    static std::map<int, Setup> setups;
    auto it = setups.find(size);
    if (it != setups.end()) return it->second;
    Setup s;
    s.heights = naive_ct::terrain(size, size, 3u, 0.05f * float(size));
    s.filled = naive_ct::fill_pits_multilevel(s.heights, size, library_halving);
    s.colour = naive_ct::random_field(size, size, 4u, 0.0f, 1.0f);
    const ColorTransportParameters p = record(size);
    s.deposits = naive_ct::run(s.filled, {s.colour, s.colour, s.colour}, nullptr, nullptr, p).deposits;
    return setups.emplace(size, std::move(s)).first->second;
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

// One run of the simulation object on a simulated discrete GPU, whose storage the runtime
// counts; without the export frame, so its test allocation does not set the peak.
void BM_PeakDeviceMemory(benchmark::State& state) {
    const int size = int(state.range(0));
    const Setup& s = setup(size);
    const std::optional<sycl::device> gpu = bench_runtime::add_counted_device(bench_runtime::counted_device::discrete_gpu);
    if (!gpu) {
        state.SkipWithError(bench_runtime::no_counted_memory);
        return;
    }
    auto queue = velun::make_device_queue(*gpu);
    const ColorTransportParameters p = record(size);
    const InteropBridge bridge = velun::do_nothing_bridge;
    std::vector<float> heights = s.heights.v, c1, c2, c3;
    for (auto _ : state) {
        c1 = c2 = c3 = s.colour.v;
        color_transport::ColorTransport t(*queue, p, heights.data(), c1.data(), c2.data(), c3.data(), nullptr,
                                          nullptr, bridge);
        t.process();
    }
    state.counters["peak_device_bytes"] = *bench_runtime::peak_memory(*gpu);
    state.counters["reported_bytes"] = std::max(64.0 * size * size, 67108864.0);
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
