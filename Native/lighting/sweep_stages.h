#pragma once

#include <cstdint>

#include "lighting/ray_sets.h"

namespace ispc_lighting {

// How N (ray, line) items are cut into sweep tasks: about sqrt(N) tasks of whole lane groups, or
// at least one task per hardware thread when N is small. Task t starts at item t * chunk_size.
struct TaskSplit {
    int32_t chunk_size;
    int32_t task_count;
    int32_t remainder;
    int32_t items_of(int32_t task) const {
        return remainder > 0 && task == task_count - 1 ? remainder : chunk_size;
    }
};

TaskSplit split_tasks(int32_t items, int32_t hardware_threads, int32_t lanes);

// The processor's hardware threads; a platform that reports none counts as one.
int32_t hardware_threads();

// The horizontal size of one cell in height units.
inline float cell_size_of(float extent, int32_t width, float height_scale) {
    return extent / (float(width) * height_scale);
}

// shadow = (sun rays reaching the cell) / sun_ray_count, over a width x width grid.
void raytrace_shadows(const float* heights, int32_t width, float cell_size, const RaySet& sun, int32_t sun_ray_count,
                      float* shadow);

// ao = max(0, sum of trunc(2^18 n . d) over the kept directions reaching the cell) / (2^16 * total).
void raytrace_ao(const float* heights, const float* normal_x, const float* normal_y, const float* normal_z,
                 int32_t width, float cell_size, const RaySet& ambient, AmbientCount count, float* ao);

}  // namespace ispc_lighting
