#pragma once

#include <atomic>
#include <cstdint>

// The vectorised lighting kernels. Every entry picks the widest build the processor runs.
namespace lighting_kernels {

int32_t lane_count();

// One row of unit normals from heights (neighbours clamped at the edges). `vertical` is the
// normal's z before normalising; a zero-length normal comes out as (0, 0, 0).
void normals_row(int32_t width, int32_t height, float scale_x, float scale_y, float vertical, const float* heights,
                 float* normal_x, float* normal_y, float* normal_z, int32_t row);

// max(0, normal . light); NaN gives 0.
void diffuse_row(int32_t width, float light_x, float light_y, float light_z, const float* normal_x,
                 const float* normal_y, const float* normal_z, float* diffuse, int32_t row);

// out_c = T_c * (A * sky_c + S * D * sun_c); a grid is read only when its factor is in use, and a
// null tint grid means `tint` for that channel.
void compose_row(int32_t width, const float* diffuse, const float* shadow, const float* ao, const float* tint_r,
                 const float* tint_g, const float* tint_b, float* out_r, float* out_g, float* out_b,
                 const float* sun_color, const float* sky_color, float tint, bool direct, bool sky, bool shadows,
                 bool ao_on, int32_t row);

// float(hits) * scale; the occlusion variant takes negative sums as 0.
void resolve_shadows_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row);
void resolve_ao_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row);

// Counts, per cell, the rays of items task_index * chunk_size + k (k < item_count) that reach it:
// item g is line g % width of ray g / width, marched across the square grid against the ray.
// `hits` is added to atomically by concurrent tasks.
void sweep_shadows(const float* heights, int32_t* hits, int32_t width, const float* ray_dx, const float* ray_dy,
                   const float* ray_dz, const float* ray_offset_x, const float* ray_offset_y, float cell_size,
                   int32_t task_index, int32_t chunk_size, int32_t item_count);

// As sweep_shadows, adding trunc(weight * 2^18 * (normal . ray)) per lit cell; null weights are 1.
void sweep_ao(const float* heights, int32_t* hits, const float* normal_x, const float* normal_y,
              const float* normal_z, int32_t width, const float* ray_dx, const float* ray_dy, const float* ray_dz,
              const float* ray_offset_x, const float* ray_offset_y, const float* ray_weights, float cell_size,
              int32_t task_index, int32_t chunk_size, int32_t item_count);

// The level the entries dispatch on: -1 until the first call. The blur keeps its own.
extern std::atomic<int32_t> cached_isa_level;

// 4 lanes without SSE4.2 (levels 0 and 1), then 4, 8 and 16 lanes.
enum class kernel_build : int32_t { sse2, sse42, avx2, avx512 };

kernel_build build_for_level(int32_t level);

// Test and benchmark hook, never exported: the entries of one build.
namespace testing {
struct entries {
    int32_t lanes;
    decltype(&normals_row) normals;
    decltype(&diffuse_row) diffuse;
    decltype(&compose_row) compose;
    decltype(&resolve_shadows_row) resolve_shadows;
    decltype(&resolve_ao_row) resolve_ao;
    decltype(&sweep_shadows) shadows;
    decltype(&sweep_ao) ao;
};
const entries& build(kernel_build b);
bool runs_here(kernel_build b);
}  // namespace testing

}  // namespace lighting_kernels
