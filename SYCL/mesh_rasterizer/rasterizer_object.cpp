/*
 * Builds a MeshRasterizer over a height-by-width grid. The first form creates the height and value
 * grids from two host float arrays; the second moves in two existing grids. Both keep pointers to
 * the caller's parameters, vertex list and triangle list.
 */
#include "mesh_rasterizer/mesh_rasterizer.h"

namespace {

sycl::range<2> grid_range(const mesh_rasterizer::Parameters& p) {
    // Rows come first. Height 3 and width 5 give range (3, 5), which matches the kernels'
    // row-major y * width + x indexing.
    return sycl::range<2>(size_t(int64_t(p.height)), size_t(int64_t(p.width)));
}

}  // namespace

// triangle_ids spans the full grid only when with_triangle_ids is set, and is otherwise 0 by 0.
// compute_tangent_space_normals fills and reads it over the whole grid, so that path needs
// with_triangle_ids true.
MeshRasterizer::MeshRasterizer(sycl::queue& q, float* host_heights, float* second, Parameters* p,
                               velun::usm_ptr<vec3, 1>* vertex_grid, velun::usm_ptr<uvec3, 1>* triangle_grid,
                               bool with_triangle_ids, const InteropBridge& b)
    : SimulationBase(b, q),
      params(p),
      range(grid_range(*p)),
      heights(range, q, host_heights, true, true),
      triangle_values(range, q, second, true, true),
      vertices(vertex_grid),
      triangles(triangle_grid),
      triangle_ids(with_triangle_ids ? range : sycl::range<2>(0, 0), q) {}

// This form never allocates triangle ids.
MeshRasterizer::MeshRasterizer(sycl::queue& q, Parameters* p, velun::usm_ptr<float, 2> height_grid,
                               velun::usm_ptr<float, 2> value_grid, velun::usm_ptr<vec3, 1>* vertex_grid,
                               velun::usm_ptr<uvec3, 1>* triangle_grid, const InteropBridge& b)
    : SimulationBase(b, q),
      params(p),
      range(grid_range(*p)),
      heights(std::move(height_grid)),
      triangle_values(std::move(value_grid)),
      vertices(vertex_grid),
      triangles(triangle_grid),
      triangle_ids(sycl::range<2>(0, 0), q) {}
