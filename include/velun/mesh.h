/* Mesh conversion (Velun.Native): height fields, point clouds, raw arrays and mesh files to
 * meshes, and meshes back to files. The mesh record is also what the GPU rasterizer reads. */
#ifndef VELUN_MESH_H
#define VELUN_MESH_H

#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "interop_bridge.h"

/* 16-byte elements of the mesh arrays; the fourth word carries no meaning. */
typedef struct MeshVec3 {
    float x, y, z;
    float unused;
} MeshVec3;

typedef struct MeshTriangle {
    uint32_t v[3];
    uint32_t unused;
} MeshTriangle;

VELUN_STATIC_ASSERT(sizeof(MeshVec3) == 16, "mesh vertex is 16 bytes");
VELUN_STATIC_ASSERT(sizeof(MeshTriangle) == 16, "mesh triangle is 16 bytes");

/* A mesh handed out by the MeshPort_ creators. It belongs to the host until it goes back through
 * MeshPort_Destroy, the only release path; the host never frees any part of it itself.
 * Every index is below vertex_count. Arrays exist (possibly empty) whenever a creator returns
 * the record, except the empty record of an unreadable .obj file, whose arrays are null.
 * Memory figure: vertex_count * 16 + triangle_count * 32 + 8 bytes (normals not counted). */
typedef struct InteropMesh {
    MeshVec3* vertices;
    uint32_t vertex_count;
    uint32_t reserved_12;       /* 0 */
    MeshTriangle* triangles;
    uint32_t triangle_count;
    uint32_t reserved_28;       /* 0 */
    MeshVec3* normals;          /* null, or vertex_count unit normals (fourth word 0) */
    int32_t grid_width;         /* source grid of the regular mesher, the host's value for
                                   MeshPort_TrianglesToMesh, else -1 */
    int32_t grid_height;
} InteropMesh;

VELUN_STATIC_ASSERT(sizeof(InteropMesh) == 48, "mesh record is 48 bytes");
VELUN_STATIC_ASSERT(offsetof(InteropMesh, vertices) == 0, "vertices at 0");
VELUN_STATIC_ASSERT(offsetof(InteropMesh, vertex_count) == 8, "vertex_count at 8");
VELUN_STATIC_ASSERT(offsetof(InteropMesh, reserved_12) == 12, "reserved word at 12");
VELUN_STATIC_ASSERT(offsetof(InteropMesh, triangles) == 16, "triangles at 16");
VELUN_STATIC_ASSERT(offsetof(InteropMesh, triangle_count) == 24, "triangle_count at 24");
VELUN_STATIC_ASSERT(offsetof(InteropMesh, reserved_28) == 28, "reserved word at 28");
VELUN_STATIC_ASSERT(offsetof(InteropMesh, normals) == 32, "normals at 32");
VELUN_STATIC_ASSERT(offsetof(InteropMesh, grid_width) == 40, "grid_width at 40");
VELUN_STATIC_ASSERT(offsetof(InteropMesh, grid_height) == 44, "grid_height at 44");

/* Settings of both height-field meshers; copied whole before any work. */
typedef struct MeshPortParameters {
    uint32_t width;               /* grid columns */
    uint32_t height;              /* grid rows */
    float horizontal_extent;      /* heights are multiplied by vertical_extent / horizontal_extent */
    float vertical_extent;
    uint32_t smoothing_iterations; /* normal smoothing passes; read only with compute_normals */
    uint8_t compute_normals;      /* nonzero: vertex normals, then smoothing */
    uint8_t padding_21[3];        /* never read */
} MeshPortParameters;

VELUN_STATIC_ASSERT(sizeof(MeshPortParameters) == 24, "mesh parameters are 24 bytes");
VELUN_STATIC_ASSERT(offsetof(MeshPortParameters, height) == 4, "height at 4");
VELUN_STATIC_ASSERT(offsetof(MeshPortParameters, horizontal_extent) == 8, "horizontal_extent at 8");
VELUN_STATIC_ASSERT(offsetof(MeshPortParameters, vertical_extent) == 12, "vertical_extent at 12");
VELUN_STATIC_ASSERT(offsetof(MeshPortParameters, smoothing_iterations) == 16, "smoothing_iterations at 16");
VELUN_STATIC_ASSERT(offsetof(MeshPortParameters, compute_normals) == 20, "compute_normals at 20");

