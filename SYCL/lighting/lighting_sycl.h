// The lighting object of one Shade call: the host grids as write-back buffers, the working
// grids and the two ray sets, and the run that orders the stages by the record's flags.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/interop_bridge.h>
#include <velun/lighting.h>

#include "common/simulation_base.h"
#include "lighting/sweep.h"
#include "lighting/sweeps.h"

namespace lighting {

// Throws std::invalid_argument for grids or a record the stages cannot run on; Shade turns that
// into 3 and an "Error: ..." text before any grid is touched.
// `scalar_tint`: fewer than three tint grids, so the record's tint is read.
void check_shade(const Parameters& parameters, const float* heights, const float* diffuse, const float* shadow,
                 const float* occlusion, const float* out_r, const float* out_g, const float* out_b,
                 bool scalar_tint);

class LightingSYCL : public SimulationBase {
public:
    LightingSYCL(sycl::queue& queue, float* heights, float* diffuse, float* shadow, float* occlusion, float* out_r,
                 float* out_g, float* out_b, const float* tint_r, const float* tint_g, const float* tint_b,
                 const Parameters& parameters, const InteropBridge& bridge);
    LightingSYCL(const LightingSYCL&) = delete;
    LightingSYCL& operator=(const LightingSYCL&) = delete;

    // Normals and rays in two parallel tasks, then shadows, ambient occlusion and composition.
    void run();
    void prepare_surface();
    void prepare_rays();

    void compute_diffuse_light();
    void direct_sun_rays();
    void direct_ambient_rays();
    void raytrace_shadows();
    void compute_hybrid_ao();
    void compose_light();

    sycl::queue* queue_pointer;
    Parameters parameters;
    sycl::range<2> grid_range;
    Grid heights, out_r, out_g, out_b, tint_r, tint_g, tint_b;
    NormalGrid normals;
    Grid diffuse, shadow;
    CountGrid photon_map;
    Grid occlusion;
    Directions sun_ray_directions;
    Offsets sun_ray_offsets;
    Directions ambient_ray_directions;
    Offsets ambient_ray_offsets;
    bool has_tints;
    std::int32_t ambient_ray_count = 0;
    std::int32_t sun_ray_count = 0;
    std::int32_t ambient_ray_total = 0;

private:
    bool shadows_on() const { return parameters.direct && parameters.shadows; }
    bool ambient_on() const { return parameters.sky && parameters.ao && !parameters.keep_ao; }
};

}  // namespace lighting
