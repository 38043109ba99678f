// The four rasterizer exports, in the shared GPU export frame with their own byte estimates.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <velun/bridge_copy.hpp>

#include "common/delaunator.h"
#include "common/export_frame.h"
#include "common/record_fields.h"
#include "common/resampling.h"
#include "mesh_rasterizer/mesh_rasterizer.h"

namespace {

// This unit's copy of the host's bridge: its error texts and memory_released go here.
velun::BridgeCopy unit_bridge;

using mesh_rasterizer::uvec3;
using mesh_rasterizer::vec3;
using velun::usm_ptr;

// The one value passed as max_side to every render call in this file.
constexpr float max_side = 16384.0f;

// a·x + b·y + c·w·h in bytes, or -1 beyond 64 bits.
int64_t estimate_bytes(int64_t a, uint64_t x, int64_t b, uint64_t y, int64_t c, int32_t w, int32_t h) {
    // Products are formed in 128 bits so large counts cannot wrap before the comparison, and a
    // negative total counts as zero. Drawing 1000 vertices and 2000 triangles on 512 x 512 cells
    // without supersampling gives 16000 + 32000 + 4194304 = 4242304 bytes.
    const __int128 total = __int128(a) * x + __int128(b) * y + __int128(c) * w * h;
    if (total > std::numeric_limits<int64_t>::max()) return -1;
    return int64_t(total < 0 ? 0 : total);
}

// The drawing and baking exports: vertices, triangles and 16 (52 supersampled) bytes a cell.
int64_t drawing_estimate(const InteropMesh& mesh, const mesh_rasterizer::Parameters& p) {
    // The per-cell figure applies to the caller's width and height, even though supersampling
    // doubles both.
    return estimate_bytes(16, mesh.vertex_count, 16, mesh.triangle_count, p.supersample != 0 ? 52 : 16, p.width,
                          p.height);
}

// Everything a kernel would index with is checked before a grid is touched.
void check_mesh(const InteropMesh& mesh, bool needs_normals) {
    // A mesh without triangles draws nothing, whatever its arrays (the mesh exports hand out empty
    // records with null or with allocated arrays); counts that promise data need the data.
    if (mesh.triangle_count != 0 && mesh.triangles == nullptr) throw std::invalid_argument("the mesh has no triangles");
    // Triangles need vertices to index, and a nonzero vertex count needs an array behind it.
    if ((mesh.triangle_count != 0 && mesh.vertex_count == 0) || (mesh.vertex_count != 0 && mesh.vertices == nullptr))
        throw std::invalid_argument("the mesh has no vertices");
    // Only the displacement export asks for normals.
    if (needs_normals && mesh.vertex_count != 0 && mesh.normals == nullptr)
        throw std::invalid_argument("the mesh has no normals");
    // A vertex that is not finite would spread through the bounding box and fit to every vertex.
    for (uint32_t i = 0; i < mesh.vertex_count; ++i) {
        const vec3& v = mesh.vertices[i];
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
            throw std::invalid_argument("a mesh vertex is not finite");
    }
    for (uint32_t t = 0; t < mesh.triangle_count; ++t) {
        for (uint32_t k = 0; k < 3; ++k) {
            // Every index must be below vertex_count: with 4 vertices, index 4 is refused, so
            // kernels never read past the array.
            if (mesh.triangles[t].v[k] >= mesh.vertex_count)
                throw std::invalid_argument("a triangle index is outside the mesh's vertices");
        }
    }
}

void require_grid(const void* grid, const char* what) {
    if (grid == nullptr) throw std::invalid_argument(std::string("no ") + what + " grid");
}

// Record checks, one per export, over the fields its run reads and nothing else: a host may leave
// the others uninitialised. A field that is not finite, or a quotient of height_scale that
// overflows, would reach every vertex and raise cells to NaN or infinity.
void refuse(const std::string& problem) {
    // An empty text means the helper found nothing wrong.
    if (!problem.empty()) throw std::invalid_argument(problem);
}

void refuse_unless_finite(float value, const char* problem) {
    if (!std::isfinite(value)) throw std::invalid_argument(problem);
}

void check_render_record(const mesh_rasterizer::Parameters& p) {
    // height_scale must be positive, since the fit and placement divide by spans built from it.
    refuse(velun::non_positive_field({{"height_scale", p.height_scale}}));
    refuse(velun::non_finite_field({{"rotation_x", p.rotation_x},
                                    {"rotation_y", p.rotation_y},
                                    {"rotation_z", p.rotation_z},
                                    {"scale", p.scale},
                                    {"offset_x", p.offset_x},
                                    {"offset_y", p.offset_y},
                                    {"base_height", p.base_height}}));
    // Fitted heights are divided by width * height_scale, at the width the mesh is fitted to.
    const float fitted_width = float(p.width) * (p.supersample != 0 ? 2.0f : 1.0f);
    // Doubled or not, a width times height_scale that overflows to infinity is refused: for
    // example 2048 * 1e36.
    refuse_unless_finite(fitted_width * p.height_scale, "the height_scale is too large for the grid width");
}

// Unit heights are multiplied by 1 / height_scale; the fit's fields are not read here.
void check_displacement_record(const mesh_rasterizer::Parameters& p) {
    refuse(velun::non_positive_field({{"height_scale", p.height_scale}}));
    refuse(velun::non_finite_field(
        {{"displacement_scale", p.displacement_scale}, {"displacement_bias", p.displacement_bias}}));
    // A tiny positive height_scale still passes the sign check: 1e-39 gives 1e39, which is beyond
    // float range, so it is refused.
    refuse_unless_finite(1.0f / p.height_scale, "the height_scale is too small");
}

// The baking reads height_scale alone: as 1 / height_scale, width * height_scale and the normals'
// 32 / (width * height_scale).
void check_tangent_record(const mesh_rasterizer::Parameters& p) {
    refuse(velun::non_positive_field({{"height_scale", p.height_scale}}));
    const float span = float(p.width) * p.height_scale;
    refuse_unless_finite(1.0f / p.height_scale, "the height_scale is too small");
    refuse_unless_finite(span, "the height_scale is too large for the grid width");
    // A very small span would make this quotient overflow.
    refuse_unless_finite(32.0f / span, "the height_scale is too small for the grid width");
}

// Supersampling doubles the caller's record; a size that cannot double is refused first.
void double_size(mesh_rasterizer::Parameters& params) {
    // Widths up to 1 << 29 double to at most 1 << 30, which still fits in int32_t.
    if (params.width > (1 << 29) || params.height > (1 << 29))
        throw std::invalid_argument("the grid is too large to supersample");
    params.width *= 2;
    params.height *= 2;
}

// An empty array, allocated or not, becomes a grid without data: an allocation of nothing fails.
template <class T>
T* unless_empty(T* host, uint32_t count) {
    return count == 0 ? nullptr : host;
}

usm_ptr<vec3, 1> vertex_copy(const InteropMesh& mesh, sycl::queue& q) {
    // Always copied: the kernels move vertices in place and the host's mesh never changes.
    return usm_ptr<vec3, 1>(sycl::range<1>(mesh.vertex_count), q, unless_empty(mesh.vertices, mesh.vertex_count),
                            false, false);
}

usm_ptr<uvec3, 1> triangle_view(const InteropMesh& mesh, sycl::queue& q) {
    return usm_ptr<uvec3, 1>(sycl::range<1>(mesh.triangle_count), q,
                             unless_empty(mesh.triangles, mesh.triangle_count), false, true);
}

// Replaces a doubled grid by its 2 x 2 means, written back into the host array.
void average_back(usm_ptr<float, 2>& grid, float* host) {
    // Without a host array, or with a grid that holds nothing, there is nothing to average back.
    if (host == nullptr || !grid.has_storage()) return;
    grid = resampling::downsample_box(grid);
    // The averaged grid takes over the host array as its write-back target.
    grid->write_back_target = host;
}

void upsample_in_place(usm_ptr<float, 2>& grid) {
    if (!grid.has_storage()) return;
    // The target is cleared first, so the replaced grid no longer refers to the host array.
    grid->write_back_target = nullptr;
    grid = resampling::upsample_box(grid);
}

}  // namespace

