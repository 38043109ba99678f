// What each build of box_blur_rows.cpp defines, one namespace per build.
#pragma once

#include <stdint.h>

// Expanding this with a build name declares that build's five entry points inside
// blur_kernels::<build>, so every build offers the same signatures under its own namespace.
// box_blur_rows_with_inverse takes one extra float, the value inverse() returns for a window
// length.
#define VELUN_BLUR_BUILD_ENTRIES(build)                                                                        \
    namespace blur_kernels::build {                                                                            \
    void box_blur_rows(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,      \
                       int32_t first_row, int32_t num_rows);                                                   \
    void box_blur_rows_narrow(const float* src, float* dst, int32_t row_length, int32_t row_count,             \
                              float radius, int32_t first_row, int32_t num_rows);                              \
    void box_blur_rows_wide(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,  \
                            int32_t first_row, int32_t num_rows);                                              \
    void box_blur_rows_with_inverse(const float* src, float* dst, int32_t row_length, int32_t row_count,       \
                                    float radius, int32_t first_row, int32_t num_rows, float inverse);         \
    float inverse(float window_length);                                                                        \
    }

// There is one expansion per build (scalar, sse42, avx2, avx512). Because each set of declarations
// sits in its own namespace, the identically named functions of all four builds can be declared
// and called side by side without their symbols clashing.
VELUN_BLUR_BUILD_ENTRIES(scalar)
VELUN_BLUR_BUILD_ENTRIES(sse42)
VELUN_BLUR_BUILD_ENTRIES(avx2)
VELUN_BLUR_BUILD_ENTRIES(avx512)
