// Mesh conversion: Delaunay triangulation and meshing of a large point cloud, OBJ reading in MB/s beside the
// OBJ library's own file reader on the same file, and regular and adaptive meshing of a
// 2048 x 2048 field in vertices per second, with and without normals (2 smoothing passes), on 1 to
// 8 threads with the speed-up over one thread and the peak resident memory next to the figure
// reported to the host; the regular mesher beside a plain single-threaded loop writing its arrays;
// mesh files through the import helper beside the same import in this process (PLY binary and
// GLB, a 16 x 16 and a 2048 x 2048 grid).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <tbb/global_control.h>
#include <tiny_obj_loader.h>
#include <velun/mesh.h>

#include "common/delaunator.h"
#include "common/large_buffer.h"
#include "mesh/mesh_files.h"
#include "support/grids.h"
#include "timing.h"

namespace {

int64_t reported_bytes = 0;
void record_allocated(int64_t bytes) { reported_bytes = bytes; }
void ignore_released(int64_t) {}
void no_progress(double) {}
bool not_cancelled() { return false; }
void no_text(const char*) {}
const InteropBridge bridge = {no_progress, not_cancelled, no_text, no_text, no_text, record_allocated, ignore_released,
                              nullptr};

// Peak resident set since the last reset, from the kernel's own high-water mark.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_mb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    for (double kb; in >> key;) {
        if (key == "VmHWM:") {
            in >> kb;
            return kb / 1024.0;
        }
    }
    return 0.0;
}

void memory_counters(benchmark::State& state, double peak) {
    state.counters["peak_MB"] = peak;
    state.counters["reported_MB"] = double(reported_bytes) / (1024.0 * 1024.0);
}

// ---- Delaunay -------------------------------------------------------------------------

// The triangulation alone, on the doubles the mesher hands it.
void BM_Delaunator(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(0.0f, 1000.0f);
    std::vector<double> coords(2 * n);
    for (double& v : coords) v = double(d(rng));
    reset_peak();
    for (auto _ : state) {
        delaunator::Delaunator triangulation(coords);
        benchmark::DoNotOptimize(triangulation.triangles.data());
    }
    state.counters["points/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MB"] = peak_mb();
}

void BM_PointCloudToMesh(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(0.0f, 1000.0f);
    std::vector<float> points(3 * n);
    for (float& v : points) v = d(rng);
    reset_peak();
    for (auto _ : state) {
        InteropMesh* m = MeshPort_PointCloudToMesh(points.data(), uint32_t(n), 0, &bridge);
        if (m == nullptr) state.SkipWithError("failed");
        benchmark::DoNotOptimize(m);
        MeshPort_Destroy(m, &bridge);
    }
    state.counters["points/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
    memory_counters(state, peak_mb());
}

// ---- OBJ reading --------------------------------------------------------------------------

// A 1024 x 1024 grid as OBJ text (about 60 MB), written once.
const std::string& obj_file() {
    static const std::string path = [] {
        const std::string p = "/tmp/velun_mesh_bench_" + std::to_string(::getpid()) + ".obj";
        std::FILE* f = std::fopen(p.c_str(), "w");
        const int n = 1024;
        const auto heights = test_grids::uniform(size_t(n) * n, 3, 0.0f, 1.0f);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) std::fprintf(f, "v %.6f %.6f %.6f\n", c / 1023.0, heights[r * n + c], r / 1023.0);
        for (int r = 0; r + 1 < n; ++r)
            for (int c = 0; c + 1 < n; ++c) {
                const int e = r * n + c + 1;
                std::fprintf(f, "f %d %d %d\nf %d %d %d\n", e, e + n, e + 1, e + 1, e + n, e + n + 1);
            }
        std::fclose(f);
        std::atexit([] { std::remove(obj_file().c_str()); });
        return p;
    }();
    return path;
}

double file_mb(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return double(in.tellg()) / (1024.0 * 1024.0);
}

void BM_MeshPortLoadObj(benchmark::State& state) {
    const std::string& path = obj_file();
    reset_peak();
    for (auto _ : state) {
        InteropMesh* m = MeshPort_Load(path.c_str(), &bridge);
        if (m == nullptr || m->vertex_count == 0) state.SkipWithError("failed");
        MeshPort_Destroy(m, &bridge);
    }
    state.counters["MB/s"] = benchmark::Counter(file_mb(path), benchmark::Counter::kIsIterationInvariantRate);
    memory_counters(state, peak_mb());
}

