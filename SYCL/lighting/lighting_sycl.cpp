/*
 * Validates a Shade call and runs it as a LightingSYCL object that owns SYCL buffers over the host
 * grids. run starts two host tasks: prepare_surface builds the normals, photon map and diffuse
 * light, and prepare_rays builds the sun and ambient ray sets. After both tasks finish, run traces
 * shadows and computes ambient occlusion, either with the hybrid pyramid or with a full-resolution
 * trace. Finally it composes the three colour channels. The ray counts that prepare_rays stores in
 * members are read by the later stages, so those stages must follow the join.
 */
#include "lighting/lighting_sycl.h"

#include <cmath>
#include <future>
#include <stdexcept>
#include <string>

#include "common/create_buffer.h"
#include "common/lighting_record.h"
#include "lighting/hybrid_ao.h"
#include "lighting/ray_sets.h"
#include "lighting/surface.h"

namespace lighting {
namespace {

// Rows come from height and columns from width, which matches the [row][column] indexing of every
// kernel.
sycl::range<2> range_of(const Parameters& p) { return sycl::range<2>(size_t(p.height), size_t(p.width)); }

// Read-only host grids are never written back: the host handed them as constant.
Grid input_buffer(const float* host, sycl::range<2> range, sycl::queue& queue) {
    return velun::create_buffer(const_cast<float*>(host), range, queue, false);
}

template <class T>
void fill(sycl::buffer<T, 1>& buffer, const std::vector<T>& values) {
    // Precondition: values fits in the buffer. The sun set stays within sun_ray_capacity for modes
    // up to 17. The ambient buffers are sized from the full vertex count, which the filtered set
    // never exceeds.
    sycl::host_accessor out(buffer, sycl::write_only);
    for (size_t i = 0; i < values.size(); ++i) out[i] = values[i];
}

}  // namespace

void check_shade(const Parameters& p, const float* heights, const float* diffuse, const float* shadow,
                 const float* occlusion, const float* out_r, const float* out_g, const float* out_b,
                 bool scalar_tint) {
    if (!heights || !out_r || !out_g || !out_b)
        throw std::invalid_argument("Shade needs the heights and the three output grids");
    // keep_ao reuses the occlusion grid as handed in. It therefore still needs the grid, but not a
    // sweep, and only the sweeps demand a square grid.
    const bool direct = p.direct, shadows = p.direct && p.shadows, ao = p.sky && p.ao;
    const bool ambient_sweep = ao && !p.keep_ao;
    if (direct && !diffuse) throw std::invalid_argument("direct light needs the diffuse grid");
    if (shadows && !shadow) throw std::invalid_argument("shadows need the shadow grid");
    if (ao && !occlusion) throw std::invalid_argument("ambient occlusion needs the occlusion grid");
    if (shadows || ambient_sweep) {
        if (p.height != p.width) throw std::invalid_argument("shadows and ambient occlusion need a square grid");
        if (p.width > max_sweep_width)
            throw std::invalid_argument("shadows and ambient occlusion need a grid narrower than 32768 cells");
    }
    // Checks on the record come last, after every pointer and size test.
    const std::string problem = velun::shade_record_problem(p, scalar_tint);
    if (!problem.empty()) throw std::invalid_argument(problem);
}

// The writable grids are created with write-back on, while heights and tints are only read. The
// ambient buffers are sized from the icosphere vertex count, an upper bound on the rays that
// ambient_rays keeps.
LightingSYCL::LightingSYCL(sycl::queue& queue, float* heights_, float* diffuse_, float* shadow_, float* occlusion_,
                           float* out_r_, float* out_g_, float* out_b_, const float* tint_r_, const float* tint_g_,
                           const float* tint_b_, const Parameters& p, const InteropBridge& bridge)
    : SimulationBase(bridge, queue),
      queue_pointer(&queue),
      parameters(p),
      grid_range(range_of(p)),
      heights(input_buffer(heights_, grid_range, queue)),
      out_r(velun::create_buffer(out_r_, grid_range, queue, true)),
      out_g(velun::create_buffer(out_g_, grid_range, queue, true)),
      out_b(velun::create_buffer(out_b_, grid_range, queue, true)),
      tint_r(input_buffer(tint_r_, grid_range, queue)),
      tint_g(input_buffer(tint_g_, grid_range, queue)),
      tint_b(input_buffer(tint_b_, grid_range, queue)),
      normals(grid_range),
      diffuse(velun::create_buffer(diffuse_, grid_range, queue, true)),
      shadow(velun::create_buffer(shadow_, grid_range, queue, true)),
      photon_map(grid_range),
      occlusion(velun::create_buffer(occlusion_, grid_range, queue, true)),
      sun_ray_directions(sycl::range<1>(sun_ray_capacity)),
      sun_ray_offsets(sycl::range<1>(sun_ray_capacity)),
      ambient_ray_directions(sycl::range<1>(size_t(icosphere_vertex_count(velun::ambient_ray_level(p))))),
      ambient_ray_offsets(sycl::range<1>(size_t(icosphere_vertex_count(velun::ambient_ray_level(p))))),
      has_tints(tint_r_ && tint_g_ && tint_b_) {}

void LightingSYCL::run() {
    // The two tasks write disjoint members. prepare_surface writes normals, photon_map and
    // diffuse; prepare_rays writes the ray buffers and counts.
    auto surface = std::async(std::launch::async, [this] { prepare_surface(); });
    std::future<void> rays;
    try {
        rays = std::async(std::launch::async, [this] { prepare_rays(); });
    } catch (...) {
        surface.wait();
        throw;
    }
    // Both tasks finish before an exception of either leaves the run: they use this object.
    surface.wait();
    rays.wait();
    // get rethrows a task's exception, and the surface task's exception comes first if both
    // failed.
    surface.get();
    rays.get();

    // Shadows need the photon map from prepare_surface and the sun rays from prepare_rays.
    if (shadows_on()) raytrace_shadows();
    if (ambient_on()) {
        if (parameters.hybrid) {
            // The ambient rays were built before this assignment and are not rebuilt; only stages
            // that read parameters afterwards see hybrid_level.
            parameters.icosphere_level = parameters.hybrid_level;
            compute_hybrid_ao();
        } else {
            lighting::raytrace_ao(parameters, heights, normals, occlusion, photon_map, ambient_ray_directions,
                                  ambient_ray_offsets, *queue_pointer, ambient_ray_count, ambient_ray_total);
        }
    }
    compose_light();
}

void LightingSYCL::prepare_surface() {
    compute_normals_and_init_photonmap(parameters, heights, photon_map, normals, *queue_pointer);
    // The diffuse light is computed from the normals produced on the line above.
    if (parameters.direct) compute_diffuse_light();
}

void LightingSYCL::prepare_rays() {
    if (shadows_on()) direct_sun_rays();
    if (ambient_on()) direct_ambient_rays();
}

void LightingSYCL::compute_diffuse_light() {
    compute_diffuse(*queue_pointer, normals, diffuse,
                    {parameters.light_direction[0], parameters.light_direction[1], parameters.light_direction[2]});
}

void LightingSYCL::direct_sun_rays() {
    const RaySet set = sun_rays(parameters);
    fill(sun_ray_directions, set.directions);
    fill(sun_ray_offsets, set.offsets);
    // The count, not the buffer size, tells the tracer how many entries are filled.
    sun_ray_count = std::int32_t(set.directions.size());
}

void LightingSYCL::direct_ambient_rays() {
    const RaySet set = ambient_rays(velun::ambient_ray_level(parameters));
    fill(ambient_ray_directions, set.directions);
    fill(ambient_ray_offsets, set.offsets);
    ambient_ray_count = std::int32_t(set.directions.size());
    // total counts every icosphere vertex, whether or not it was kept.
    ambient_ray_total = set.total;
}

void LightingSYCL::raytrace_shadows() {
    lighting::raytrace_shadows(parameters, heights, sun_ray_directions, sun_ray_offsets, photon_map, shadow,
                               *queue_pointer, sun_ray_count);
}

void LightingSYCL::compute_hybrid_ao() {
    hybrid_ao(parameters, heights, normals, occlusion, ambient_ray_directions, ambient_ray_offsets, *queue_pointer,
              ambient_ray_count, ambient_ray_total);
}

void LightingSYCL::compose_light() {
    // The kernel captures by value, so the record is copied into a local instead of being read
    // through this.
    const Parameters p = parameters;
    float sun[3], sky[3];
    // Worked example: intensity 1, sky_strength 0.5 and a sky colour of 1 give sky 0.5. With A =
    // 0.6, sun 1, D = 0.8 and S = 1, a channel reaches 0.3 + 0.8 = 1.1 before the tint.
    for (int c = 0; c < 3; ++c) {
        sun[c] = p.sun_color[c] * (p.intensity * p.sun_strength);
        sky[c] = p.sky_color[c] * (p.intensity * p.sky_strength);
    }
    const bool tints = has_tints;
    queue_pointer->submit([&](sycl::handler& h) {
        sycl::accessor d(diffuse, h, sycl::read_only);
        sycl::accessor s(shadow, h, sycl::read_only);
        sycl::accessor a(occlusion, h, sycl::read_only);
        sycl::accessor r(out_r, h, sycl::write_only);
        sycl::accessor g(out_g, h, sycl::write_only);
        sycl::accessor b(out_b, h, sycl::write_only);
        sycl::accessor tr(tint_r, h, sycl::read_only);
        sycl::accessor tg(tint_g, h, sycl::read_only);
        sycl::accessor tb(tint_b, h, sycl::read_only);
        h.parallel_for(grid_range, [=](sycl::item<2> it) {
            // Disabled stages fall back to neutral factors. With no direct light, S is 0 and D is
            // 1, so the sun term vanishes. Direct light without shadows uses S = 1. No sky gives A
            // = 0, and sky without ao gives A = 1.
            const float S = !p.direct ? 0.0f : (!p.shadows ? 1.0f : s[it]);
            const float A = !p.sky ? 0.0f : (!p.ao ? 1.0f : a[it]);
            const float D = !p.direct ? 1.0f : d[it];
            const float DS = D * S;
            const float lr = sycl::fma(sky[0], A, sun[0] * DS);
            const float lg = sycl::fma(sky[1], A, sun[1] * DS);
            const float lb = sycl::fma(sky[2], A, sun[2] * DS);
            // With all three per-cell tint grids present, each channel takes its own grid;
            // otherwise the record's scalar tint applies to all channels.
            if (tints) {
                r[it] = lr * tr[it];
                g[it] = lg * tg[it];
                b[it] = lb * tb[it];
            } else {
                r[it] = lr * p.tint;
                g[it] = lg * p.tint;
                b[it] = lb * p.tint;
            }
        });
    });
}

}  // namespace lighting
