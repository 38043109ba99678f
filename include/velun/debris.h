/* Debris simulation of the GPU libraries: rock particles placed at random slide downhill and
 * are stamped into the height field as noise-roughened rock pieces. */
#ifndef VELUN_DEBRIS_H
#define VELUN_DEBRIS_H

#include <stddef.h>
#include <stdint.h>

#include "devices.h"
#include "export.h"
#include "interop_bridge.h"

/* Copied before any work; the host's record is never written, bytes 0x20 to 0x23 and the
 * padding after render_unmoved are never read. */
typedef struct DebrisParameters {
    uint32_t resolution;       /* N: the four grids are N x N */
    float world_size;          /* S: world length of a grid side */
    float height_scale;        /* world height of a grid value of 1 */
    uint32_t particle_count;   /* particles of the run, in batches of at most 1024 */
    float max_size;            /* particle sizes in world units, from min_size to max_size */
    float min_size;
    float friction;            /* friction coefficient of the slide */
    float collision_blend;     /* weight of the bounce when a particle runs into rising ground */
    uint32_t unused_20;
    uint8_t render_unmoved;    /* non-zero: particles that never moved are stamped as well */
    uint8_t padding_25[3];
    int32_t size_distribution; /* 0 uniform sizes; non-zero skewed towards min_size */
    uint32_t seed;             /* 0 selects a fixed fallback seed */
} DebrisParameters;

VELUN_STATIC_ASSERT(sizeof(DebrisParameters) == 48, "debris parameters are 48 bytes");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, world_size) == 0x04, "world_size at 0x04");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, height_scale) == 0x08, "height_scale at 0x08");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, particle_count) == 0x0C, "particle_count at 0x0C");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, max_size) == 0x10, "max_size at 0x10");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, min_size) == 0x14, "min_size at 0x14");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, friction) == 0x18, "friction at 0x18");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, collision_blend) == 0x1C, "collision_blend at 0x1C");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, render_unmoved) == 0x24, "render_unmoved at 0x24");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, size_distribution) == 0x28, "size_distribution at 0x28");
VELUN_STATIC_ASSERT(offsetof(DebrisParameters, seed) == 0x2C, "seed at 0x2C");

#ifdef __cplusplus
namespace debris {
using Parameters = ::DebrisParameters;
}
#endif

/* Scatters rock debris over `heights` on the queue's device.
 * queue: a handle from CreateSyclQueue.
 * grids: N*N floats each, row-major, owned by the caller and untouched by the caller until the
 *   call returns. heights: read and raised where rock is stamped; pieces: written with the
 *   piece value of the rock on top of each cell (0 where none); mask: written 1 where pieces > 0,
 *   else 0; trail: cells a sliding particle passes receive 0.001 * its speed, others keep their
 *   value.
 * Reports progress 0 once; never asks is_cancelled; no memory_allocated / memory_released.
 * returns 0 done, 2 not enough device memory (text through log_memory_error), 3 error (text
 *   through log_error) or asynchronous device error.
 * Bad input leaves the grids untouched and gives 3: without a callback for a null queue,
 *   record or bridge; with an "Error: ..." text for a null grid, a resolution of 0, a
 *   world_size, height_scale or max_size that is not finite and positive, or a min_size that is
 *   negative, not finite or above max_size, a friction or collision_blend that is not finite, or
 *   a resolution of 46341 or more (2^31 cells). */
VELUN_API int DebrisSimulation(VelunSyclQueue* queue, float* heights, float* pieces, float* mask, float* trail,
                               const DebrisParameters* parameters, const InteropBridge* bridge);

#endif
