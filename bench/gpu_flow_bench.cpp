// GPU flow on the host runtime: the whole export on 1024 x 1024 and 2048 x 2048 noise terrains
// (total time and visits per second, 1 and 8 threads), the tracing kernel on one full batch
// beside the plain single-threaded twin of the tests tracing the same points, and the peak of
// device memory beside the reported figure.
#include <benchmark/benchmark.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <numeric>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/velun_gpu.h>

#include "color_transport/seeding.h"
#include "device/queues.h"
#include "flow/flow.h"
#include "gpu_flow/naive_flow.h"
#include "gpu_runtime.h"
#include "gpu_setup.h"

namespace {

using naive_ct::Field;

// height_change 0: every batch walks the pit-filled surface, so one pass over all points counts
// the export's visits.
FlowParameters record(int size) {
    FlowParameters p{};
    p.width = p.height = size;
    p.path_length = 0.25f;
    p.height_change = 0.0f;
    p.seed = 1;
    return p;
}

const InteropBridge quiet_bridge = velun::do_nothing_bridge;

struct Setup {
    Field heights;
    std::vector<sycl::float2> points;  // shuffled, as the driver traces them
    double visits = 0.0;               // of the whole export
};

double sum(sycl::buffer<float, 2>& b) {
    sycl::host_accessor a(b, sycl::read_only);
    double s = 0.0;
    for (size_t y = 0; y < b.get_range()[0]; ++y)
        for (size_t x = 0; x < b.get_range()[1]; ++x) s += a[sycl::id<2>(y, x)];
    return s;
}

// Traces points [start, start + count) with `steps` into fresh counts; returns the visits.
double trace_on_device(flow::Flow& f, const Setup& s, uint32_t start, uint32_t count, uint32_t steps) {
    flow::Points points(s.points.data(), sycl::range<1>(s.points.size()));
    const std::vector<sycl::float2> table = color_transport::shuffled_directions(f.params.seed);
    flow::Points directions(table.data(), sycl::range<1>(32));
    sycl::buffer<float, 2> counts(f.range);
    f.queue_.submit([&](sycl::handler& h) {
        sycl::accessor c(counts, h, sycl::write_only, sycl::no_init);
        h.parallel_for(f.range, [=](sycl::item<2> it) { c[it] = 0.0f; });
    });
    f.flow(points, start, count, steps, f.heights, counts, directions);
    return sum(counts);
}

Setup make_setup(int size) {
    Setup s;
    s.heights = naive_ct::terrain(size, size, 3u, 0.05f * float(size));
    const FlowParameters p = record(size);
    s.points = color_transport::seed_points(size, size, p.seed, false, [](int32_t, int32_t, float) { return true; });
    color_transport::shuffle(s.points, p.seed);
    // Visits of the whole run, traced over the input heights (the pit filling changes few cells).
    auto queue = velun::make_cpu_queue();
    std::vector<float> heights = s.heights.v, map(heights.size());
    flow::Flow f(*queue, p, heights.data(), map.data(), nullptr, quiet_bridge);
    auto plan = color_transport::plan_batches(int32_t(s.points.size()), size, size, 0.0f);
    plan.full_steps = flow::full_steps(p);
    for (int64_t start = 0; start < plan.points; start += plan.batch) {
        const auto split = color_transport::split_batch(plan, start);
        s.visits += trace_on_device(f, s, uint32_t(start), uint32_t(split.short_walkers), 16);
        s.visits += trace_on_device(f, s, uint32_t(start + split.short_walkers), uint32_t(split.full_walkers),
                                    uint32_t(plan.full_steps));
    }
    return s;
}

const Setup& setup(int size) {
    return bench_setup::per_size(size, [](int n) { return make_setup(n); });
}

void BM_FlowExport(benchmark::State& state) {
    const int size = int(state.range(0));
    const Setup& s = setup(size);
    if (!bench_runtime::set_thread_count(state, size_t(state.range(1)))) return;
    VelunSyclQueue* queue = CreateSyclQueue("cpu", &quiet_bridge);
    const FlowParameters p = record(size);
    std::vector<float> heights = s.heights.v, map(heights.size());
    for (auto _ : state) {
        if (FlowSimulation(queue, heights.data(), map.data(), nullptr, &p, &quiet_bridge) != 0)
            state.SkipWithError("FlowSimulation failed");
        benchmark::DoNotOptimize(map.data());
    }
    DestroySyclQueue(queue);
    state.counters["threads"] = double(bench_runtime::thread_count());
    state.counters["visits_per_second"] = benchmark::Counter(s.visits, benchmark::Counter::kIsIterationInvariantRate);
    bench_runtime::use_default_thread_count();
}

// One batch's full pass (8192 points of the full length) through the tracing kernel; the
// buffers are made once, and the counts add up over the iterations.
void BM_TraceBatch(benchmark::State& state) {
    const int size = int(state.range(0));
    const Setup& s = setup(size);
    if (!bench_runtime::set_thread_count(state, size_t(state.range(1)))) return;
    auto queue = velun::make_cpu_queue();
    const FlowParameters p = record(size);
    std::vector<float> heights = s.heights.v, map(heights.size()), counts(heights.size(), 0.0f);
    flow::Flow f(*queue, p, heights.data(), map.data(), nullptr, quiet_bridge);
    {
        flow::Points points(s.points.data(), sycl::range<1>(8192));
        const std::vector<sycl::float2> table = color_transport::shuffled_directions(p.seed);
        flow::Points directions(table.data(), sycl::range<1>(32));
        sycl::buffer<float, 2> count_grid(counts.data(), f.range);
        for (auto _ : state) {
            f.flow(points, 0, 8192, uint32_t(flow::full_steps(p)), f.heights, count_grid, directions);
            queue->wait();
        }
    }
    state.counters["threads"] = double(bench_runtime::thread_count());
    state.counters["visits_per_second"] =
        benchmark::Counter(std::accumulate(counts.begin(), counts.end(), 0.0), benchmark::Counter::kIsRate);
    bench_runtime::use_default_thread_count();
}

void BM_NaiveTraceBatch(benchmark::State& state) {
    const int size = int(state.range(0));
    const Setup& s = setup(size);
    const FlowParameters p = record(size);
    const auto dirs = naive_ct::directions(p.seed);
    double visits = 0.0;
    for (auto _ : state) {
        Field counts(size, size);
        for (uint32_t n = 0; n < 8192; ++n)
            visits += naive_flow::trace(n, {s.points[n].x(), s.points[n].y()}, p.seed,
                                        uint32_t(flow::full_steps(p)), s.heights, counts, dirs);
        benchmark::DoNotOptimize(counts.v.data());
    }
    state.counters["threads"] = 1;
    state.counters["visits_per_second"] = benchmark::Counter(visits, benchmark::Counter::kIsRate);
}

// The simulation object alone, its peak device memory beside the figure the export reports.
void BM_PeakDeviceMemory(benchmark::State& state) {
    const int size = int(state.range(0));
    const Setup& s = setup(size);
    const FlowParameters p = record(size);
    std::vector<float> heights = s.heights.v, map(heights.size());
    bench_setup::peak_device_memory(state, std::max(28.0 * size * size, 67108864.0), [&](sycl::queue& queue) {
        flow::Flow f(queue, p, heights.data(), map.data(), nullptr, quiet_bridge);
        f.process();
    });
}

}  // namespace

BENCHMARK(BM_FlowExport)->ArgsProduct({{1024, 2048}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_TraceBatch)->ArgsProduct({{1024, 2048}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NaiveTraceBatch)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeakDeviceMemory)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
