/*
 * Cuts the (ray, line) items of a sweep into tasks and runs them in parallel into one integer hit
 * grid, which the kernels add to atomically. It then converts each row of that grid to floats. The
 * first parallel_for returns only after every task has finished, so resolving never sees a partial
 * count.
 */
#include "lighting/sweep_stages.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "lighting/lighting_kernels.h"

namespace ispc_lighting {

namespace {

// Rounds up for positive operands: 7 and 2 give 4.
int32_t ceil_div(int32_t a, int32_t b) { return a / b + (a % b > 0 ? 1 : 0); }

// Runs every task of the split in parallel into a zeroed hit grid, then resolves its rows.
template <class Sweep, class Resolve>
void sweep_and_resolve(int32_t width, int32_t items, Sweep sweep, Resolve resolve) {
    // Width by width: the sweeps treat the heights as a square grid.
    std::vector<int32_t> hits(size_t(width) * size_t(width), 0);
    const TaskSplit split = split_tasks(items, hardware_threads(), lighting_kernels::lane_count());
    tbb::parallel_for(int32_t(0), split.task_count,
                      [&](int32_t task) { sweep(hits.data(), task, split.chunk_size, split.items_of(task)); });
    tbb::parallel_for(int32_t(0), width, [&](int32_t row) { resolve(hits.data(), row); });
}

}  // namespace

TaskSplit split_tasks(int32_t items, int32_t threads, int32_t lanes) {
    const int32_t g = int32_t(std::sqrt(double(items)));
    int32_t chunk, tasks;
    // 100 items on 8 threads give g = 10, 16 tasks of 6 and a remainder of 4, so 17 tasks; 0 items
    // give 8 empty tasks.
    if (g < 2 * threads) {
        tasks = std::max(threads * ceil_div(g, threads), threads);
        chunk = items / tasks;
    } else {
        // 10000 items with 8 lanes give chunk 104 (whole lane groups), 96 tasks and 16 left over,
        // so 97 tasks.
        const int32_t q = items / g;
        chunk = lanes * ceil_div(q, lanes);
        tasks = items / chunk;
    }
    const int32_t remainder = items - chunk * tasks;
    return {chunk, tasks + (remainder > 0 ? 1 : 0), remainder};
}

int32_t hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : int32_t(n);
}

void raytrace_shadows(const float* heights, int32_t width, float cell_size, const RaySet& sun, int32_t sun_ray_count,
                      float* shadow) {
    sweep_and_resolve(
        width, width * sun_ray_count,
        [&](int32_t* hits, int32_t task, int32_t chunk, int32_t count) {
            lighting_kernels::sweep_shadows(heights, hits, width, sun.ray_dx.data(), sun.ray_dy.data(),
                                            sun.ray_dz.data(), sun.ray_offset_x.data(), sun.ray_offset_y.data(),
                                            cell_size, task, chunk, count);
        },
        [&](const int32_t* hits, int32_t row) {
            lighting_kernels::resolve_shadows_row(width, hits, shadow, 1.0f / float(sun_ray_count), row);
        });
}

void raytrace_ao(const float* heights, const float* normal_x, const float* normal_y, const float* normal_z,
                 int32_t width, float cell_size, const RaySet& ambient, AmbientCount count, float* ao) {
    sweep_and_resolve(
        width, width * count.kept,
        [&](int32_t* hits, int32_t task, int32_t chunk, int32_t items) {
            lighting_kernels::sweep_ao(heights, hits, normal_x, normal_y, normal_z, width, ambient.ray_dx.data(),
                                       ambient.ray_dy.data(), ambient.ray_dz.data(), ambient.ray_offset_x.data(),
                                       ambient.ray_offset_y.data(), nullptr, cell_size, task, chunk, items);
        },
        [&](const int32_t* hits, int32_t row) {
            // Unweighted rays with n . d = 1 add 2^18 each, so a cell open to every kept direction
            // resolves to 4 * kept / total.
            lighting_kernels::resolve_ao_row(width, hits, ao, 1.0f / float(count.total << 16), row);
        });
}

}  // namespace ispc_lighting
