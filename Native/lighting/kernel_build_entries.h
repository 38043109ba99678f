// What each build of row_kernels.cpp defines, one namespace per build.
#pragma once

#include <stdint.h>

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
    }

VELUN_LIGHTING_BUILD_ENTRIES(sse2)
VELUN_LIGHTING_BUILD_ENTRIES(sse42)
VELUN_LIGHTING_BUILD_ENTRIES(avx2)
VELUN_LIGHTING_BUILD_ENTRIES(avx512)
