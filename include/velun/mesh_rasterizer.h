/* Mesh rasterizer (GPU library): meshes and point clouds drawn into height grids, triplanar
 * displacement, and tangent-space normal maps baked over a height field.
 * Grids: width*height elements, row-major (cell (x, y) at x + y*width), owned by the caller, at
 * the size the record holds on entry. Meshes are the records of the CPU library's mesh exports;
 * they are only read. Results: 0 done, 2 not enough device memory (nothing touched, no callback),
 * 3 error (a text through log_error) or an asynchronous device error. Never 1: no export asks
 * is_cancelled. memory_allocated and memory_released get one figure (at least 64 MiB).
 * A width*height of 2^31 or more: 3 with an "Error: ..." text, before the memory probe. */
#ifndef VELUN_MESH_RASTERIZER_H
#define VELUN_MESH_RASTERIZER_H

#include <stddef.h>
#include <stdint.h>

#include "devices.h"
#include "export.h"
#include "interop_bridge.h"
#include "mesh.h"

typedef struct MeshRasterizerParameters {
    int32_t width;                   /* columns of the output grids */
    int32_t height;                  /* rows */
    int32_t point_count;             /* RenderPointCloud only */
    float height_scale;              /* fitted heights are in units of width * height_scale cells */
    float rotation_x;                /* degrees */
    float rotation_y;                /* degrees, applied negated */
    float rotation_z;                /* degrees */
    float scale;                     /* on top of the fit to the grid */
    float offset_x;                  /* mesh centre at column width * (0.5 + offset_x) */
    float offset_y;                  /* mesh centre at row height * (0.5 - offset_y) */
    float base_height;               /* height offset; the lowest vertex with rebase_heights */
    float displacement_scale;        /* triplanar displacement factor */
    float displacement_bias;         /* added to the sampled displacement */
    uint8_t horizontal_displacement; /* 1: displace in the horizontal plane only */
    uint8_t rebase_heights;          /* 1: lowest vertex at base_height after fitting */
    uint8_t supersample;             /* 1: render at twice the size and average back */
    uint8_t padding_55;              /* never read */
} MeshRasterizerParameters;

VELUN_STATIC_ASSERT(sizeof(MeshRasterizerParameters) == 56, "rasterizer parameters are 56 bytes");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, point_count) == 8, "point_count at 8");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, height_scale) == 12, "height_scale at 12");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, rotation_x) == 16, "rotation_x at 16");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, rotation_y) == 20, "rotation_y at 20");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, rotation_z) == 24, "rotation_z at 24");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, scale) == 28, "scale at 28");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, offset_x) == 32, "offset_x at 32");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, offset_y) == 36, "offset_y at 36");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, base_height) == 40, "base_height at 40");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, displacement_scale) == 44, "displacement_scale at 44");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, displacement_bias) == 48, "displacement_bias at 48");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, horizontal_displacement) == 52,
                    "horizontal_displacement at 52");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, rebase_heights) == 53, "rebase_heights at 53");
VELUN_STATIC_ASSERT(offsetof(MeshRasterizerParameters, supersample) == 54, "supersample at 54");

/* A texel position of the normal baking: x, y in grid cells. */
typedef struct MeshRasterizerVec2 {
    float x, y;
} MeshRasterizerVec2;

VELUN_STATIC_ASSERT(sizeof(MeshRasterizerVec2) == 8, "vec2 is 8 bytes");

#ifdef __cplusplus
namespace mesh_rasterizer {
using Parameters = ::MeshRasterizerParameters;
}
#endif

/* Fits the mesh into the grid (rotation, uniform scale, offsets, base height) and keeps, per
 * covered cell, the larger of `heights` and the mesh height. `triangle_values` may be null; given,
 * each raised cell gets a pseudo-random value in [0, 1] of its triangle.
 * With supersample: drawn at twice the size and averaged back; width and height stay doubled in
 * the caller's record after the call.
 * A mesh without triangles (null or allocated arrays, counts 0) draws nothing and returns 0; its
 * record is still checked.
 * Refused with 3 and a text, grids untouched: null grid, triangles without a triangle array or
 * without vertices, vertices without a vertex array, an index >= vertex_count, a vertex that is
 * not finite; in the record a rotation_x, rotation_y, rotation_z, scale, offset_x, offset_y or
 * base_height that is not finite, a height_scale that is not finite and above 0, or one whose
 * product with the width (doubled when supersampling) is not finite. displacement_scale and
 * displacement_bias are not read. Null queue, mesh, record or bridge: 3, no callback. */
VELUN_API int MeshRasterizer_RenderMesh(VelunSyclQueue* queue, const InteropMesh* mesh, float* heights,
                                        float* triangle_values, MeshRasterizerParameters* params,
                                        const InteropBridge* bridge);

/* Triangulates point_count points (x, y, z packed, already in grid cells) in the plane and stores
 * the interpolated height in every covered cell (a plain store, not a maximum), the triangle's
 * value in `triangle_values` (required). Fewer than 3 points, points on one line or a null
 * triangle_values: 3 with "Error: not triangulation" or another text; a point that is not
 * finite: 3. No float field of the record is read (none is checked).
 * Null queue, points, record or bridge: 3, no callback. */
VELUN_API int MeshRasterizer_RenderPointCloud(VelunSyclQueue* queue, const float* points, float* heights,
                                              float* triangle_values, MeshRasterizerParameters* params,
                                              const InteropBridge* bridge);

/* Pushes each vertex (unit coordinates: x, y in 0..1, z / height_scale a height) along its normal
 * by displacement_scale * (bias + triplanar sample of the three maps, projected along z, y and x),
 * then keeps the larger height per cell as RenderMesh does. The mesh must carry normals (one per
 * vertex). Refused as RenderMesh for the mesh and grids, and vertices without normals or a null
 * map: 3. Of the record it reads height_scale (refused when not finite and above 0, or so small
 * that 1 / height_scale is not finite), displacement_scale and displacement_bias (refused when
 * not finite); the rotations, scale, offsets and base_height are not read. */
VELUN_API int MeshRasterizer_RenderMeshWithTriplanarDisplacement(VelunSyclQueue* queue, const InteropMesh* mesh,
                                                                 float* heights, const float* map_xy,
                                                                 const float* map_xz, const float* map_yz,
                                                                 MeshRasterizerParameters* params,
                                                                 const InteropBridge* bridge);

/* Bakes the height field's normals into the mesh's tangent frame (mesh in unit coordinates):
 * red, green, blue in 0..1 per texel, and where on the height field each normal was read.
 * A texel no triangle covers gets (0.5, 0.5, 1.0) and its own centre (every texel, for a mesh
 * without triangles). `heights` is unchanged.
 * Refused as RenderMesh for the mesh and grids, and a null output: 3. Of the record's floats it
 * reads height_scale alone: refused when not finite and above 0, or when 1 / height_scale,
 * width * height_scale or 32 / (width * height_scale) is not finite. */
VELUN_API int MeshRasterizer_ComputeTangentSpaceNormals(VelunSyclQueue* queue, const InteropMesh* mesh,
                                                        float* heights, float* red, float* green, float* blue,
                                                        MeshRasterizerVec2* texel_positions,
                                                        MeshRasterizerParameters* params,
                                                        const InteropBridge* bridge);

#endif
