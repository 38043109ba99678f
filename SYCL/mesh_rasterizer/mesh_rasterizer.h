// MeshRasterizer: one rasterizer export's queue, record copy, output grids and geometry.
#pragma once

#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include "common/simulation_base.h"
#include "common/usm_ptr.h"
#include "mesh_rasterizer/types.h"

namespace mesh_rasterizer {

// Six floats: xmin, xmax, ymin, ymax, zmin, zmax over every vertex; zeros for no vertex.
void compute_bounding_box(velun::usm_ptr<vec3, 1>& vertices, sycl::queue& queue, float& xmin, float& xmax,
                          float& ymin, float& ymax, float& zmin, float& zmax);

// The rotation of the fit, a 4 x 4 matrix by columns, from the record's three angles.
void rotation_matrix(const Parameters& params, float m[16]);

// Per-vertex normals and tangents of a mesh in unit coordinates, angle-weighted, unit length.
struct VertexFrames {
    std::vector<vec3> normals;
    std::vector<vec3> tangents;
};
VertexFrames compute_vertex_tangents(const InteropMesh& mesh);

// Scharr-type normals of a height field, one per cell.
velun::usm_ptr<vec3, 2> compute_global_normals(velun::usm_ptr<float, 2>& heights, const Parameters& params);

// A triangle-ID map cell no triangle covers.
inline constexpr uint32_t no_triangle = 0xFFFFFFFFu;

}  // namespace mesh_rasterizer

class MeshRasterizer : public SimulationBase {
public:
    using Parameters = mesh_rasterizer::Parameters;
    using vec2 = mesh_rasterizer::vec2;
    using vec3 = mesh_rasterizer::vec3;
    using uvec3 = mesh_rasterizer::uvec3;

    // Wraps the host grids in place (copies on a device that is not a CPU) with write-back.
    MeshRasterizer(sycl::queue& queue, float* heights, float* second, Parameters* params,
                   velun::usm_ptr<vec3, 1>* vertices, velun::usm_ptr<uvec3, 1>* triangles, bool with_triangle_ids,
                   const InteropBridge& bridge);
    // Around grids the export already holds (possibly resampled); no triangle-ID map.
    MeshRasterizer(sycl::queue& queue, Parameters* params, velun::usm_ptr<float, 2> heights,
                   velun::usm_ptr<float, 2> triangle_values, velun::usm_ptr<vec3, 1>* vertices,
                   velun::usm_ptr<uvec3, 1>* triangles, const InteropBridge& bridge);

    static void process_vertices(velun::usm_ptr<vec3, 1>& vertices, sycl::queue& queue, Parameters& params);
    template <bool Horizontal>
    static void process_vertices_with_displacement(velun::usm_ptr<vec3, 1>& vertices, velun::usm_ptr<vec3, 1>& normals,
                                                   velun::usm_ptr<float, 2>& map_xy, velun::usm_ptr<float, 2>& map_xz,
                                                   velun::usm_ptr<float, 2>& map_yz, sycl::queue& queue,
                                                   Parameters& params);

    // Flags: keep the maximum height; write triangle values; write heights; write triangle ids.
    template <bool Max, bool Values, bool Heights, bool Ids>
    void render(float max_side);
    template <bool Max, bool Values, bool Heights, bool Ids>
    void render3();
    template <bool Max, bool Values, bool Heights, bool Ids>
    void render3_cpu();

    void compute_tangent_space_normals(float* red, float* green, float* blue, vec2* texel_positions,
                                       std::vector<vec3>& normals, std::vector<vec3>& tangents);

    // The queue every kernel goes to is the base's `queue`.
    Parameters* params;
    sycl::range<2> range;
    velun::usm_ptr<float, 2> heights;
    velun::usm_ptr<float, 2> triangle_values;
    velun::usm_ptr<vec3, 1>* vertices;
    velun::usm_ptr<uvec3, 1>* triangles;
    velun::usm_ptr<uint32_t, 2> triangle_ids;

private:
    // What the rasteriser kernels capture.
    struct kernel_view {
        const vec3* v;
        const uvec3* t;
        int32_t width, height;
        float* heights;
        float* values;
        uint32_t* ids;
    };
    kernel_view view() const {
        return {vertices->get(), triangles->get(), params->width, params->height, heights.get(),
                triangle_values.get(), triangle_ids.get()};
    }
};
