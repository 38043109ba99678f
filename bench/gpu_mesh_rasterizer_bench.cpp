// The rasterizer exports on the "cpu" queue with 1 and 8 host-runtime threads, beside a plain
// single-threaded twin doing the same drawing: triangles per second, the ratio to the twin, the
// scaling from one thread, and the process's peak memory next to the figure reported to the host.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/velun_gpu.h>

#include "gpu_mesh_rasterizer/mesh_fixture.h"
#include "gpu_runtime.h"

namespace {

// Peak resident memory of the whole process, which never falls during a run; ru_maxrss is counted
// in kibibytes on Linux, so dividing by 1024 gives MiB there.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Holds the value from the latest memory_allocated call made by any export. It is shared by every
// row and never reset between rows, and releases leave it unchanged.
double reported_figure = 0.0;
void remember_figure(int64_t bytes) { reported_figure = double(bytes); }
void ignore_bytes(int64_t) {}

// Starts from do_nothing_bridge and replaces only the two memory callbacks. As a result,
// reported_MiB is the last allocation figure an export passed to the host, not a running total.
InteropBridge recording_bridge() {
    InteropBridge b = velun::do_nothing_bridge;
    b.memory_allocated = remember_figure;
    b.memory_released = ignore_bytes;
    return b;
}

// A 708 x 708 vertex terrain: about one million triangles.
raster_test::OwnedMesh& terrain() {
    // Built on first call and kept for the run. The twin and every export row share it, and
    // BM_Triplanar overwrites its normals.
    static raster_test::OwnedMesh mesh = raster_test::terrain_mesh(708, 7, 0.1f);
    return mesh;
}

// Mean seconds per call, keyed "name/threads" or "name/twin". A ratio can only use entries that
// earlier rows have already stored, so the order in which rows are registered and run matters.
std::map<std::string, double> seconds;

// The rate is items over seconds per call: 1,000,000 triangles in 0.05 s gives 2e7 triangles/s. If
// the 1-thread row took 0.4 s and the 8-thread row 0.08 s, speedup_vs_1 is 5.
void report(benchmark::State& state, const std::string& name, double seconds_per_call, double items,
            const char* unit) {
    state.counters[unit] = items / seconds_per_call;
    const int threads = int(state.range(0));
    seconds[name + "/" + std::to_string(threads)] = seconds_per_call;
    // Only a row with more than one thread, and only after the 1-thread row of the same name has
    // stored its time; Arg(1) is registered before Arg(8).
    if (threads > 1 && seconds.count(name + "/1")) state.counters["speedup_vs_1"] = seconds[name + "/1"] / seconds_per_call;
    // The twin stores times only under RenderMesh and Triplanar, so PointCloud and TangentBaking
    // never get x_twin.
    if (seconds.count(name + "/twin")) state.counters["x_twin"] = seconds[name + "/twin"] / seconds_per_call;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["reported_MiB"] = reported_figure / 1048576.0;
}

// Times each call with steady_clock and returns the mean over the iterations. A call that returns
// nonzero marks the row failed, but its time is still added.
template <class Call>
double time_calls(benchmark::State& state, Call&& call) {
    double total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (call() != 0) state.SkipWithError("the export failed");
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return total / double(state.iterations());
}

// The twin: each fitted triangle's box swept in row order on one thread, keeping the maximum.
void BM_RenderMeshTwin(benchmark::State& state) {
    // Clips each triangle's box to the grid with floor and ceil: x spanning 10.3 to 12.6 sweeps
    // columns 10 through 13.
    const int size = 2048;
    MeshRasterizerParameters p = raster_test::record(size, size);
    const auto points = naive::fit(terrain().points(), p);
    const auto indices = terrain().indices();
    std::vector<float> heights(size_t(size) * size);
    const double s = time_calls(state, [&] {
        // The zeroed grid is the floor of the maximum, so cells that no triangle covers stay 0.
        std::fill(heights.begin(), heights.end(), 0.0f);
        for (size_t t = 0; t * 3 < indices.size(); ++t) {
            const naive::V3 a = points[indices[3 * t]], b = points[indices[3 * t + 1]], c = points[indices[3 * t + 2]];
            const int x0 = std::max(0, int(std::floor(std::min({a.x, b.x, c.x}))));
            const int x1 = std::min(size - 1, int(std::ceil(std::max({a.x, b.x, c.x}))));
            const int y0 = std::max(0, int(std::floor(std::min({a.y, b.y, c.y}))));
            const int y1 = std::min(size - 1, int(std::ceil(std::max({a.y, b.y, c.y}))));
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) {
                    const float h = naive::grown_height(a, b, c, x, y);
                    float& cell = heights[size_t(y) * size + x];
                    // Keeps the highest grown height, so where triangles overlap the topmost one
                    // wins whatever the drawing order.
                    if (h > cell) cell = h;
                }
        }
        benchmark::DoNotOptimize(heights.data());
        return 0;
    });
    // Counts triangles as indices / 3, while the export rows use terrain().triangles.size().
    state.counters["triangles/s"] = double(indices.size() / 3) / s;
    seconds["RenderMesh/twin"] = s;
    // The same time is stored under both names, so Triplanar's x_twin compares against the plain
    // drawing without displacement.
    seconds["Triplanar/twin"] = s;
}

