// What each build of shape_rows.cpp defines, one namespace per build.
#pragma once

#include <stdint.h>

namespace parallel_erosion {

// Per-level constants of the slope shaping: cell scale, shape weight and its kappa, gain, strength.
struct ShapeConstants {
    float B, omega, kappa, gain, strength;
};

}  // namespace parallel_erosion

#define VELUN_SHAPE_BUILD_ENTRIES(build)                                                                       \
    namespace parallel_erosion::build {                                                                        \
    void shape_row(const ShapeConstants& k, const float* up, const float* row, const float* down, float* change, \
                   int32_t width);                                                                             \
    }

VELUN_SHAPE_BUILD_ENTRIES(sse2)
VELUN_SHAPE_BUILD_ENTRIES(sse42)
VELUN_SHAPE_BUILD_ENTRIES(avx2)
VELUN_SHAPE_BUILD_ENTRIES(avx512)