VELUN_API int MeshRasterizer_RenderMesh(VelunSyclQueue* queue, const InteropMesh* mesh, float* heights,
                                        float* triangle_values, MeshRasterizerParameters* params,
                                        const InteropBridge* bridge) {
    // Null arguments return 3 at once, before any estimate or device work.
    if (queue == nullptr || mesh == nullptr || params == nullptr || bridge == nullptr) return 3;
    // Width and height are read before the run, so r and the estimate use the caller's size even
    // after double_size changes the record.
    const int32_t w = params->width, h = params->height;
    const int64_t estimate = drawing_estimate(*mesh, *params);
    return velun::run_simulation_export_estimate(
        queue, bridge, unit_bridge, w, h, estimate, [&](sycl::queue& q, const InteropBridge& b) -> int {
            check_mesh(*mesh, false);
            require_grid(heights, "height");
            check_render_record(*params);
            const bool supersample = params->supersample != 0;
            const sycl::range<2> r{size_t(h), size_t(w)};
            usm_ptr<vec3, 1> vertices = vertex_copy(*mesh, q);
            usm_ptr<uvec3, 1> triangles = triangle_view(*mesh, q);
            // The host grids are wrapped at the caller's size; supersampling upsamples them below.
            usm_ptr<float, 2> height_grid(r, q, heights, true, true);
            usm_ptr<float, 2> value_grid(r, q, triangle_values, true, true);
            if (supersample) {
                double_size(*params);
                // Upsampling keeps the existing heights at the doubled size, since the
                // maximum-keeping render combines with them.
                upsample_in_place(height_grid);
                upsample_in_place(value_grid);
            }
            // The fit runs at the doubled size when supersampling, so the vertices land in the
            // doubled grid.
            MeshRasterizer::process_vertices(vertices, q, *params);
            mesh_rasterizer::Parameters local = *params;
            {
                // The rasterizer lives only in this block, so it is destroyed before the grids are
                // averaged back.
                MeshRasterizer rasterizer(q, &local, height_grid, value_grid, &vertices, &triangles, b);
                // Triangle values are written only when the caller passed an array for them.
                if (triangle_values != nullptr)
                    rasterizer.render<true, true, true, false>(max_side);
                else
                    rasterizer.render<true, false, true, false>(max_side);
            }
            if (supersample) {
                // Averaging 2 x 2 cells brings the doubled grids back to the caller's size in the
                // host arrays.
                average_back(height_grid, heights);
                average_back(value_grid, triangle_values);
            }
            return 0;
        });
}

