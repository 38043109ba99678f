// What each build of kernels.cpp defines, one namespace per build.
#pragma once

#include <stdint.h>

// Declares, inside lighting_kernels::<build>, one identical set of entry points per build, so
// callers choose a build purely by namespace. Each build's kernels.cpp supplies the definitions
// with these exact signatures. The row functions process one row given by its index. The two
// sweeps take task_index, chunk_size and item_count, so one call covers a single chunk of the ray
// work and writes integer hit counts. The resolve functions later scale those counts into floats.
// lanes is each build's own constant.
#define VELUN_LIGHTING_BUILD_ENTRIES(build)                                                                     \
    namespace lighting_kernels::build {                                                                         \
    extern const int32_t lanes;                                                                                 \
    void normals_row(int32_t width, int32_t height, float scale_x, float scale_y, float vertical,               \
                     const float* heights, float* normal_x, float* normal_y, float* normal_z, int32_t row);     \
    void diffuse_row(int32_t width, float light_x, float light_y, float light_z, const float* normal_x,         \
                     const float* normal_y, const float* normal_z, float* diffuse, int32_t row);                \
    void compose_row(int32_t width, const float* diffuse, const float* shadow, const float* ao,                 \
                     const float* tint_r, const float* tint_g, const float* tint_b, float* out_r, float* out_g, \
                     float* out_b, const float* sun_color, const float* sky_color, float tint, bool direct,     \
                     bool sky, bool shadows, bool ao_on, int32_t row);                                          \
    void resolve_shadows_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row);         \
    void resolve_ao_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row);              \
    void sweep_shadows(const float* heights, int32_t* hits, int32_t width, const float* ray_dx,                 \
                       const float* ray_dy, const float* ray_dz, const float* ray_offset_x,                     \
                       const float* ray_offset_y, float cell_size, int32_t task_index, int32_t chunk_size,      \
                       int32_t item_count);                                                                     \
    void sweep_ao(const float* heights, int32_t* hits, const float* normal_x, const float* normal_y,            \
                  const float* normal_z, int32_t width, const float* ray_dx, const float* ray_dy,               \
                  const float* ray_dz, const float* ray_offset_x, const float* ray_offset_y,                    \
                  const float* ray_weights, float cell_size, int32_t task_index, int32_t chunk_size,            \
                  int32_t item_count);                                                                          \
    }

// The four namespaces line up with the four isa_build values, sse2 serving as the baseline x86-64
// build.
VELUN_LIGHTING_BUILD_ENTRIES(sse2)
VELUN_LIGHTING_BUILD_ENTRIES(sse42)
VELUN_LIGHTING_BUILD_ENTRIES(avx2)
VELUN_LIGHTING_BUILD_ENTRIES(avx512)