/* How MeshPort_Save places a mesh; copied whole before any work. World position of a vertex
 * (x, y, z), with c = -0.5 when centered else 0:
 *   X = ((x1 - x0) x + x0 + c) scale,  Y = |x0 - x1| scale z,  Z = ((y1 - y0) y + y0 + c) scale.
 * x0 = x1 and y0 = y1 together are taken as the unit square. */
typedef struct MeshPortExportOptions {
    float x0, y0, x1, y1;
    float scale;
    uint8_t flip_v;        /* texture v runs from the mesh's y = 1 down */
    uint8_t padding_21[3]; /* never read */
    uint8_t centered;
    uint8_t write_normals; /* vertex normals of the written (placed) mesh */
    uint8_t write_uvs;     /* one texture channel; a grid mesh's vertices land on texel centres */
    uint8_t write_quads;   /* triangles 2k and 2k + 1 written as one four-sided face */
} MeshPortExportOptions;

VELUN_STATIC_ASSERT(sizeof(MeshPortExportOptions) == 28, "export options are 28 bytes");
VELUN_STATIC_ASSERT(offsetof(MeshPortExportOptions, y0) == 4, "y0 at 4");
VELUN_STATIC_ASSERT(offsetof(MeshPortExportOptions, x1) == 8, "x1 at 8");
VELUN_STATIC_ASSERT(offsetof(MeshPortExportOptions, y1) == 12, "y1 at 12");
VELUN_STATIC_ASSERT(offsetof(MeshPortExportOptions, scale) == 16, "scale at 16");
VELUN_STATIC_ASSERT(offsetof(MeshPortExportOptions, flip_v) == 20, "flip_v at 20");
VELUN_STATIC_ASSERT(offsetof(MeshPortExportOptions, centered) == 24, "centered at 24");
VELUN_STATIC_ASSERT(offsetof(MeshPortExportOptions, write_normals) == 25, "write_normals at 25");
VELUN_STATIC_ASSERT(offsetof(MeshPortExportOptions, write_uvs) == 26, "write_uvs at 26");
VELUN_STATIC_ASSERT(offsetof(MeshPortExportOptions, write_quads) == 27, "write_quads at 27");

/* Grid size passed by value to MeshPort_TrianglesToMesh. */
typedef struct MeshPortInt2 {
    int32_t x, y;
} MeshPortInt2;

VELUN_STATIC_ASSERT(sizeof(MeshPortInt2) == 8, "int2 is 8 bytes");

#ifdef __cplusplus
namespace interopmesh {
using Mesh = ::InteropMesh;
using vec3 = ::MeshVec3;
using uvec3 = ::MeshTriangle;
}
namespace mesh_port {
using Parameters = ::MeshPortParameters;
using ExportOptions = ::MeshPortExportOptions;
}
#endif

/* Creators: each returns a new mesh, or null with nothing reported. On success the mesh figure
 * goes to bridge->memory_allocated once; no other callback is used. A null bridge: null. */

/* Reads a mesh file: a name ending in "obj" (exactly) through the OBJ reader in this process,
 * anything else through the general importer in a child process. File (x, y, z) is stored as
 * (x, z, y); no normals, grid -1.
 * Only the named file is opened (and, for formats that reference others, files in its folder
 * or below); OBJ material libraries are never opened.
 * An .obj that cannot be read gives an empty record (null arrays) with nothing reported.
 * Null path, an unreadable non-obj file, an index outside the vertices (also one written beyond
 * 32 bits) or more than 2^32 - 1 vertices or triangles: null. A PLY, GLB, COLLADA or text FBX
 * file whose structure its reader cannot survive, or a zip archive (3MF) that is not whole, is
 * refused (null) before it is read.
 * The child: the helper executable velun_mesh_import, which must sit in the same folder as this
 * library; started with posix_spawn (Linux 5.3 or later: it is watched through a pidfd), holding
 * only /dev/null and its reply pipe, with every signal at its default. For a file of S bytes,
 * with M = S / 2^20 rounded up, it may use 3 GiB + 48 S of address space and 10 + M seconds of
 * CPU time, writes no core file, and is killed when it has not replied within 10 + M seconds
 * (a file under 1 MiB: 11 s). Its reply is checked (counts against the bytes received, every
 * index against the vertex count, the end marker) before a record is built. A child that
 * crashes, hits a limit, is killed or sends a short or malformed reply, and a helper that is
 * missing or cannot start, give null with nothing reported; the child is always reaped and no
 * descriptor is left open. A host's SIGCHLD handler (even one that reaps every child) or an
 * ignored SIGCHLD does not change the result. */
