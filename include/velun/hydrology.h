/* Rivers and hydrological correction (Velun.Native). Both work on a square grid of
 * size x size floats, row-major with row stride `size`, owned by the caller. Records are
 * copied at entry and never written. */
#ifndef VELUN_HYDROLOGY_H
#define VELUN_HYDROLOGY_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "interop_bridge.h"

typedef struct HydrologyRiversParameters {
    int32_t size;              /* side of the square grid */
    int32_t height;            /* memory figure only; must be >= size */
    int32_t seed;              /* source draws, wandering directions and height noise */
    float meander;             /* wandering of river paths */
    float depth;               /* depth of the river beds */
    int32_t source_count;      /* river sources drawn; 0 draws none */
    float river_density;       /* traces per source (x 4000) */
    float variation;           /* strength of the height noise; path smoothing when > 0 */
    uint8_t use_water_surface; /* non-zero: river cells end at the smoothed water surface */
    uint8_t unused_33[3];      /* never read */
    int32_t extra_levels;      /* added to the level count (capped: the coarsest level keeps 2 x 2 cells) */
} HydrologyRiversParameters;

VELUN_STATIC_ASSERT(sizeof(HydrologyRiversParameters) == 40, "rivers parameters are 40 bytes");
VELUN_STATIC_ASSERT(offsetof(HydrologyRiversParameters, seed) == 8, "seed at 8");
VELUN_STATIC_ASSERT(offsetof(HydrologyRiversParameters, meander) == 12, "meander at 12");
VELUN_STATIC_ASSERT(offsetof(HydrologyRiversParameters, depth) == 16, "depth at 16");
VELUN_STATIC_ASSERT(offsetof(HydrologyRiversParameters, source_count) == 20, "source_count at 20");
VELUN_STATIC_ASSERT(offsetof(HydrologyRiversParameters, river_density) == 24, "river_density at 24");
VELUN_STATIC_ASSERT(offsetof(HydrologyRiversParameters, variation) == 28, "variation at 28");
VELUN_STATIC_ASSERT(offsetof(HydrologyRiversParameters, use_water_surface) == 32, "use_water_surface at 32");
VELUN_STATIC_ASSERT(offsetof(HydrologyRiversParameters, extra_levels) == 36, "extra_levels at 36");

typedef struct HydrologyCorrectionParameters {
    int32_t size;         /* side of the square grid */
    int32_t unused_4;     /* copied, never read */
    float breach_profile; /* > 0 sloped breach scaled by it, < 0 falling by 0.005/size per cell, 0 level */
} HydrologyCorrectionParameters;

VELUN_STATIC_ASSERT(sizeof(HydrologyCorrectionParameters) == 12, "correction parameters are 12 bytes");
VELUN_STATIC_ASSERT(offsetof(HydrologyCorrectionParameters, breach_profile) == 8, "breach_profile at 8");

#ifdef __cplusplus
namespace hydrology {
using RiversParameters = ::HydrologyRiversParameters;
using CorrectionParameters = ::HydrologyCorrectionParameters;
}
#endif

/* Carves river networks into `heights` (in place, clamped at 0) and fills the six outputs:
 * river_mask 1 on river cells else 0; river_depth the bed depth below the water surface;
 * water_surface before its final smoothing; direction_r/g the river direction x/y * 0.5 + 0.5
 * (0.5019608 off rivers); direction_b 0.5019608.
 * grids: size*size floats; `source_weights` may be null (else acceptance weight per cell).
 * Reports memory max(size*height*13, 64 MiB) allocated and released, progress 0 .. 100;
 * never asks is_cancelled. Same record and grids give the same bytes on any thread count;
 * the height noise is FastNoiseSIMD's for the processor's build, whose AVX2 values differ in
 * the last bits, so a processor with AVX2 and FMA and one without can carve different rivers.
 * returns 0 done, 3 error. Null record or grid (other than source_weights), size < 1,
 * height < size or a memory figure beyond 64 bits: 3 with nothing called or written. A meander,
 * depth, river_density or variation that is not finite: 3 with an "Error: ..." text through
 * log_error, nothing else called or written. */
VELUN_API int32_t Rivers(const HydrologyRiversParameters* params, float* heights, const float* source_weights,
                         float* river_mask, float* river_depth, float* water_surface, float* direction_r,
                         float* direction_g, float* direction_b, InteropBridge bridge);

/* Breaches closed depressions of `heights` (in place, clamped at 0) so that it drains to
 * the border, coarse to fine. grid: size*size floats. Progress 0 at start, then every 2 %;
 * no memory report; never asks is_cancelled.
 * returns 0 done, 3 error. Null record or grid, or size < 1: 3 with nothing called or written.
 * A breach_profile that is not finite: 3 with an "Error: ..." text, the grid untouched. */
VELUN_API int32_t HydrologicalCorrection(const HydrologyCorrectionParameters* params, float* heights,
                                         InteropBridge bridge);

#endif
