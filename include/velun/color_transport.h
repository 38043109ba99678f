/* Colour transport: the settings record and the export of the GPU libraries. Pits of the height
 * field are filled, then particles seeded by a density grid walk downhill in batches, carrying
 * colour that each batch blends into three colour grids. */
#ifndef VELUN_COLOR_TRANSPORT_H
#define VELUN_COLOR_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "devices.h"
#include "interop_bridge.h"

/* Read whole (36 bytes) and copied before any work; the host's record is never written and
 * bytes 29 to 31 are never read. */
typedef struct ColorTransportParameters {
    int32_t width;            /* columns of every grid */
    int32_t height;           /* rows of every grid */
    float path_length;        /* a full walk's step allowance is width * path_length + 2 */
    float transport_strength; /* own-colour weight of the blend is 16 / (strength + 0.1) - 14 */
    float blend_rate;         /* fraction by which a batch moves a colour toward its target */
    float height_gain;        /* working heights rise by visits * 0.00001 * gain per batch */
    float color_persistence;  /* 0: colour re-read every step; 1: kept for about the grid's height */
    uint8_t straight_paths;   /* non-zero: no random turn */
    uint8_t unused_29[3];
    uint32_t seed;            /* seeding, shuffles and particle streams */
} ColorTransportParameters;

VELUN_STATIC_ASSERT(sizeof(ColorTransportParameters) == 36, "colour transport parameters are 36 bytes");
VELUN_STATIC_ASSERT(offsetof(ColorTransportParameters, height) == 4, "height at 4");
VELUN_STATIC_ASSERT(offsetof(ColorTransportParameters, path_length) == 8, "path_length at 8");
VELUN_STATIC_ASSERT(offsetof(ColorTransportParameters, transport_strength) == 12, "transport_strength at 12");
VELUN_STATIC_ASSERT(offsetof(ColorTransportParameters, blend_rate) == 16, "blend_rate at 16");
VELUN_STATIC_ASSERT(offsetof(ColorTransportParameters, height_gain) == 20, "height_gain at 20");
VELUN_STATIC_ASSERT(offsetof(ColorTransportParameters, color_persistence) == 24, "color_persistence at 24");
VELUN_STATIC_ASSERT(offsetof(ColorTransportParameters, straight_paths) == 28, "straight_paths at 28");
VELUN_STATIC_ASSERT(offsetof(ColorTransportParameters, seed) == 32, "seed at 32");

#ifdef __cplusplus
namespace color_transport {
using Parameters = ::ColorTransportParameters;
}
#endif

/* Carries colour downhill over `heights` on the queue's device and blends it into the colour
 * grids in place.
 * queue: a handle from CreateSyclQueue.
 * grids: width*height floats each, row-major, owned by the caller and untouched by the caller
 *   until the call returns. heights: read only, never written; color1..3: read and written;
 *   density: seeding probability per cell, may be null (every cell seeds);
 *   path_length_scale: factor on each particle's step allowance, may be null (1).
 *   A one-cell density or scale grid counts as absent.
 * Memory: memory_allocated / memory_released receive max(64*width*height, 64 MiB)
 *   (exactly 64 MiB on a discrete GPU).
 * Progress after about every 5 % of the batches, each report followed by is_cancelled; between
 *   reports is_cancelled is also asked after a batch once 0.25 s have passed since the last ask.
 *   One batch cannot be interrupted: a walk has at most 131072 steps (whatever
 *   path_length_scale holds, NaN included), so a batch of 8192 full walks stays bounded.
 * returns 0 done (also when no cell seeds: the colour grids are then untouched), 1 cancelled
 *   (the batches up to the cancel are blended in), 2 not enough device memory, 3 error (text
 *   through log_error) or asynchronous device error.
 * Bad input leaves the grids untouched and gives 3: without a callback for a null queue, record
 *   or bridge, or a width or height below 1; with an "Error: ..." text through log_error for
 *   null heights or colour grids, width*height of 2^31 or more (before the memory probe), a
 *   record float that is not finite, a transport_strength whose own-colour weight is not
 *   finite (-0.1), or a path_length whose step allowance is zero, not finite or above 131072
 *   steps. */
VELUN_API int ColorTransportSimulation(VelunSyclQueue* queue, float* heights, float* color1, float* color2,
                                       float* color3, float* density, float* path_length_scale,
                                       const ColorTransportParameters* parameters, const InteropBridge* bridge);

#endif
