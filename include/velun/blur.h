/* CPU box blur of a height grid, in place (Velun.Native). */
#ifndef VELUN_BLUR_H
#define VELUN_BLUR_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "export.h"

typedef struct FastBlurParameters {
    int32_t width;  /* columns, also the grid's row stride */
    int32_t height; /* rows */
    float radius;   /* box radius in cells; the fraction counts */
    int32_t passes; /* read by FastBlur_Process only */
} FastBlurParameters;

VELUN_STATIC_ASSERT(sizeof(FastBlurParameters) == 16, "blur parameters are 16 bytes");
VELUN_STATIC_ASSERT(offsetof(FastBlurParameters, width) == 0, "width at 0");
VELUN_STATIC_ASSERT(offsetof(FastBlurParameters, height) == 4, "height at 4");
VELUN_STATIC_ASSERT(offsetof(FastBlurParameters, radius) == 8, "radius at 8");
VELUN_STATIC_ASSERT(offsetof(FastBlurParameters, passes) == 12, "passes at 12");

/* Blurs `grid` in place: each pass along the rows, then along the columns, with a box of
 * `radius` cells (limited to min(width, height) / 2 - 1); cells past the edges repeat the edge.
 * grid: width*height floats, row-major, owned by the caller. The record is copied, never written.
 * memory: max(width*height, 64 MiB) through memory_allocated/released of the bridge another
 *   export of Velun.Native stored last (do-nothing callbacks before any); no texts, no progress.
 * returns true when done (also for passes <= 0, grid unchanged); false when out of memory.
 * Null record or grid, width or height below 2, more than 2^29 cells, or a NaN or negative
 * radius: false before any report, grid untouched. Heights keep 28 fraction bits; magnitudes
 * of 2^35 and more, NaN and infinities give unspecified values in their rows. */
VELUN_API bool FastBlur_Process(const FastBlurParameters* parameters, float* grid);

/* As FastBlur_Process with four passes at radius * 0.35f; `passes` is ignored. The radius checks
 * apply to radius * 0.35f. */
VELUN_API bool FastBlur4_Process(const FastBlurParameters* parameters, float* grid);

#ifdef __cplusplus
namespace fastblur {
using Parameters = ::FastBlurParameters;
}
#endif

#endif
