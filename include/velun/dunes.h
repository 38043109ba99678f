/* Dune simulation of the GPU libraries: wind along +x, bent by the smoothed terrain, lifts sand
 * from exposed cells and drops it in the lee; steep sand slopes slide. One full-resolution
 * level, a fixed number of iterations, then a map of wind streamlines. */
#ifndef VELUN_DUNES_H
#define VELUN_DUNES_H

#include <stddef.h>
#include <stdint.h>

#include "devices.h"
#include "export.h"
#include "interop_bridge.h"

/* Read whole (36 bytes) and copied before any work; the host's record is never written and
 * bytes 12, 16 and 24 are never read. */
typedef struct DuneParameters {
    int32_t width;      /* columns of the three grids */
    int32_t height;     /* rows of the three grids (must equal width) */
    float duration;     /* iterations = ceil(duration * 2560) */
    uint32_t unused_12;
    uint32_t unused_16;
    float repose_angle; /* degrees; sets the avalanche threshold */
    uint32_t unused_24;
    float world_size;   /* with width and world_height, the height step that counts as slope 1 */
    float world_height;
} DuneParameters;

VELUN_STATIC_ASSERT(sizeof(DuneParameters) == 36, "dune parameters are 36 bytes");
VELUN_STATIC_ASSERT(offsetof(DuneParameters, height) == 4, "height at 4");
VELUN_STATIC_ASSERT(offsetof(DuneParameters, duration) == 8, "duration at 8");
VELUN_STATIC_ASSERT(offsetof(DuneParameters, repose_angle) == 20, "repose_angle at 20");
VELUN_STATIC_ASSERT(offsetof(DuneParameters, world_size) == 28, "world_size at 28");
VELUN_STATIC_ASSERT(offsetof(DuneParameters, world_height) == 32, "world_height at 32");

#ifdef __cplusplus
namespace arrakis {
using Parameters = ::DuneParameters;
}
#endif

/* Moves the sand layer of `heights` by wind and avalanches on the queue's device.
 * queue: a handle from CreateSyclQueue.
 * grids: width*height floats each, row-major, owned by the caller and untouched by the caller
 *   until the call returns. heights: read as ground without sand, written as ground plus the
 *   final sand; sand: read and written (sand thickness); streamlines: written with a density
 *   map of wind streamlines (zeros after a cancel).
 * Memory: memory_allocated / memory_released receive max(68*width*height, 64 MiB)
 *   (exactly 64 MiB on a discrete GPU). Progress about every 5 % of the iterations, each report
 *   followed by is_cancelled; between reports is_cancelled is also asked after an iteration
 *   once 0.25 s have passed since the last ask. "Execution time: <ms> ms" goes to log_info at the end.
 * returns 0 done (also when the host cancelled: the grids then hold the last complete
 *   iteration and streamlines is all zeros), 2 not enough device memory, 3 error (text
 *   through log_error) or asynchronous device error.
 * duration <= 0 runs no iteration: heights = heights + sand, and the streamline map is drawn
 *   from the wind over those heights.
 * Bad input leaves the grids untouched and gives 3: without a callback for a null queue,
 *   record or bridge, or a width or height below 1; with an "Error: ..." text through
 *   log_error for a null grid, a grid that is not square or smaller than 26 x 26, a duration
 *   that is not finite or asks for more than 2^31 - 1 iterations, a world_size and
 *   world_height whose slope unit is not finite and positive, a repose_angle that is not
 *   finite, a height or sand cell that is not finite, or width*height of 2^31 or more (before
 *   the memory probe). */
VELUN_API int DuneSimulation(VelunSyclQueue* queue, float* heights, float* sand, float* streamlines,
                             const DuneParameters* parameters, const InteropBridge* bridge);

#endif
