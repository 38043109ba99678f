// The host SYCL runtime against plain oneTBB loops doing the same work on 4096 x 4096 floats, and a
// barrier kernel shaped like a 32 x 32 median tile on 1024 x 1024.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

namespace {

// Each grid holds 4096 × 4096 = 16,777,216 floats, which is 64 MiB per grid, so every benchmark in
// this file moves the same amount of data.
constexpr std::size_t side = 4096;

// The input is filled with 1.5 and the output with 0. Every variant reads `in` and writes `out`,
// so the input never changes between iterations.
struct grids {
    std::vector<float> in = std::vector<float>(side * side, 1.5f);
    std::vector<float> out = std::vector<float>(side * side, 0.0f);
};

// This is the per-element work shared by all variants. It is cheap enough that the loops measure
// dispatch and memory traffic; for example, 1.5 maps to 1.375.
inline float work(float v) { return v * 0.75f + 0.25f; }

// One submission per iteration over two buffers that use the grids' memory, on an in-order host
// queue; launch(handler, src, dst) enqueues the kernel being timed.
template <class Launch>
void time_buffer_kernel(benchmark::State& state, Launch launch) {
    // `g` is declared before the buffers and so outlives them. The buffers use its memory through
    // `use_host_ptr` and write back into it when they are destroyed.
    hostsycl::testing::reset();
    grids g;
    sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
    sycl::buffer<float, 2> in(g.in.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr{}});
    sycl::buffer<float, 2> out(g.out.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr{}});
    for (auto _ : state) {
        q.submit([&](sycl::handler& h) {
            sycl::accessor src(in, h, sycl::read_only);
            sycl::accessor dst(out, h, sycl::write_only, sycl::no_init);
            launch(h, src, dst);
        });
        // Waiting inside the loop makes each iteration time one complete kernel, not just the
        // enqueue.
        q.wait();
    }
    // One item is counted per grid element per iteration.
    state.SetItemsProcessed(state.iterations() * side * side);
}

void tbb_loop(benchmark::State& state) {
    grids g;
    const float* in = g.in.data();
    float* out = g.out.data();
    for (auto _ : state) {
        // oneTBB splits the 4096 rows into chunks. Each chunk walks its rows in row-major order,
        // matching the buffer layout in the SYCL variants.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, side), [&](const tbb::blocked_range<std::size_t>& rows) {
            for (std::size_t y = rows.begin(); y != rows.end(); ++y)
                for (std::size_t x = 0; x < side; ++x) out[y * side + x] = work(in[y * side + x]);
        });
        // These two calls keep the stores to `out` from being optimized away, since nothing reads
        // `out` afterwards.
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(tbb_loop)->Unit(benchmark::kMillisecond)->UseRealTime();

void sycl_range_2d(benchmark::State& state) {
    time_buffer_kernel(state, [](sycl::handler& h, auto src, auto dst) {
        // This is the plain 2-D range form with no work-groups. It is the baseline that the
        // nd-range variants are compared against.
        h.parallel_for(sycl::range<2>(side, side), [=](sycl::item<2> it) { dst[it] = work(src[it]); });
    });
}
BENCHMARK(sycl_range_2d)->Unit(benchmark::kMillisecond)->UseRealTime();

