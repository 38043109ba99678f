/* Flow: the settings record and the export of the GPU libraries. Pits of the height field are
 * filled, then one particle per seeded cell is traced downhill in up to 32 batches, and each
 * batch's visits fold into a saturating flow map. */
#ifndef VELUN_FLOW_H
#define VELUN_FLOW_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "devices.h"
#include "interop_bridge.h"

/* Read whole (20 bytes) and copied before any work; the host's record is never written. */
typedef struct FlowParameters {
    int32_t width;       /* columns of every grid */
    int32_t height;      /* rows of every grid */
    float path_length;   /* a full trace has width * path_length + 2 steps; NaN or negative: 0 */
    float height_change; /* working heights change by visits * 1e-5 * height_change per batch */
    uint32_t seed;       /* seeding, shuffles and particle streams */
} FlowParameters;

VELUN_STATIC_ASSERT(sizeof(FlowParameters) == 20, "flow parameters are 20 bytes");
VELUN_STATIC_ASSERT(offsetof(FlowParameters, height) == 4, "height at 4");
VELUN_STATIC_ASSERT(offsetof(FlowParameters, path_length) == 8, "path_length at 8");
VELUN_STATIC_ASSERT(offsetof(FlowParameters, height_change) == 12, "height_change at 12");
VELUN_STATIC_ASSERT(offsetof(FlowParameters, seed) == 16, "seed at 16");

#ifdef __cplusplus
namespace flow {
using Parameters = ::FlowParameters;
}
#endif

/* Traces particles downhill over `heights` on the queue's device and writes the flow map.
 * queue: a handle from CreateSyclQueue.
 * grids: width*height floats each, row-major, owned by the caller and untouched by the caller
 *   until the call returns. heights: read only; flow_map: overwritten with values in [0, 1];
 *   seed_mask: seeding probability per cell (NaN seeds), may be null (every cell seeds).
 *   A one-cell mask counts as absent.
 * Memory: memory_allocated / memory_released receive max(28*width*height, 64 MiB)
 *   (exactly 64 MiB on a discrete GPU).
 * Progress after about every 5 % of the batches, each report followed by is_cancelled; between
 *   reports is_cancelled is also asked after a batch once 0.25 s have passed since the last ask.
 *   One batch cannot be interrupted: a full trace has at most 131072 steps, so a batch of 8192
 *   full traces stays bounded.
 * returns 0 done (also when no cell seeds: the flow map is then left as it was), 1 cancelled
 *   (the batches up to the cancel are folded in), 2 not enough device memory, 3 error (text
 *   through log_error) or asynchronous device error.
 * Bad input leaves the grids untouched and gives 3: without a callback for a null queue, record
 *   or bridge, or a width or height below 1; with an "Error: ..." text through log_error for
 *   null heights or flow_map, width*height of 2^31 or more (before the memory probe), a
 *   height_change that is not finite, or a full trace (width * path_length + 2) of more than
 *   131072 steps. */
VELUN_API int FlowSimulation(VelunSyclQueue* queue, float* heights, float* flow_map, float* seed_mask,
                             const FlowParameters* parameters, const InteropBridge* bridge);

#endif