VELUN_API int MeshRasterizer_RenderPointCloud(VelunSyclQueue* queue, const float* points, float* heights,
                                              float* triangle_values, MeshRasterizerParameters* params,
                                              const InteropBridge* bridge) {
    if (queue == nullptr || points == nullptr || params == nullptr || bridge == nullptr) return 3;
    const int32_t w = params->width, h = params->height;
    const int32_t n = params->point_count;
    // 32 bytes per point and 8 per cell; a negative point_count counts as zero.
    const int64_t estimate = estimate_bytes(32, uint64_t(n < 0 ? 0 : n), 0, 0, 8, w, h);
    return velun::run_simulation_export_estimate(
        queue, bridge, unit_bridge, w, h, estimate, [&](sycl::queue& q, const InteropBridge& b) -> int {
            require_grid(heights, "height");
            require_grid(triangle_values, "triangle value");
            // The points are in grid cells already: no float field of the record is read, none checked.
            // The triangulation reads past the points below three.
            if (n < 3) throw std::runtime_error("not triangulation");
            // The triangulation takes x and y as interleaved doubles; z goes only into the
            // vertices.
            std::vector<double> coords;
            coords.reserve(2 * size_t(n));
            for (int32_t i = 0; i < n; ++i) {
                const float* p = points + 3 * size_t(i);
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                    throw std::invalid_argument("a point is not finite");
                coords.push_back(double(p[0]));
                coords.push_back(double(p[1]));
            }
            usm_ptr<vec3, 1> vertices(sycl::range<1>(size_t(n)), q);
            {
                // The host accessor is scoped so its writes end before the vertices are used.
                velun::usm_host_accessor<vec3, 1> host(vertices, sycl::access_mode::write);
                for (int32_t i = 0; i < n; ++i) {
                    const float* p = points + 3 * size_t(i);
                    host[size_t(i)] = vec3{p[0], p[1], p[2], 0.0f};
                }
            }
            // The triangulation and the coordinates go before drawing; only the device grids stay.
            usm_ptr<uvec3, 1> triangles = [&] {
                const delaunator::Delaunator triangulation(coords);
                const auto& indices = triangulation.triangles;
                // The triangulation lists three indices per triangle.
                const size_t count = indices.size() / 3;
                usm_ptr<uvec3, 1> grid(sycl::range<1>(count), q);
                {
                    velun::usm_host_accessor<uvec3, 1> host(grid, sycl::access_mode::write);
                    for (size_t k = 0; k < count; ++k)
                        host[k] = uvec3{{indices[3 * k], indices[3 * k + 1], indices[3 * k + 2]}, 0u};
                }
                return grid;
            }();
            // Frees the coordinates before the grids are drawn.
            coords = {};
            mesh_rasterizer::Parameters local = *params;
            // This constructor wraps the host arrays directly and builds no triangle-ID map.
            MeshRasterizer rasterizer(q, heights, triangle_values, &local, &vertices, &triangles, false, b);
            // Max is false here, unlike the mesh exports.
            rasterizer.render<false, true, true, false>(max_side);
            return 0;
        });
}

