// CPU lighting: every kernel build this processor runs, forced through the test hook, beside the
// plain twin of the tests (row kernels at 512^2 and sweeps at 1024^2 with 37 sun rays and the
// level-3 ambient set, single-threaded); then ShadeIspc at 2048^2 with every stage on 1 to 8
// threads, with its peak memory next to the figure it reports.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <velun/native_lighting.h>

#include "interop/native_bridge.h"
#include "lighting/lighting_kernels.h"
#include "lighting/ray_sets.h"
#include "native_lighting/naive_lighting.h"
#include "peak_memory.h"
#include "support/grids.h"

namespace {

using lighting_kernels::kernel_build;
namespace hook = lighting_kernels::testing;

// One case per entry for each benchmark below. A build this processor cannot run still gets its
// case, which `usable` reports as skipped; -1 selects the twin.
constexpr int builds[] = {int(kernel_build::sse2), int(kernel_build::sse42), int(kernel_build::avx2),
                          int(kernel_build::avx512), -1};  // -1: the twin

std::vector<float> terrain(int32_t n) {
    // Heights are scaled by n * 0.1, so relief grows with the side: each value is multiplied by
    // 51.2 at 512 and by 102.4 at 1024.
    auto h = test_grids::waves(n, 9, 3.0f, 2.0f, 5.0f);
    for (float& v : h) v *= float(n) * 0.1f;
    return h;
}

// Returns false after marking the case skipped, and only for a build index the hook says cannot
// run here. Otherwise it records the kernel's lane count; the twin never goes through the hook and
// counts as 1 lane.
bool usable(benchmark::State& state, int build) {
    if (build >= 0 && !hook::runs_here(kernel_build(build))) {
        state.SkipWithError("build not supported by this processor");
        return false;
    }
    state.counters["lanes"] = build >= 0 ? hook::build(kernel_build(build)).lanes : 1;
    return true;
}

// Normals and diffuse light of every row of a 512^2 grid.
void BM_RowKernels(benchmark::State& state) {
    const int build = int(state.range(0));
    if (!usable(state, build)) return;
    constexpr int32_t n = 512;
    const auto h = terrain(n);
    std::vector<float> nx(h.size()), ny(h.size()), nz(h.size()), d(h.size());
    for (auto _ : state) {
        // The kernels take a row index, so every row of the grid is one pair of calls per
        // iteration.
        for (int32_t y = 0; y < n; ++y) {
            if (build >= 0) {
                const auto& k = hook::build(kernel_build(build));
                k.normals(n, n, -1.0f, 1.0f, 32.0f, h.data(), nx.data(), ny.data(), nz.data(), y);
                // Runs after the normals of the same row because it reads the nx, ny and nz that
                // call just wrote.
                k.diffuse(n, 0.48f, 0.36f, 0.8f, nx.data(), ny.data(), nz.data(), d.data(), y);
            } else {
                naive_lighting::normals_row<false>(n, n, -1.0f, 1.0f, 32.0f, h.data(), nx.data(), ny.data(), nz.data(),
                                                   y, naive_lighting::estimate12);
                for (int32_t x = 0; x < n; ++x) {
                    // The index is computed in int32 before the cast; at n = 512 the largest value
                    // is 262143.
                    const size_t i = size_t(y * n + x);
                    d[i] = naive_lighting::diffuse<false>(nx[i], ny[i], nz[i], 0.48f, 0.36f, 0.8f);
                }
            }
        }
        benchmark::DoNotOptimize(d.data());
    }
    // The iteration-invariant rate multiplies the 262144 cells of one iteration by the iteration
    // count and divides by the time.
    state.counters["cells/s"] = benchmark::Counter(double(n) * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RowKernels)->ArgName("build")->Apply([](auto* b) {
    for (int x : builds) b->Arg(x);
})->Unit(benchmark::kMillisecond);

// All sun-ray items (37 rays) or ambient items (level 3) of a 1024^2 grid in one task.
void BM_Sweeps(benchmark::State& state) {
    const int build = int(state.range(0));
    // The second argument picks the ambient-occlusion sweep (1) or the sun-shadow sweep (0).
    const bool occlusion = state.range(1) != 0;
    if (!usable(state, build)) return;
    constexpr int32_t n = 1024;
    const auto h = terrain(n);
    // Flat normals pointing up for every cell; only the occlusion sweeps read them.
    const std::vector<float> nx(h.size(), 0.0f), ny(h.size(), 0.0f), nz(h.size(), 1.0f);
    ispc_lighting::RaySet rays;
    const float light[3] = {0.48f, 0.36f, 0.8f};
    int32_t count = 0;
    // count is the kept level-3 ambient directions, or the sun rays for this light with mode 3 and
    // diameter 1.
    if (occlusion)
        count = ispc_lighting::direct_ambient_rays(rays, 3).kept;
    else
        count = int32_t(ispc_lighting::direct_sun_rays(rays, light, 3, 1.0f));
    std::vector<int32_t> hits(h.size());
    // One item per row and direction. With 37 sun rays at 1024 that is 37888 items, passed both as
    // the range 0..items and as the total, so one call covers all of them.
    const int32_t items = n * count;
    for (auto _ : state) {
        // Cleared before every run so each run starts from the same zeroed buffer.
        std::fill(hits.begin(), hits.end(), 0);
        if (build >= 0) {
            const auto& k = hook::build(kernel_build(build));
            if (occlusion)
                k.ao(h.data(), hits.data(), nx.data(), ny.data(), nz.data(), n, rays.ray_dx.data(), rays.ray_dy.data(),
                     rays.ray_dz.data(), rays.ray_offset_x.data(), rays.ray_offset_y.data(), nullptr, 1.0f, 0, items,
                     items);
            else
                k.shadows(h.data(), hits.data(), n, rays.ray_dx.data(), rays.ray_dy.data(), rays.ray_dz.data(),
                          rays.ray_offset_x.data(), rays.ray_offset_y.data(), 1.0f, 0, items, items);
        } else {
            // The last field is nullptr, matching the null the hook's ao call passes in the same
            // position.
            const naive_lighting::Rays r{rays.ray_dx.data(), rays.ray_dy.data(), rays.ray_dz.data(),
                                         rays.ray_offset_x.data(), rays.ray_offset_y.data(), nullptr};
            if (occlusion)
                naive_lighting::sweep<false, true>(h.data(), hits.data(), nx.data(), ny.data(), nz.data(), n, r, 1.0f,
                                                   0, items);
            else
                naive_lighting::sweep<false, false>(h.data(), hits.data(), nullptr, nullptr, nullptr, n, r, 1.0f, 0,
                                                    items);
        }
        benchmark::DoNotOptimize(hits.data());
    }
    // Per iteration this counts n * n * count directions: 1024^2 * 37 is about 38.8 million for
    // the sun rays.
    state.counters["cell_directions/s"] =
        benchmark::Counter(double(n) * n * count, benchmark::Counter::kIsIterationInvariantRate);
}
// Each build gets both sweep kinds. Iterations(1) because a single sweep of the whole grid is the
// measured unit.
BENCHMARK(BM_Sweeps)->ArgNames({"build", "occlusion"})->Apply([](auto* b) {
    for (int x : builds) b->Args({x, 0})->Args({x, 1});
})->Unit(benchmark::kMillisecond)->Iterations(1);

// Last byte count the library passed to memory_allocated. A plain function is needed because the
// bridge holds a function pointer.
int64_t reported = 0;
void remember(int64_t bytes) { reported = bytes; }

void BM_ShadeIspc(benchmark::State& state) {
    // Caps TBB's parallelism until this object is destroyed at the end of the case.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
    constexpr int32_t n = 2048;
    const auto h = terrain(n);
    std::vector<float> heights = h, diffuse(h.size()), shadow(h.size()), ao(h.size()), r(h.size()), g(h.size()),
                       b(h.size());
    LightingParameters p{};
    p.width = p.height = n;
    p.extent = float(n), p.height_scale = 1.0f;
    p.light_direction[0] = 0.48f, p.light_direction[1] = 0.36f, p.light_direction[2] = 0.8f;
    p.sun_ray_mode = 3, p.light_diameter = 1.0f, p.icosphere_level = 3;
    p.intensity = p.sun_strength = p.sky_strength = 1.0f, p.tint = 1.0f;
    p.direct = p.sky = p.shadows = p.ao = 1;
    InteropBridge bridge = velun::do_nothing_bridge;
    // Only the allocation callback is replaced; the rest come from do_nothing_bridge.
    bridge.memory_allocated = remember;
    auto shade = [&] {
        return ShadeIspc(&p, heights.data(), diffuse.data(), shadow.data(), ao.data(), r.data(), g.data(), b.data(),
                         nullptr, nullptr, nullptr, &bridge);
    };
    // Runs shade once while metering memory, before the timed loop; that loop then makes its own
    // call.
    const double peak = bench_memory::peak_extra_bytes(shade);
    for (auto _ : state)
        if (shade() != 0) state.SkipWithError("ShadeIspc failed");
    // 37 sun rays and 371 kept ambient directions per cell
    state.counters["cell_directions/s"] =
        benchmark::Counter(double(n) * n * (37 + 371), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = double(state.range(0));
    // 1048576 bytes to the MiB.
    state.counters["peak_MiB"] = peak / 1048576.0;
    state.counters["reported_MiB"] = double(reported) / 1048576.0;
}
BENCHMARK(BM_ShadeIspc)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
