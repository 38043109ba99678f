/* Terrain lighting: the settings record shared by the GPU libraries (Shade, SunLightIntegral)
 * and Velun.Native's lighting. One host record drives both, byte for byte. */
#ifndef VELUN_LIGHTING_H
#define VELUN_LIGHTING_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"

/* Read whole (120 bytes) and copied before any work; the host's record is never written and
 * bytes 117 to 119 are never read. Directions and colours are x, y, z or r, g, b. */
typedef struct LightingParameters {
    int32_t width;              /* columns W of every grid; cell (x, y) is element x + y * W */
    int32_t height;             /* rows H; the sweeps need H == W */
    float extent;               /* world size across the width; a cell is extent / W wide */
    float height_scale;         /* world height of one unit of the height grid */
    float light_direction[3];   /* towards the sun: x along columns, y along rows, z up; a unit
                                   vector is expected (diffuse is the plain dot product) */
    int32_t sun_ray_mode;       /* -8 or -4: that many rays along light_direction from fixed
                                   sub-cell starts; n >= 0: centre ray plus n rings, 3n(n+1)+1 rays */
    float light_diameter;       /* angular diameter of the sun in degrees */
    int32_t hybrid;             /* non-zero: ambient occlusion through the resolution pyramid */
    int32_t icosphere_level;    /* ambient ray set level without hybrid */
    int32_t hybrid_level;       /* ambient ray set level with hybrid */
    int32_t pyramid_levels;     /* levels of the hybrid pyramid, full resolution included */
    float intensity;            /* factor of both the sun and the sky term */
    float sun_strength;
    float sky_strength;
    float sun_color[3];
    float sky_color[3];
    float tint;                 /* output factor unless all three tint grids are given */
    int32_t first_day;          /* sun-light integral: first day of the year */
    int32_t last_day;           /* below first_day: the span runs over the end of the year */
    float latitude;             /* degrees */
    float azimuth;              /* degrees added to every sun azimuth */
    float extinction;           /* atmospheric extinction of the sun-light weight */
    uint8_t direct;             /* diffuse sun light, sun term, shadows */
    uint8_t sky;                /* ambient sky term */
    uint8_t shadows;            /* cast shadows; only with direct */
    uint8_t ao;                 /* ambient occlusion; only with sky */
    uint8_t keep_ao;            /* take the host's occlusion grid as it is (with sky and ao) */
    uint8_t unused_117[3];
} LightingParameters;

VELUN_STATIC_ASSERT(sizeof(LightingParameters) == 120, "lighting parameters are 120 bytes");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, width) == 0, "width at 0");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, height) == 4, "height at 4");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, extent) == 8, "extent at 8");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, height_scale) == 12, "height_scale at 12");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, light_direction) == 16, "light_direction at 16");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, sun_ray_mode) == 28, "sun_ray_mode at 28");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, light_diameter) == 32, "light_diameter at 32");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, hybrid) == 36, "hybrid at 36");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, icosphere_level) == 40, "icosphere_level at 40");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, hybrid_level) == 44, "hybrid_level at 44");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, pyramid_levels) == 48, "pyramid_levels at 48");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, intensity) == 52, "intensity at 52");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, sun_strength) == 56, "sun_strength at 56");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, sky_strength) == 60, "sky_strength at 60");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, sun_color) == 64, "sun_color at 64");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, sky_color) == 76, "sky_color at 76");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, tint) == 88, "tint at 88");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, first_day) == 92, "first_day at 92");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, last_day) == 96, "last_day at 96");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, latitude) == 100, "latitude at 100");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, azimuth) == 104, "azimuth at 104");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, extinction) == 108, "extinction at 108");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, direct) == 112, "direct at 112");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, sky) == 113, "sky at 113");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, shadows) == 114, "shadows at 114");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, ao) == 115, "ao at 115");
VELUN_STATIC_ASSERT(offsetof(LightingParameters, keep_ao) == 116, "keep_ao at 116");

#ifdef __cplusplus
namespace lighting {
using Parameters = ::LightingParameters;
}
#endif

#endif
