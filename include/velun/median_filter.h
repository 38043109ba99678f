/* Median filter of the GPU libraries: each cell of a square grid becomes the mean of the three
 * middle values of the cells inside a disc around it, repeated for a number of passes. */
#ifndef VELUN_MEDIAN_FILTER_H
#define VELUN_MEDIAN_FILTER_H

#include <stddef.h>
#include <stdint.h>

#include "devices.h"
#include "export.h"

/* Copied before any work; the host's record is never written and bytes 12 to 15 are never read. */
typedef struct MedianFilterParameters {
    uint32_t size;       /* the grid has size rows of size cells */
    int32_t radius;      /* disc radius in cells; above 8 taken as 8 */
    uint32_t iterations; /* number of filter passes */
    uint32_t unused_12;
} MedianFilterParameters;

VELUN_STATIC_ASSERT(sizeof(MedianFilterParameters) == 16, "median filter parameters are 16 bytes");
VELUN_STATIC_ASSERT(offsetof(MedianFilterParameters, size) == 0, "size at 0");
VELUN_STATIC_ASSERT(offsetof(MedianFilterParameters, radius) == 4, "radius at 4");
VELUN_STATIC_ASSERT(offsetof(MedianFilterParameters, iterations) == 8, "iterations at 8");

#ifdef __cplusplus
namespace median_filter {
using Parameters = ::MedianFilterParameters;
}
#endif

/* Filters `grid` in place on the queue's device, `iterations` times.
 * queue: a handle from CreateSyclQueue. grid: size*size floats, row-major, owned by the caller,
 *   read and written; untouched by the caller until the call returns.
 * Each pass: the cells within the disc i*i + j*j <= r*r + 2 around a cell (edge cells repeat
 *   outwards), padded to 256 values with 1e8, sorted; the cell becomes the sum of the three
 *   middle values times 0.333333 (so a constant grid shrinks very slightly per pass).
 * Any size up to 46340 (fewer than 2^31 cells) is accepted (multiples of 32 run fastest). A
 *   radius of 0 or below, 0 iterations or a size of 0 leave the grid unchanged.
 * No bridge: no progress, no memory report, no text; asynchronous device errors stay pending
 *   on the queue.
 * returns 0 done; 2 the device could not allocate the grids; 3 a null queue, grid or record,
 *   or a size above 46340 (nothing touched), or any other error. */
VELUN_API int32_t MedianFilter(VelunSyclQueue* queue, float* grid, const MedianFilterParameters* parameters);

#endif