void BM_RenderMesh(benchmark::State& state) {
    // A row whose thread count cannot be set returns before it creates a queue.
    if (!bench_runtime::set_thread_count(state, size_t(state.range(0)))) return;
    const InteropBridge bridge = recording_bridge();
    VelunSyclQueue* queue = CreateSyclQueue("cpu", &bridge);
    std::vector<float> heights(size_t(2048) * 2048);
    const double s = time_calls(state, [&] {
        // The clear and the parameter record are rebuilt inside the timed call, so each call draws
        // onto an empty grid.
        std::fill(heights.begin(), heights.end(), 0.0f);
        MeshRasterizerParameters p = raster_test::record(2048, 2048);
        return MeshRasterizer_RenderMesh(queue, terrain().get(), heights.data(), nullptr, &p, &bridge);
    });
    DestroySyclQueue(queue);
    report(state, "RenderMesh", s, double(terrain().triangles.size()), "triangles/s");
}

void BM_Triplanar(benchmark::State& state) {
    if (!bench_runtime::set_thread_count(state, size_t(state.range(0)))) return;
    const InteropBridge bridge = recording_bridge();
    VelunSyclQueue* queue = CreateSyclQueue("cpu", &bridge);
    raster_test::OwnedMesh& mesh = terrain();
    // One upward normal per vertex, written into the shared mesh. The same map, filled with 0.01,
    // is passed for all three displacement inputs.
    mesh.normals.assign(mesh.vertices.size(), MeshVec3{0, 0, 1, 0});
    std::vector<float> heights(size_t(2048) * 2048), map(size_t(2048) * 2048, 0.01f);
    const double s = time_calls(state, [&] {
        std::fill(heights.begin(), heights.end(), 0.0f);
        MeshRasterizerParameters p = raster_test::record(2048, 2048);
        p.displacement_scale = 1.0f;
        return MeshRasterizer_RenderMeshWithTriplanarDisplacement(queue, mesh.get(), heights.data(), map.data(),
                                                                  map.data(), map.data(), &p, &bridge);
    });
    DestroySyclQueue(queue);
    report(state, "Triplanar", s, double(mesh.triangles.size()), "triangles/s");
}

void BM_PointCloud(benchmark::State& state) {
    if (!bench_runtime::set_thread_count(state, size_t(state.range(0)))) return;
    const InteropBridge bridge = recording_bridge();
    VelunSyclQueue* queue = CreateSyclQueue("cpu", &bridge);
    // Fixed seed, so every row draws the same cloud: x and y lie in [0, 2048) and z in [0, 2.048).
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(0.0f, 2048.0f);
    std::vector<float> points;
    // Stored flat as x, y, z triples, 300,000 floats for the 100,000 points.
    for (int i = 0; i < 100000; ++i) points.insert(points.end(), {d(rng), d(rng), d(rng) * 0.001f});
    std::vector<float> heights(size_t(2048) * 2048), values(heights.size());
    const double s = time_calls(state, [&] {
        MeshRasterizerParameters p = raster_test::record(2048, 2048);
        p.point_count = 100000;
        return MeshRasterizer_RenderPointCloud(queue, points.data(), heights.data(), values.data(), &p, &bridge);
    });
    DestroySyclQueue(queue);
    report(state, "PointCloud", s, 100000.0, "points/s");
}

void BM_TangentBaking(benchmark::State& state) {
    if (!bench_runtime::set_thread_count(state, size_t(state.range(0)))) return;
    const InteropBridge bridge = recording_bridge();
    VelunSyclQueue* queue = CreateSyclQueue("cpu", &bridge);
    // Its own 129-vertex mesh, not the shared terrain.
    raster_test::OwnedMesh mesh = raster_test::terrain_mesh(129, 5, 0.05f);
    const size_t cells = size_t(1024) * 1024;
    std::vector<float> heights(cells), r(cells), g(cells), b(cells);
    // i % 1024 is the column, so the heights vary only along x, by 0.05 around 0.5.
    for (size_t i = 0; i < cells; ++i) heights[i] = 0.5f + 0.05f * std::sin(float(i % 1024) * 0.02f);
    std::vector<MeshRasterizerVec2> texels(cells);
    const double s = time_calls(state, [&] {
        MeshRasterizerParameters p = raster_test::record(1024, 1024);
        p.height_scale = 1.0f;
        return MeshRasterizer_ComputeTangentSpaceNormals(queue, mesh.get(), heights.data(), r.data(), g.data(),
                                                         b.data(), texels.data(), &p, &bridge);
    });
    DestroySyclQueue(queue);
    report(state, "TangentBaking", s, double(cells), "texels/s");
}

}  // namespace

// The twin is registered first, so its times are present when the export rows call report. Each
// export row averages exactly 3 calls.
BENCHMARK(BM_RenderMeshTwin)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RenderMesh)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Triplanar)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PointCloud)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TangentBaking)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
