/* Particle erosion: the settings record shared by ParallelErosionSimulation (GPU libraries)
 * and ParallelErosion_Erode (Velun.Native). Both read exactly the first 84 bytes and never
 * write the host's record. */
#ifndef VELUN_EROSION_H
#define VELUN_EROSION_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"

typedef struct ParallelErosionParameters {
    int32_t width;             /* columns of every grid */
    int32_t height;            /* rows of every grid */
    float extent;              /* world size of the grid's width */
    float height_scale;
    float feature_size;        /* soft-clamped; sets the level count */
    float unused_20;           /* never read */
    float rounds_factor;       /* multiplies the scheduled rounds of every level */
    float unused_28;           /* zeroed in the libraries' copy */
    int32_t seed;
    float erosion_strength;
    float unused_40;           /* zeroed in the CPU library's copy */
    float shape_amount;        /* slope shaping runs only when > 0 */
    float shape_weight;
    float shape_scale;
    float steep_factor;
    float steep_angle;         /* degrees */
    float low_slope_deposit;
    float low_slope_angle;     /* degrees */
    float band_deposit;
    float band_angle;          /* degrees */
    float carry_blend;
} ParallelErosionParameters;

VELUN_STATIC_ASSERT(sizeof(ParallelErosionParameters) == 84, "erosion parameters are 84 bytes");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, extent) == 8, "extent at 8");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, feature_size) == 16, "feature_size at 16");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, rounds_factor) == 24, "rounds_factor at 24");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, seed) == 32, "seed at 32");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, erosion_strength) == 36, "erosion_strength at 36");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, shape_amount) == 44, "shape_amount at 44");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, shape_scale) == 52, "shape_scale at 52");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, steep_angle) == 60, "steep_angle at 60");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, low_slope_angle) == 68, "low_slope_angle at 68");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, band_angle) == 76, "band_angle at 76");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParameters, carry_blend) == 80, "carry_blend at 80");

#ifdef __cplusplus
namespace parallel_erosion {
using Parameters = ::ParallelErosionParameters;
}
#endif

#endif
