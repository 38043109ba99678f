/* Terrain lighting exports of the GPU libraries. The record is in lighting.h. */
#ifndef VELUN_LIGHTING_GPU_H
#define VELUN_LIGHTING_GPU_H

#include "devices.h"
#include "export.h"
#include "interop_bridge.h"
#include "lighting.h"

/* Lights a height grid on the queue's device: normals and diffuse light, soft shadows from
 * line sweeps along the sun rays, ambient occlusion (full resolution, or through a pyramid with
 * `hybrid`), and three colour grids of sun and sky light.
 * grids: width*height floats each, row-major, owned by the caller and untouched until the call
 *   returns. heights: read. diffuse (with direct), shadow (with direct and shadows), occlusion
 *   (with sky and ao; read unchanged under keep_ao): written; may be null when their stage is
 *   off. out_r/g/b: always written. tint_r/g/b: read only when all three are given, else the
 *   record's tint applies.
 * Memory: memory_allocated / memory_released receive max(72*width*height, 64 MiB) (exactly
 *   64 MiB on a discrete GPU). No progress beyond 0, is_cancelled never asked.
 * returns 0 done, 2 not enough device memory, 3 error (text through log_error) or asynchronous
 *   device error; never 1.
 * Bad input gives 3 with nothing written: without a callback for a null queue, record or
 *   bridge, or a width or height below 1; with an "Error: ..." text for a null heights or output
 *   grid, a grid missing for a stage that is on, a non-finite light direction with direct, a
 *   sun_ray_mode above 17 with shadows, an ambient level above 5 in use, or (when shadows or
 *   ambient occlusion are swept) height != width or width >= 32768, width*height of 2^31 or
 *   more (before the memory probe), an intensity, sun_strength, sky_strength or colour that is
 *   not finite, a tint that is not finite unless three tint grids are given, an extent or
 *   height_scale that is not finite (nor positive when a sweep runs), or an infinite
 *   light_diameter with shadows and rings (NaN acts as 0). ShadeIspc refuses the same records
 *   with the same texts. Levels below 0 act as 0; negative sun_ray_modes other than -8 and -4
 *   give the centre ray alone. */
VELUN_API int Shade(VelunSyclQueue* queue, float* heights, float* diffuse, float* shadow, float* occlusion,
                    float* out_r, float* out_g, float* out_b, const float* tint_r, const float* tint_g,
                    const float* tint_b, const LightingParameters* parameters, const InteropBridge* bridge);

/* Direct sun light collected over first_day..last_day at the record's latitude and azimuth,
 * shadowed by the terrain and weighted by the atmosphere (extinction; negative or NaN acts as
 * 0), swept at half resolution and upsampled 2x into `output`, clamped at 0.
 * grids: width*height floats, row-major; heights read, output written in every cell.
 * No memory report, no progress, and the bridge is not called: texts go to the bridge of the
 *   latest Shade call (nowhere before the first one).
 * returns 0 done, 2 not enough device memory, 3 error or asynchronous device error; never 1.
 * Bad input gives 3 with nothing written: null grids, width or height below 2, a half grid
 *   that is not square ((width >> 1) != (height >> 1)) or 32768 wide, or a span below one day;
 *   with the text of SunLightIntegralIspc: days beyond 2^24 from day 0 (the span is formed in
 *   64 bits), an extent or height_scale that is not finite and positive, or a latitude or
 *   azimuth that is not finite. */
VELUN_API int SunLightIntegral(VelunSyclQueue* queue, const float* heights, float* output,
                               const LightingParameters* parameters, const InteropBridge* bridge);

#endif
