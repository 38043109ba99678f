/*
 * Runs one shading pass over the host's grids. `Lighting` borrows the height, light and output
 * grids and owns the three normal grids. `run` first builds the surface (normals, then diffuse)
 * and the ray sets at the same time in a TBB task group. It then sweeps shadows, computes
 * occlusion either the hybrid way or by full sweeps, and finally composes the three output
 * channels. Each per-row step is spread over rows with `tbb::parallel_for` and calls
 * `lighting_kernels`, which picks the instruction-set build.
 */
#include "lighting/lighting.h"

#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "lighting/hybrid_ao.h"
#include "lighting/lighting_kernels.h"
#include "lighting/sweep_stages.h"

namespace ispc_lighting {

namespace {

template <class Row>
void each_row(int32_t rows, Row row) {
    // Calls `row(y)` for every y in [0, rows) across TBB workers in no fixed order. Each row
    // kernel writes only its own row, so rows need no ordering between them.
    tbb::parallel_for(int32_t(0), rows, row);
}

}  // namespace

void compute_normals(Parameters p, const float* heights, float* normal_x, float* normal_y, float* normal_z) {
    // World size of one cell times 32. For example, extent 1000 over width 500 gives 2 * 32 = 64.
    // A coarser copy of the grid has fewer cells, so it gets a larger vertical term.
    const float vertical = (p.extent / float(p.width)) * 32.0f;
    each_row(p.height, [&](int32_t y) {
        // The x gradient scale is negated and the y one is not, so the two axes enter the normal
        // with opposite signs.
        lighting_kernels::normals_row(p.width, p.height, -p.height_scale, p.height_scale, vertical, heights, normal_x,
                                      normal_y, normal_z, y);
    });
}

int64_t sun_ray_count_for(int32_t mode) {
    // Modes -8 and -4 give 8 and 4 rays, and any other negative mode gives one. A mode m of zero
    // or more gives 3m(m+1)+1 rays, for example 1, 7 and 19 for m = 0, 1 and 2. The 64-bit math
    // keeps large modes from overflowing.
    if (mode == -8 || mode == -4) return -mode;
    if (mode < 0) return 1;
    return 3 * int64_t(mode) * (int64_t(mode) + 1) + 1;
}

Lighting::Lighting(const Parameters& params, float* heights, float* diffuse, float* shadow, float* ao, float* out_r,
                   float* out_g, float* out_b, const float* tint_r, const float* tint_g, const float* tint_b,
                   const InteropBridge& bridge)
    : progress_(bridge),
      params_(params),
      heights_(heights),
      diffuse_(diffuse),
      shadow_(shadow),
      ao_(ao),
      out_r_(out_r),
      out_g_(out_g),
      out_b_(out_b),
      tint_r_(tint_r),
      tint_g_(tint_g),
      tint_b_(tint_b),
      normal_x_(Resolution{params.width, params.height}),
      normal_y_(Resolution{params.width, params.height}),
      normal_z_(Resolution{params.width, params.height}) {}

float Lighting::cell_size() const { return cell_size_of(params_.extent, params_.width, params_.height_scale); }

void Lighting::prepare_surface() {
    compute_normals(params_, heights_, normal_x_.data, normal_y_.data, normal_z_.data);
    // Without direct light the diffuse grid is never touched, so it may be null.
    if (!direct()) return;
    const float* l = params_.light_direction;
    each_row(params_.height, [&](int32_t y) {
        lighting_kernels::diffuse_row(params_.width, l[0], l[1], l[2], normal_x_.data, normal_y_.data, normal_z_.data,
                                      diffuse_, y);
    });
}

void Lighting::prepare_rays() {
    // This runs at the same time as `prepare_surface`. It writes only `sun_`, `ambient_` and their
    // counts, and `prepare_surface` never reads those.
    if (shadows_run())
        sun_ray_count_ = int32_t(direct_sun_rays(sun_, params_.light_direction, params_.sun_ray_mode,
                                                 params_.light_diameter));
    if (occlusion_runs())
        ambient_count_ = direct_ambient_rays(ambient_, params_.hybrid ? params_.hybrid_level : params_.icosphere_level);
}

void Lighting::run() {
    tbb::task_group preparation;
    preparation.run([this] { prepare_surface(); });
    preparation.run([this] { prepare_rays(); });
    preparation.wait();  // raises a task's exception again
    // This waits on the task group because the sweeps need both the ray sets and the normals, and
    // the occlusion pass reads `normal_z_` in either mode.
    if (shadows_run()) raytrace_shadows(heights_, params_.width, cell_size(), sun_, sun_ray_count_, shadow_);
    if (occlusion_runs()) {
        if (params_.hybrid)
            hybrid_ao(params_, heights_, normal_z_.data, ao_, ambient_, ambient_count_);
        else
            raytrace_ao(heights_, normal_x_.data, normal_y_.data, normal_z_.data, params_.width, cell_size(), ambient_,
                        ambient_count_, ao_);
    }
    // Composing comes last because it reads diffuse, shadow and occlusion.
    compose_light();
}

void Lighting::compose_light() {
    float sun_light[3], sky_light[3];
    for (int c = 0; c < 3; ++c) {
        // Intensity and strengths are folded into one colour per channel here, once. Each cell
        // then needs only one multiply by sun colour and one by sky colour.
        sun_light[c] = params_.sun_color[c] * (params_.intensity * params_.sun_strength);
        sky_light[c] = params_.sky_color[c] * (params_.intensity * params_.sky_strength);
    }
    each_row(params_.height, [&](int32_t y) {
        lighting_kernels::compose_row(params_.width, diffuse_, shadow_, ao_, tint_r_, tint_g_, tint_b_, out_r_, out_g_,
                                      out_b_, sun_light, sky_light, params_.tint, direct(), sky(), params_.shadows != 0,
                                      params_.ao != 0, y);
    });
}

}  // namespace ispc_lighting