void BM_TinyObjLoadObj(benchmark::State& state) {
    const std::string& path = obj_file();
    for (auto _ : state) {
        tinyobj::attrib_t attrib;
        std::vector<tinyobj::shape_t> shapes;
        std::vector<tinyobj::material_t> materials;
        std::string warn, err;
        if (!tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, path.c_str())) state.SkipWithError("failed");
        benchmark::DoNotOptimize(attrib.vertices.data());
    }
    state.counters["MB/s"] = benchmark::Counter(file_mb(path), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- Grid meshers ---------------------------------------------------------------------------

MeshPortParameters grid_params(uint32_t n, float vertical, bool normals) {
    MeshPortParameters p{};
    p.width = p.height = n;
    p.horizontal_extent = 1.0f;
    p.vertical_extent = vertical;
    p.compute_normals = normals;
    p.smoothing_iterations = normals ? 2 : 0;
    return p;
}

const std::vector<float>& field(uint32_t n) {
    static const auto heights = test_grids::waves(int32_t(n), 11, 3.0f, 2.0f, 5.0f);
    return heights;
}

using bench_timing::seconds;

using GridExport = InteropMesh* (*)(const float*, const MeshPortParameters*, const InteropBridge*);

// Seconds per call on one thread, by export and normals, for the speed-up of the later runs.
std::map<std::pair<GridExport, bool>, double> one_thread_seconds;

// Arguments: side, threads, normals (0 none, 1 normals and 2 smoothing passes).
template <GridExport Export>
void BM_GridMesher(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    const int threads = int(state.range(1));
    const bool normals = state.range(2) != 0;
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
    // A gentle height scale keeps the adaptive mesher's insertions to a few per steep edge.
    const MeshPortParameters p = grid_params(n, 0.02f, normals);
    const auto& heights = field(n);
    reset_peak();
    // The first call after a change of sizes also pays for the kernel gathering huge pages.
    MeshPort_Destroy(Export(heights.data(), &p, &bridge), &bridge);
    uint64_t vertices = 0;
    double time = 0;
    for (auto _ : state) {
        time += seconds([&] {
            InteropMesh* m = Export(heights.data(), &p, &bridge);
            if (m == nullptr) state.SkipWithError("failed");
            else vertices = m->vertex_count;
            MeshPort_Destroy(m, &bridge);
        });
    }
    const double per_call = time / double(state.iterations());
    if (threads == 1) one_thread_seconds[{Export, normals}] = per_call;
    const auto one = one_thread_seconds.find({Export, normals});
    // goal with normals: at least 5 on 8 threads
    if (one != one_thread_seconds.end()) state.counters["vs_1_thread"] = one->second / per_call;
    state.counters["vertices/s"] = benchmark::Counter(double(vertices), benchmark::Counter::kIsIterationInvariantRate);
    memory_counters(state, peak_mb());
}

// The regular mesher's arrays written by the plainest loop, into blocks allocated like the mesh
// record's (uninitialised, advised as huge pages), so that the ratio is the mesher's own work.
void plain_regular_mesher(const std::vector<float>& heights, uint32_t n) {
    const size_t vertex_count = size_t(n) * n, triangle_count = 2 * size_t(n - 1) * (n - 1);
    auto* v = new MeshVec3[vertex_count];
    auto* t = new MeshTriangle[triangle_count];
    large_buffer::advise_huge_pages(v, vertex_count * sizeof(MeshVec3));
    large_buffer::advise_huge_pages(t, triangle_count * sizeof(MeshTriangle));
    for (uint32_t r = 0; r < n; ++r)
        for (uint32_t c = 0; c < n; ++c) {
            const size_t i = size_t(r) * n + c;
            v[i] = {float(c) / float(n - 1), float(r) / float(n - 1), heights[i] * 0.02f, 0.0f};
        }
    for (uint32_t r = 0; r + 1 < n; ++r)
        for (uint32_t c = 0; c + 1 < n; ++c) {
            const uint32_t e = c + r * n;
            const size_t k = 2 * (size_t(r) * (n - 1) + c);
            t[k] = {{e, e + n, e + 1}, 0};
            t[k + 1] = {{e + 1, e + n, e + n + 1}, 0};
        }
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(t);
    benchmark::ClobberMemory();
    delete[] v;
    delete[] t;
}

// The regular mesher without normals and the plain loop (always one thread), timed in
// alternation so that both see the same machine. Arguments: side, threads of the mesher.
void BM_RegularMesherVsPlain(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(state.range(1)));
    const MeshPortParameters p = grid_params(n, 0.02f, false);
    const auto& heights = field(n);
    MeshPort_Destroy(MeshPort_HeightmapToMesh(heights.data(), &p, &bridge), &bridge);
    plain_regular_mesher(heights, n);
    double mesher_time = 0, plain_time = 0;
    for (auto _ : state) {
        mesher_time += seconds([&] {
            InteropMesh* m = MeshPort_HeightmapToMesh(heights.data(), &p, &bridge);
            if (m == nullptr) state.SkipWithError("failed");
            MeshPort_Destroy(m, &bridge);
        });
        state.PauseTiming();
        plain_time += seconds([&] { plain_regular_mesher(heights, n); });
        state.ResumeTiming();
    }
    const double calls = double(state.iterations());
    state.counters["mesher_ms"] = 1e3 * mesher_time / calls;
    state.counters["plain_ms"] = 1e3 * plain_time / calls;
    state.counters["mesher/plain"] = mesher_time / plain_time;  // goal on 1 thread: at most 1.3
}