VELUN_API InteropMesh* MeshPort_Load(const char* path, const InteropBridge* bridge);

/* Writes `mesh` to `path` in the format its extension names ("gltf" and "glb" are glTF 2).
 * Stores the bridge as the library's copy; memory_allocated and memory_released each get
 * max(mesh figure, 64 MiB) once. The mesh is only read.
 * returns 1 written, 0 otherwise: unknown or empty extension, a mesh without vertices or
 * triangles (or write_quads with fewer than 2 triangles), an invalid index, the exporter failing.
 * Null path, mesh, options or bridge: 0 with no callback. */
VELUN_API uint8_t MeshPort_Save(const char* path, const InteropMesh* mesh, const MeshPortExportOptions* options,
                                const InteropBridge* bridge);

/* Reports the mesh figure to bridge->memory_released (when bridge is not null), then frees the
 * mesh and its arrays. Null mesh: nothing. The empty record of an unreadable .obj file was handed
 * out unreported and is released unreported. */
VELUN_API void MeshPort_Destroy(InteropMesh* mesh, const InteropBridge* bridge);

/* Regular grid mesh of `heights` (width*height floats, row-major): vertex c + r*width at
 * (c / (width-1), r / (height-1), height * vertical_extent / horizontal_extent); squares cut from
 * (c+1, r) to (c, r+1) into triangles 2k, 2k+1, clockwise seen from +z. grid_width/height set.
 * With compute_normals: angle-weighted normals, smoothed smoothing_iterations times.
 * Null heights or record, width or height below 2, a vertex or triangle count beyond 32 bits, a
 * horizontal_extent that is not finite and positive, a vertical_extent that is not finite, or a
 * ratio of the two that is not finite: null before any height is read. */
VELUN_API InteropMesh* MeshPort_HeightmapToMesh(const float* heights, const MeshPortParameters* params,
                                                const InteropBridge* bridge);

/* Grid mesh refined where steep: x and y both step 1/(width-1), every grid edge longer than
 * 2/width in 3-D gets evenly spaced points, each square is zipped into triangles. Grid -1.
 * Null heights or record, width or height below 2, extents refused as above, a non-finite edge
 * length, or more than 2^32 - 1 vertices: null with nothing allocated for the points. */
VELUN_API InteropMesh* MeshPort_HeightmapToMeshWithAdaptiveSubdivision(const float* heights,
                                                                       const MeshPortParameters* params,
                                                                       const InteropBridge* bridge);

/* Delaunay mesh of the points' x and y (count triples x, y, z, kept unchanged). Grid -1.
 * Null points, fewer than 3 points, a non-finite coordinate or points on one line: null. */
VELUN_API InteropMesh* MeshPort_PointCloudToMesh(const float* points, uint32_t count, uint8_t with_normals,
                                                 const InteropBridge* bridge);

/* Copies vertex_count position triples and triangle_count index triples; grid size from `grid`.
 * A null array with a nonzero count, or an index >= vertex_count: null. */
VELUN_API InteropMesh* MeshPort_TrianglesToMesh(const float* positions, uint32_t vertex_count,
                                                const uint32_t* indices, uint32_t triangle_count, MeshPortInt2 grid,
                                                uint8_t with_normals, const InteropBridge* bridge);

#endif