void sycl_range_1d(benchmark::State& state) {
    hostsycl::testing::reset();
    grids g;
    sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
    // This variant uses device USM pointers instead of buffers and accessors, so the per-launch
    // cost has no accessor bookkeeping. The input is copied in once, before timing starts.
    float* in = sycl::malloc_device<float>(side * side, q);
    float* out = sycl::malloc_device<float>(side * side, q);
    q.memcpy(in, g.in.data(), side * side * sizeof(float)).wait();
    for (auto _ : state) {
        q.parallel_for(sycl::range<1>(side * side), [=](sycl::id<1> i) { out[i] = work(in[i]); });
        q.wait();
    }
    sycl::free(in, q);
    sycl::free(out, q);
    // `out` is never copied back. Only the kernel's run time matters here.
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(sycl_range_1d)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work as an nd-range of 16 x 16 groups without a barrier: groups must not cost fibers.
void sycl_nd_range_no_barrier(benchmark::State& state) {
    time_buffer_kernel(state, [](sycl::handler& h, auto src, auto dst) {
        // 16 × 16 groups give 256 work-items per group and 256 × 256 = 65,536 groups over the
        // grid.
        h.parallel_for(sycl::nd_range<2>(sycl::range<2>(side, side), sycl::range<2>(16, 16)),
                       [=](sycl::nd_item<2> it) { dst[it.get_global_id()] = work(src[it.get_global_id()]); });
    });
}
BENCHMARK(sycl_nd_range_no_barrier)->Unit(benchmark::kMillisecond)->UseRealTime();

// The nd-range and range forms of the same work launched in turns, each timed on its own, so their
// ratio comes from one run however the machine's load drifts; 1 and 8 threads.
void sycl_nd_range_over_range(benchmark::State& state) {
    hostsycl::testing::reset();
    // `range(0)` is the thread count, either 1 or 8, from the registration below.
    hostsycl::testing::set_thread_count(static_cast<std::size_t>(state.range(0)));
    grids g;
    sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
    sycl::buffer<float, 2> in(g.in.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr{}});
    sycl::buffer<float, 2> out(g.out.data(), sycl::range<2>(side, side), {sycl::property::buffer::use_host_ptr{}});
    // One lambda times either form with its own wait, so each form's seconds include only its own
    // launch and completion.
    auto timed = [&](bool nd) {
        const auto start = std::chrono::steady_clock::now();
        q.submit([&](sycl::handler& h) {
            sycl::accessor src(in, h, sycl::read_only);
            sycl::accessor dst(out, h, sycl::write_only, sycl::no_init);
            if (nd)
                h.parallel_for(sycl::nd_range<2>(sycl::range<2>(side, side), sycl::range<2>(16, 16)),
                               [=](sycl::nd_item<2> it) { dst[it.get_global_id()] = work(src[it.get_global_id()]); });
            else
                h.parallel_for(sycl::range<2>(side, side), [=](sycl::item<2> it) { dst[it] = work(src[it]); });
        });
        q.wait();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double range_seconds = 0.0, nd_seconds = 0.0;
    // The two forms alternate inside the same iteration, so any slowdown of the machine hits both
    // about equally.
    for (auto _ : state) {
        range_seconds += timed(false);
        nd_seconds += timed(true);
    }
    hostsycl::testing::reset();
    // A value above 1 means the nd-range form was slower than the plain range over the same
    // iterations.
    state.counters["nd_over_range"] = nd_seconds / range_seconds;
    // Each iteration runs both kernels, so it counts twice the grid.
    state.SetItemsProcessed(state.iterations() * side * side * 2);
}
BENCHMARK(sycl_nd_range_over_range)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A median-filter-shaped kernel: each 32 x 32 group loads its bordered 34 x 34 tile into local memory,
// waits at a barrier and takes the median of every 3 x 3 window.
void sycl_barrier_median_tile(benchmark::State& state) {
    hostsycl::testing::reset();
    hostsycl::testing::set_thread_count(static_cast<std::size_t>(state.range(0)));
    // Each 32 × 32 group needs a 34 × 34 tile: its own block plus a one-cell border on every side.
    constexpr std::size_t n = 1024, t = 32, tile = t + 2;
    std::vector<float> host_in(n * n), host_out(n * n);
    // The input holds whole numbers from 0 to 999 in a scrambled order, so the medians are not
    // trivial.
    for (std::size_t i = 0; i < n * n; ++i) host_in[i] = float((i * 2654435761u) % 1000);
    sycl::queue q(sycl::cpu_selector_v, sycl::property::queue::in_order{});
    sycl::buffer<float, 2> in(host_in.data(), sycl::range<2>(n, n), {sycl::property::buffer::use_host_ptr{}});
    sycl::buffer<float, 2> out(host_out.data(), sycl::range<2>(n, n), {sycl::property::buffer::use_host_ptr{}});
    auto launch = [&] {
        q.submit([&](sycl::handler& h) {
            sycl::accessor src(in, h, sycl::read_only);
            sycl::accessor dst(out, h, sycl::write_only, sycl::no_init);
            sycl::local_accessor<float, 2> cache(sycl::range<2>(tile, tile), h);
            h.parallel_for(sycl::nd_range<2>(sycl::range<2>(n, n), sycl::range<2>(t, t)), [=](sycl::nd_item<2> it) {
                const std::size_t ly = it.get_local_id(0), lx = it.get_local_id(1);
                // The tile's origin is one cell above and to the left of the group's block. For
                // group (0, 0) this is (−1, −1), which the clamp below folds onto row and column
                // 0, repeating the edge cells.
                const long gy0 = long(it.get_group(0) * t) - 1, gx0 = long(it.get_group(1) * t) - 1;
                // 1,024 work-items fill 1,156 tile cells in strided order. Items with linear index
                // below 132 load a second cell at k + 1024; the rest load one.
                for (std::size_t k = ly * t + lx; k < tile * tile; k += t * t) {
                    const long y = std::clamp(gy0 + long(k / tile), 0L, long(n) - 1);
                    const long x = std::clamp(gx0 + long(k % tile), 0L, long(n) - 1);
                    cache[k / tile][k % tile] = src[y][x];
                }
                // Without the barrier, an item could read border or neighbour cells that another
                // item has not yet loaded.
                it.barrier(sycl::access::fence_space::local_space);
                float v[9];
                for (int dy = 0; dy < 3; ++dy)
                    for (int dx = 0; dx < 3; ++dx) v[dy * 3 + dx] = cache[ly + dy][lx + dx];
                // `nth_element` puts the fifth smallest of the nine values at `v[4]`, which is the
                // median.
                std::nth_element(v, v + 4, v + 9);
                dst[it.get_global_id()] = v[4];
            });
        });
        q.wait();
    };
    // Untimed first launch: each worker maps its fiber stacks once, not on every launch.
    launch();
    for (auto _ : state) launch();
    hostsycl::testing::reset();
    state.SetItemsProcessed(state.iterations() * n * n);
}
// The arguments set the thread count through `range(0)`, with the 8-thread row registered first.
BENCHMARK(sycl_barrier_median_tile)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