VELUN_API int MeshRasterizer_RenderMeshWithTriplanarDisplacement(VelunSyclQueue* queue, const InteropMesh* mesh,
                                                                 float* heights, const float* map_xy,
                                                                 const float* map_xz, const float* map_yz,
                                                                 MeshRasterizerParameters* params,
                                                                 const InteropBridge* bridge) {
    if (queue == nullptr || mesh == nullptr || params == nullptr || bridge == nullptr) return 3;
    const int32_t w = params->width, h = params->height;
    const int64_t v = mesh->vertex_count, t = mesh->triangle_count;
    // 32 bytes per vertex for vertices and normals, 16 per triangle, and per cell 12 for the three
    // maps plus 16 or 4 for the height grid.
    int64_t estimate = estimate_bytes(32, v, 16, t, 12 + (params->supersample != 0 ? 16 : 4), w, h);
    const int64_t floor = estimate_bytes(32, v, 0, 0, 12, w, h);
    // The estimate is never below the displacement stage's vertices and maps alone, unless either
    // value is -1.
    if (estimate >= 0 && floor >= 0 && estimate < floor) estimate = floor;
    return velun::run_simulation_export_estimate(
        queue, bridge, unit_bridge, w, h, estimate, [&](sycl::queue& q, const InteropBridge& b) -> int {
            check_mesh(*mesh, true);
            require_grid(heights, "height");
            require_grid(map_xy, "xy map");
            require_grid(map_xz, "xz map");
            require_grid(map_yz, "yz map");
            check_displacement_record(*params);
            const bool supersample = params->supersample != 0;
            const sycl::range<2> r{size_t(h), size_t(w)};
            usm_ptr<vec3, 1> vertices = vertex_copy(*mesh, q);
            usm_ptr<uvec3, 1> triangles = triangle_view(*mesh, q);
            {
                // The maps live only in this block and are released after the wait, before the
                // drawing grids are allocated.
                usm_ptr<float, 2> xy(r, q, const_cast<float*>(map_xy), false, true);
                usm_ptr<float, 2> xz(r, q, const_cast<float*>(map_xz), false, true);
                usm_ptr<float, 2> yz(r, q, const_cast<float*>(map_yz), false, true);
                // The record is doubled after the maps are wrapped, so they keep the caller's size
                // and the sampler scales by 0.5.
                if (supersample) double_size(*params);
                usm_ptr<vec3, 1> normals(sycl::range<1>(mesh->vertex_count), q,
                                         unless_empty(mesh->normals, mesh->vertex_count), false, true);
                if (params->horizontal_displacement != 0)
                    MeshRasterizer::process_vertices_with_displacement<true>(vertices, normals, xy, xz, yz, q, *params);
                else
                    MeshRasterizer::process_vertices_with_displacement<false>(vertices, normals, xy, xz, yz, q,
                                                                              *params);
                q.wait_and_throw();
            }
            usm_ptr<float, 2> height_grid(r, q, heights, true, true);
            // A grid with no host array, handed in as the values grid; render3 is asked for no
            // values.
            usm_ptr<float, 2> no_values(r, q, nullptr, false, true);
            if (supersample) upsample_in_place(height_grid);
            mesh_rasterizer::Parameters local = *params;
            {
                MeshRasterizer rasterizer(q, &local, height_grid, no_values, &vertices, &triangles, b);
                // CPU devices take render3_cpu; every other device takes render3.
                if (q.get_device().is_cpu())
                    rasterizer.render3_cpu<true, false, true, false>();
                else
                    rasterizer.render3<true, false, true, false>();
                q.wait_and_throw();
            }
            // Only the height grid was doubled, so only it is averaged back.
            if (supersample) average_back(height_grid, heights);
            return 0;
        });
}