// ---- Mesh files through the import helper ---------------------------------------------------

// A side x side grid mesh written once as GLB and as binary PLY; the path by format.
const std::string& grid_file(uint32_t side, bool ply) {
    static std::map<std::pair<uint32_t, bool>, std::string> files;
    auto& path = files[{side, ply}];
    if (!path.empty()) return path;
    const std::string stem = "/tmp/velun_mesh_bench_" + std::to_string(::getpid()) + "_" + std::to_string(side);
    const std::string glb = stem + ".glb";
    if (files[{side, false}].empty()) {
        const MeshPortParameters p = grid_params(side, 0.02f, false);
        const auto heights = test_grids::waves(int32_t(side), 11, 3.0f, 2.0f, 5.0f);
        InteropMesh* m = MeshPort_HeightmapToMesh(heights.data(), &p, &bridge);
        const MeshPortExportOptions placement{0, 0, 1, 1, 1, 0, {}, 0, 0, 0, 0};
        if (m == nullptr || !MeshPort_Save(glb.c_str(), m, &placement, &bridge)) std::abort();
        MeshPort_Destroy(m, &bridge);
        files[{side, false}] = glb;
        std::atexit([] {
            for (const auto& [key, file] : files) std::remove(file.c_str());
        });
    }
    if (ply) {
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(glb, 0);
        if (scene == nullptr || Assimp::Exporter().Export(scene, "plyb", stem + ".ply") != AI_SUCCESS) std::abort();
        path = stem + ".ply";
    }
    return files[{side, ply}];
}

// One file read in this process and through the helper, in alternation so both see the same
// machine. Arguments: side, format (0 GLB, 1 binary PLY). Goals: at most 1.15x for the large
// grid, at most 5 ms more for the small one.
void BM_ImportHelperVsInProcess(benchmark::State& state) {
    const std::string& path = grid_file(uint32_t(state.range(0)), state.range(1) != 0);
    double in_process = 0, helper = 0;
    uint32_t triangles = 0;
    for (auto _ : state) {
        in_process += seconds([&] {
            if (!mesh_port::import_in_process(path.c_str())) state.SkipWithError("in process failed");
        });
        helper += seconds([&] {
            InteropMesh* m = MeshPort_Load(path.c_str(), &bridge);
            if (m == nullptr) state.SkipWithError("helper failed");
            else triangles = m->triangle_count;
            MeshPort_Destroy(m, &bridge);
        });
    }
    const double calls = double(state.iterations());
    state.counters["in_process_ms"] = 1e3 * in_process / calls;
    state.counters["helper_ms"] = 1e3 * helper / calls;
    state.counters["helper/in_process"] = helper / in_process;
    state.counters["helper_extra_ms"] = 1e3 * (helper - in_process) / calls;
    state.counters["triangles"] = triangles;
}

}  // namespace

BENCHMARK(BM_ImportHelperVsInProcess)
    ->ArgNames({"side", "ply"})->ArgsProduct({{16}, {0, 1}})->Repetitions(5)->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportHelperVsInProcess)
    ->ArgNames({"side", "ply"})->ArgsProduct({{2048}, {0, 1}})->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly()->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Delaunator)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PointCloudToMesh)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshPortLoadObj)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TinyObjLoadObj)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegularMesherVsPlain)
    ->ArgNames({"side", "threads"})->ArgsProduct({{2048}, {1, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_GridMesher, MeshPort_HeightmapToMesh)
    ->ArgNames({"side", "threads", "normals"})
    ->ArgsProduct({{2048}, {1, 2, 4, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_TEMPLATE(BM_GridMesher, MeshPort_HeightmapToMeshWithAdaptiveSubdivision)
    ->ArgNames({"side", "threads", "normals"})
    ->ArgsProduct({{2048}, {1, 2, 4, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
