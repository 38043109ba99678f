#pragma once

#include <velun/mesh.h>
#include <velun/mesh_rasterizer.h>

namespace mesh_rasterizer {

// The mesh record's 16-byte elements are the device layout too.
using vec3 = ::MeshVec3;
using uvec3 = ::MeshTriangle;
using vec2 = ::MeshRasterizerVec2;

}  // namespace mesh_rasterizer
