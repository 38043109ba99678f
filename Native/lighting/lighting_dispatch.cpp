/*
 * Routes each lighting kernel call to the widest instruction-set build this processor supports.
 * `builds` holds one table of function pointers per build, and `current()` indexes it by the build
 * chosen from the ISA level. It passes the shared `cached_isa_level` atomic to
 * `velun::cached_isa_level` on every call. Each public kernel then forwards its arguments
 * unchanged. The `testing` functions expose one build's table and whether that build can run here.
 */
#include "lighting/kernel_build_entries.h"
#include "lighting/lighting_kernels.h"

#include "interop/isa_level.h"

namespace lighting_kernels {

std::atomic<int32_t> cached_isa_level{-1};

namespace {

// The braces fill an `entries` aggregate in member order, so the list must stay in the order the
// struct declares its fields.
#define VELUN_LIGHTING_ENTRIES(b) \
    {                                                                                                  \
        b::lanes, b::normals_row, b::diffuse_row, b::compose_row, b::resolve_shadows_row, b::resolve_ao_row, \
            b::sweep_shadows, b::sweep_ao                                                                \
    }

// In kernel_build order. Not constexpr: the lane counts live in the builds.
const testing::entries builds[] = {
    VELUN_LIGHTING_ENTRIES(sse2),
    VELUN_LIGHTING_ENTRIES(sse42),
    VELUN_LIGHTING_ENTRIES(avx2),
    VELUN_LIGHTING_ENTRIES(avx512),
};

// The array position must equal the `kernel_build` value, because the result of `build_for_level`
// is used directly as the index.
const testing::entries& current() { return builds[int32_t(build_for_level(velun::cached_isa_level(cached_isa_level)))]; }

}  // namespace

// Both ends of the two enumerations must match so that the plain integer conversion in
// `build_for_level` maps the baseline to sse2 and avx512 to avx512.
static_assert(int32_t(kernel_build::sse2) == int32_t(velun::isa_build::baseline) &&
              int32_t(kernel_build::avx512) == int32_t(velun::isa_build::avx512));

kernel_build build_for_level(int32_t level) { return kernel_build(int32_t(velun::widest_build(level))); }

// This is 4, 4, 8 or 16, read from the chosen build.
int32_t lane_count() { return current().lanes; }

void normals_row(int32_t width, int32_t height, float scale_x, float scale_y, float vertical, const float* heights,
                 float* normal_x, float* normal_y, float* normal_z, int32_t row) {
    current().normals(width, height, scale_x, scale_y, vertical, heights, normal_x, normal_y, normal_z, row);
}

void diffuse_row(int32_t width, float light_x, float light_y, float light_z, const float* normal_x,
                 const float* normal_y, const float* normal_z, float* diffuse, int32_t row) {
    current().diffuse(width, light_x, light_y, light_z, normal_x, normal_y, normal_z, diffuse, row);
}

void compose_row(int32_t width, const float* diffuse, const float* shadow, const float* ao, const float* tint_r,
                 const float* tint_g, const float* tint_b, float* out_r, float* out_g, float* out_b,
                 const float* sun_color, const float* sky_color, float tint, bool direct, bool sky, bool shadows,
                 bool ao_on, int32_t row) {
    current().compose(width, diffuse, shadow, ao, tint_r, tint_g, tint_b, out_r, out_g, out_b, sun_color, sky_color,
                      tint, direct, sky, shadows, ao_on, row);
}

void resolve_shadows_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row) {
    current().resolve_shadows(width, hits, out, scale, row);
}

void resolve_ao_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row) {
    current().resolve_ao(width, hits, out, scale, row);
}

void sweep_shadows(const float* heights, int32_t* hits, int32_t width, const float* ray_dx, const float* ray_dy,
                   const float* ray_dz, const float* ray_offset_x, const float* ray_offset_y, float cell_size,
                   int32_t task_index, int32_t chunk_size, int32_t item_count) {
    current().shadows(heights, hits, width, ray_dx, ray_dy, ray_dz, ray_offset_x, ray_offset_y, cell_size, task_index,
                      chunk_size, item_count);
}

void sweep_ao(const float* heights, int32_t* hits, const float* normal_x, const float* normal_y,
              const float* normal_z, int32_t width, const float* ray_dx, const float* ray_dy, const float* ray_dz,
              const float* ray_offset_x, const float* ray_offset_y, const float* ray_weights, float cell_size,
              int32_t task_index, int32_t chunk_size, int32_t item_count) {
    current().ao(heights, hits, normal_x, normal_y, normal_z, width, ray_dx, ray_dy, ray_dz, ray_offset_x,
                 ray_offset_y, ray_weights, cell_size, task_index, chunk_size, item_count);
}

namespace testing {

const entries& build(kernel_build b) { return builds[int32_t(b)]; }

// A build runs when it is no wider than the widest build for the detected level. This detects the
// level each time instead of reading the cache.
bool runs_here(kernel_build b) { return int32_t(b) <= int32_t(build_for_level(velun::detect_isa_level())); }

}  // namespace testing

}  // namespace lighting_kernels
