/* Velun.Native's terrain lighting on the processor, over the shared LightingParameters record. */
#ifndef VELUN_NATIVE_LIGHTING_H
#define VELUN_NATIVE_LIGHTING_H

#include "export.h"
#include "interop_bridge.h"
#include "lighting.h"

/* Lights `heights` into out_r, out_g, out_b (width*height floats each, row-major, the caller's).
 * Stages by flag: direct writes `diffuse` (max(0, n . light_direction), the direction unnormalised);
 * direct with shadows writes `shadow` (lit fraction of the sun rays); sky with ao writes `ao` unless
 * keep_ao, which takes the host's `ao` as it is. A stage that is off neither reads nor writes its
 * grid; tint grids may each be null (then `tint`). Shadows and computed occlusion need
 * width == height < 32768 and an icosphere level of at most 5.
 * bridge: stored as the library's bridge copy; progress(0) once; memory_allocated/released get
 *   max(width * height * 72, 64 MiB). is_cancelled is not asked.
 * returns 0 done; 3 on bad input or failure. Null params or bridge, or width or height below 1: 3,
 * no callback. A missing grid a stage needs, more than 2^29 cells, a non-finite light direction with
 * direct light, or a shape or level the sweeps cannot take: 3 with an "Error: ..." text, no grid
 * written. Records Shade refuses (sun_ray_mode above 17 with shadows, an ambient level above 5,
 * non-finite light settings) give the same text as Shade. A failure during the run: an
 * "Error: ..." text, the release reported, 3. */
VELUN_API int ShadeIspc(const LightingParameters* params, float* heights, float* diffuse, float* shadow, float* ao,
                        float* out_r, float* out_g, float* out_b, const float* tint_r, const float* tint_g,
                        const float* tint_b, const InteropBridge* bridge);

/* Writes into `out` (width*height) the sun light each cell gathers from first_day to last_day
 * (past the year's end when last_day < first_day) at `latitude`, weighted by `extinction`, swept on a
 * half-resolution copy of `heights`; values are at least 0. Reads width, height, extent,
 * height_scale and the five integral fields. bridge: stored; memory as ShadeIspc; no progress.
 * Null params or bridge: nothing. Null grids, width != height, a side below 2 or of 32768 or more,
 * fewer than one day (the span formed in 64 bits), days beyond 2^24 from day 0, an extent or
 * height_scale that is not finite and positive, or a latitude or azimuth that is not finite: an
 * "Error: ..." text, `out` untouched. */
VELUN_API void SunLightIntegralIspc(const LightingParameters* params, const float* heights, float* out,
                                    const InteropBridge* bridge);

#endif