VELUN_API int MeshRasterizer_ComputeTangentSpaceNormals(VelunSyclQueue* queue, const InteropMesh* mesh,
                                                        float* heights, float* red, float* green, float* blue,
                                                        MeshRasterizerVec2* texel_positions,
                                                        MeshRasterizerParameters* params,
                                                        const InteropBridge* bridge) {
    if (queue == nullptr || mesh == nullptr || params == nullptr || bridge == nullptr) return 3;
    const int32_t w = params->width, h = params->height;
    const int64_t estimate = drawing_estimate(*mesh, *params);
    return velun::run_simulation_export_estimate(
        queue, bridge, unit_bridge, w, h, estimate, [&](sycl::queue& q, const InteropBridge& b) -> int {
            check_mesh(*mesh, false);
            require_grid(heights, "height");
            require_grid(red, "red");
            require_grid(green, "green");
            require_grid(blue, "blue");
            require_grid(texel_positions, "texel position");
            check_tangent_record(*params);
            // This export never supersamples and never fits: the vertices are rasterised as given.
            usm_ptr<vec3, 1> vertices = vertex_copy(*mesh, q);
            usm_ptr<uvec3, 1> triangles = triangle_view(*mesh, q);
            mesh_rasterizer::Parameters local = *params;
            // The true argument asks for the triangle-ID map, which the other exports do without.
            MeshRasterizer rasterizer(q, heights, nullptr, &local, &vertices, &triangles, true, b);
            // Frames come from the host's mesh, not the device copy.
            mesh_rasterizer::VertexFrames frames = mesh_rasterizer::compute_vertex_tangents(*mesh);
            rasterizer.compute_tangent_space_normals(red, green, blue, texel_positions, frames.normals,
                                                     frames.tangents);
            return 0;
        });
}
