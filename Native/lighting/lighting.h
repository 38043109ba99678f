#pragma once

#include <memory>
#include <vector>

#include <velun/lighting.h>

#include "interop/map.h"
#include "interop/progress_reporter.h"
#include "lighting/ray_sets.h"

namespace ispc_lighting {

using Parameters = ::LightingParameters;

// Normals of a params.width x params.height grid; the vertical term uses that width, so a coarser
// copy of a grid gets normals for its larger cells.
void compute_normals(Parameters params, const float* heights, float* normal_x, float* normal_y, float* normal_z);

// One shading run over the host's grids: normals, diffuse light, swept shadows and occlusion,
// composed into three channels. The caller has checked the record against the grids.
class Lighting {
public:
    Lighting(const Parameters& params, float* heights, float* diffuse, float* shadow, float* ao, float* out_r,
             float* out_g, float* out_b, const float* tint_r, const float* tint_g, const float* tint_b,
             const InteropBridge& bridge);

    void run();

    // The sun light gathered over the record's days, into `out` (width x height).
    static void SunLightIntegral(Parameters params, const float* heights, float* out);

    bool direct() const { return params_.direct != 0; }
    bool sky() const { return params_.sky != 0; }
    bool shadows_run() const { return direct() && params_.shadows != 0; }
    bool occlusion_used() const { return sky() && params_.ao != 0; }
    bool occlusion_runs() const { return occlusion_used() && params_.keep_ao == 0; }

private:
    void prepare_surface();
    void prepare_rays();
    void compose_light();
    float cell_size() const;

    ProgressReporter progress_;
    Parameters params_;
    float* heights_;
    float *diffuse_, *shadow_, *ao_, *out_r_, *out_g_, *out_b_;
    const float *tint_r_, *tint_g_, *tint_b_;
    Map<float> normal_x_, normal_y_, normal_z_;
    RaySet sun_;
    int32_t sun_ray_count_ = 0;
    RaySet ambient_;
    AmbientCount ambient_count_{0, 0};
};

// Sun positions the integral samples over the record's span of days (dropped ones included).
int32_t sun_sample_count(const Parameters& params);

// The integral's sun positions: the first `kept` entries of `rays` and `weights` are the positions
// above the cut-off, each with its attenuation; `count` includes the dropped ones.
struct SunSamples {
    RaySet rays;
    std::vector<float> weights;
    int32_t kept = 0;
    int32_t count = 0;
};
SunSamples sun_samples(const Parameters& params);

// Unit vector toward a sun at `elevation` degrees and `azimuth` degrees clockwise from north:
// x east, y south, z up.
float3 sun_direction(float elevation, float azimuth);

// The ambient ray count a level generates, and the sun rays a mode makes.
int64_t sun_ray_count_for(int32_t mode);

}  // namespace ispc_lighting
