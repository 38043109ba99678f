/* Thermal weathering: the settings record and the export of the GPU libraries. Steep bedrock
 * weathers into loose material, and loose material slides to lower neighbours, coarse to fine
 * over a height pyramid. */
#ifndef VELUN_THERMAL_H
#define VELUN_THERMAL_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "devices.h"
#include "interop_bridge.h"

/* Read whole (44 bytes) and copied before any work; the host's record is never written and
 * bytes 42 and 43 are never read. */
typedef struct ThermalParameters {
    int32_t width;               /* columns of all five grids */
    int32_t height;              /* rows of all five grids */
    float duration;              /* rounds per level are proportional to 2560 * duration */
    float weathering_rate;       /* scale of the amount weathered per round */
    float weathering_focus;      /* 0 uniform, 0.25 slope-led, 1 convexity-led */
    float talus_angle;           /* degrees */
    float feature_size;          /* with width and extent, sets the number of pyramid levels */
    float extent;                /* world size of the grid */
    float height_scale;          /* vertical scale of the heights */
    float removal;               /* fraction of arriving loose material removed instead of deposited */
    uint8_t use_weathering_mask; /* non-zero: grid 4 scales the weathered amount */
    uint8_t use_removal_mask;    /* non-zero: grid 5 scales the removal */
    uint8_t unused_42[2];
} ThermalParameters;

VELUN_STATIC_ASSERT(sizeof(ThermalParameters) == 44, "thermal parameters are 44 bytes");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, height) == 4, "height at 4");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, duration) == 8, "duration at 8");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, weathering_rate) == 12, "weathering_rate at 12");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, weathering_focus) == 16, "weathering_focus at 16");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, talus_angle) == 20, "talus_angle at 20");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, feature_size) == 24, "feature_size at 24");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, extent) == 28, "extent at 28");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, height_scale) == 32, "height_scale at 32");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, removal) == 36, "removal at 36");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, use_weathering_mask) == 40, "use_weathering_mask at 40");
VELUN_STATIC_ASSERT(offsetof(ThermalParameters, use_removal_mask) == 41, "use_removal_mask at 41");

#ifdef __cplusplus
namespace thermal {
using Parameters = ::ThermalParameters;
}
#endif

/* Weathers `heights` in place on the queue's device, coarse to fine.
 * queue: a handle from CreateSyclQueue.
 * grids: width*height floats each, row-major, owned by the caller and untouched by the caller
 *   until the call returns. heights: read and written (bedrock plus loose material);
 *   loose: written with the loose-material thickness; weathering: written with the
 *   accumulated weathered amount; weathering_mask / removal_mask: read only when the record's
 *   flag is set, may be null (then the flag is ignored).
 * Memory: memory_allocated / memory_released receive max(68*width*height, 64 MiB)
 *   (exactly 64 MiB on a discrete GPU).
 * Progress about every 5 % of the work, each report followed by is_cancelled; between reports
 *   is_cancelled is also asked after a round once 0.25 s have passed since the last ask, so a
 *   cancel takes effect within about a second.
 * returns 0 done, 1 cancelled (the grids hold the pyramid rebuilt to the finest level),
 *   2 not enough device memory, 3 error (text through log_error) or asynchronous device error.
 * Bad input leaves the grids untouched and gives 3: without a callback for a null queue,
 *   record or bridge, or a width or height below 1; with an "Error: ..." text through log_error
 *   for null heights, loose or weathering, an extent or height_scale that is not finite and
 *   positive, a feature_size that is not finite or is negative, a duration that is not
 *   finite or asks for more than 2^31 - 1 rounds over all levels, or a cell scale
 *   (extent / (level width * height_scale)) or its reciprocal that is not finite and positive,
 *   a weathering_rate, weathering_focus, talus_angle or removal that is not finite, or
 *   width*height of 2^31 or more (before the memory probe).
 * The level count is bounded by the grid size; any width and height, odd ones included, run. */
VELUN_API int ThermalSimulation(VelunSyclQueue* queue, float* heights, float* loose, float* weathering,
                                float* weathering_mask, float* removal_mask,
                                const ThermalParameters* parameters, const InteropBridge* bridge);

#endif
