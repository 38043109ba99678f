#include <velun/mesh.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/record_fields.h"
#include "interop/native_frame.h"
#include "mesh/mesh_files.h"
#include "mesh/meshers.h"

namespace {

// Hands a finished mesh to the host, reporting its figure once; any failure is a null mesh
// with nothing reported.
template <class Make>
InteropMesh* create(const InteropBridge* bridge, Make&& make) noexcept {
    if (bridge == nullptr) return nullptr;
    const InteropBridge local = velun::with_defaults(*bridge);
    try {
        mesh_port::MeshPtr mesh = make();
        if (!mesh) return nullptr;
        // The empty record of an unreadable OBJ file (no arrays) is handed out unreported.
        if (mesh->vertices != nullptr || mesh->triangles != nullptr) {
            const int64_t bytes = mesh_port::mesh_bytes(*mesh);
            try {
                local.memory_allocated(bytes);
            } catch (...) {
                // The host counted the figure before its callback threw; the mesh it never gets
                // is released to it as well.
                try {
                    local.memory_released(bytes);
                } catch (...) {
                }
                return nullptr;
            }
        }
        return mesh.release();
    } catch (...) {
        return nullptr;
    }
}

// Heights are scaled by vertical_extent / horizontal_extent: a scale that is not finite makes
// every vertex, and with it every normal, non-finite.
bool usable_extents(const mesh_port::Parameters& p) {
    return velun::non_finite_field({{"vertical_extent", p.vertical_extent}}).empty() &&
           velun::non_positive_field({{"horizontal_extent", p.horizontal_extent}}).empty() &&
           std::isfinite(p.vertical_extent / p.horizontal_extent);
}

}  // namespace

VELUN_API InteropMesh* MeshPort_Load(const char* path, const InteropBridge* bridge) {
    return create(bridge, [&] { return mesh_port::load(path); });
}

VELUN_API uint8_t MeshPort_Save(const char* path, const InteropMesh* mesh, const MeshPortExportOptions* options,
                                const InteropBridge* bridge) {
    if (path == nullptr || mesh == nullptr || options == nullptr || bridge == nullptr) return 0;
    const mesh_port::ExportOptions local = *options;
    const int64_t figure = std::max(mesh_port::mesh_bytes(*mesh), velun::min_reported_bytes);
    return velun::run_native_export(*bridge, std::optional<int64_t>(figure), uint8_t(0), [&]() -> uint8_t {
        return mesh_port::save(path, *mesh, local) ? 1 : 0;
    });
}

VELUN_API void MeshPort_Destroy(InteropMesh* mesh, const InteropBridge* bridge) {
    if (mesh == nullptr) return;
    // The empty record of an unreadable OBJ file was handed out unreported; releasing it reports nothing.
    const bool reported = mesh->vertices != nullptr || mesh->triangles != nullptr;
    if (bridge != nullptr && reported) velun::with_defaults(*bridge).memory_released(mesh_port::mesh_bytes(*mesh));
    mesh_port::free_mesh(mesh);
}

VELUN_API InteropMesh* MeshPort_HeightmapToMesh(const float* heights, const MeshPortParameters* params,
                                                const InteropBridge* bridge) {
    if (heights == nullptr || params == nullptr) return nullptr;
    const mesh_port::Parameters local = *params;
    if (!usable_extents(local)) return nullptr;
    return create(bridge, [&] { return mesh_port::heightmap_to_mesh(heights, local); });
}

VELUN_API InteropMesh* MeshPort_HeightmapToMeshWithAdaptiveSubdivision(const float* heights,
                                                                       const MeshPortParameters* params,
                                                                       const InteropBridge* bridge) {
    if (heights == nullptr || params == nullptr) return nullptr;
    const mesh_port::Parameters local = *params;
    if (!usable_extents(local)) return nullptr;
    return create(bridge, [&] { return shm::heightmap_to_mesh_adaptive_subdivision(heights, local); });
}

VELUN_API InteropMesh* MeshPort_PointCloudToMesh(const float* points, uint32_t count, uint8_t with_normals,
                                                 const InteropBridge* bridge) {
    return create(bridge, [&] { return mesh_port::point_cloud_to_mesh(points, count, with_normals != 0); });
}

VELUN_API InteropMesh* MeshPort_TrianglesToMesh(const float* positions, uint32_t vertex_count,
                                                const uint32_t* indices, uint32_t triangle_count, MeshPortInt2 grid,
                                                uint8_t with_normals, const InteropBridge* bridge) {
    return create(bridge, [&] {
        return mesh_port::triangles_to_mesh(positions, vertex_count, indices, triangle_count, grid.x, grid.y,
                                            with_normals != 0);
    });
}
