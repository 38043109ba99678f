/* Particle erosion: the settings record shared by ParallelErosionSimulation (GPU libraries)
 * and ParallelErosion_Erode (Velun.Native). Both read exactly the first 84 bytes and never
 * write the host's record. */
#ifndef VELUN_EROSION_H
#define VELUN_EROSION_H

#include <stddef.h>
#include <stdint.h>

#include "devices.h"
#include "export.h"
#include "interop_bridge.h"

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

/* One particle of the GPU erosion, as it lives in a device buffer; the host never maps it. */
typedef struct ParallelErosionParticle {
    float trace_heights[12];     /* heights at the points of the last tracing call */
    float trace_climbs[12];      /* rise at each point (0 after a downhill step) */
    float trace_points[12][2];   /* (x, y) in cells of the level */
    float position[2];           /* (x, y) where the next tracing call starts */
    int32_t id;                  /* round * batch + index within the level */
    int32_t point_count;         /* points written by the last tracing call, 0 to 12 */
    int32_t age;                 /* points written since spawn */
    int32_t uphill_steps;        /* uphill or level steps since spawn */
    uint8_t stopped;
    uint8_t inactive;
    uint8_t padding_218[2];
    float path_height;           /* -999999.9 until the first trace sets it */
    float previous_path_height;
    float sediment;              /* never below 0 */
    float excess;
    int32_t direction;           /* index into the 32 random directions */
} ParallelErosionParticle;

VELUN_STATIC_ASSERT(sizeof(ParallelErosionParticle) == 240, "erosion particle is 240 bytes");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, trace_climbs) == 48, "trace_climbs at 48");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, trace_points) == 96, "trace_points at 96");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, position) == 192, "position at 192");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, id) == 200, "id at 200");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, point_count) == 204, "point_count at 204");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, age) == 208, "age at 208");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, uphill_steps) == 212, "uphill_steps at 212");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, stopped) == 216, "stopped at 216");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, inactive) == 217, "inactive at 217");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, path_height) == 220, "path_height at 220");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, previous_path_height) == 224, "previous_path_height at 224");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, sediment) == 228, "sediment at 228");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, excess) == 232, "excess at 232");
VELUN_STATIC_ASSERT(offsetof(ParallelErosionParticle, direction) == 236, "direction at 236");

/* Velun.Native: erodes `heights` (g1) in place on the processor, coarse to fine.
 * grids: params->width * params->height floats each, row-major, owned by the caller:
 *   g1 heights (read, written); g2 spawn probability 0..1 per cell (may be null: spawn everywhere);
 *   g3 flow map (visits added to what it holds, then scaled to at most 1); g4 deposition,
 *   g5 activity 0..1, g6 erosion (written).
 * reads the first 84 bytes of *params; the caller's record is never written.
 * bridge: stored as the library's bridge copy; memory_allocated/released get
 *   max(width * height * 80, 64 MiB) once each; progress every 2 %; is_cancelled after every round,
 *   and between the steps of a round once 0.25 s have passed since the last ask (a cancel there
 *   drops the round's particles still under way), so a cancel takes effect within about a second.
 * returns true when done; false when cancelled (g3 left unscaled) or on failure.
 * Null params or a null grid other than g2, a width or height below 1, a memory figure beyond
 * 64 bits, or width * height / 256 (the particles of a round) above (2^31 - 1) / 24: false, no
 * callback. Non-finite or non-positive extent, height_scale or feature_size, a
 * non-finite rounds_factor, a level count that would halve a side below one cell, a cell scale
 * (extent / height_scale / level width) or its reciprocal that is not finite and positive, or
 * more than 2^31 - 1 rounds over all levels, or an erosion or shaping setting that is not finite
 * (shape_weight and shape_scale count only when shape_amount > 0): false, grids untouched. */
VELUN_API bool ParallelErosion_Erode(const ParallelErosionParameters* params, float* g1, float* g2, float* g3,
                                     float* g4, float* g5, float* g6, InteropBridge bridge);

/* GPU libraries: erodes `heights` (g1) in place on the queue's device, coarse to fine.
 * grids: params->width * params->height floats each, row-major, owned by the caller:
 *   g1 heights (read, written); g2 spawn mask (may be null; accepted but not read, comes back
 *   unchanged); g3 flow map, g4 deposition, g6 erosion (not read: zeroed, then written; the flow
 *   map scaled to [0, 1]); g5 activity mask (never touched, may be null).
 * reads the first 84 bytes of *params; the caller's record is never written.
 * bridge: stored as the erosion's copy; memory_allocated/released get max(width * height * 80,
 *   64 MiB) (exactly 64 MiB on a discrete GPU); progress about every 5 % of the work;
 *   is_cancelled after each report, and after a round once 0.25 s have passed since the last
 *   ask, so a cancel takes effect within about a second.
 * returns 0 done, 1 cancelled (the level being eroded is folded back, the flow map unscaled),
 *   2 not enough device memory, 3 error (text through log_error) or asynchronous device error.
 * Bad input leaves the grids untouched and gives 3: without a callback for a null queue, record
 *   or bridge, or a width or height below 1; with an "Error: ..." text for a null g1, g3, g4 or
 *   g6, a non-finite or non-positive extent, height_scale or feature_size, a non-finite
 *   rounds_factor, a cell scale (extent / (level width * height_scale)) or its reciprocal that
 *   is not finite and positive, more than 2^31 - 1 rounds over all levels, an erosion or shaping
 *   setting that is not finite (shape_weight and shape_scale only when shape_amount > 0), or
 *   width*height of 2^31 or more (before the memory probe).
 *   The level count is bounded by the grid size; odd sizes run. */
VELUN_API int ParallelErosionSimulation(VelunSyclQueue* queue, float* g1, float* g2, float* g3, float* g4,
                                        float* g5, float* g6, const ParallelErosionParameters* params,
                                        const InteropBridge* bridge);

#ifdef __cplusplus
namespace parallel_erosion {
using Parameters = ::ParallelErosionParameters;
using Particle = ::ParallelErosionParticle;
}
#endif

#endif
