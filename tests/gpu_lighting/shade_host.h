// Shade and SunLightIntegral called the way a host calls them: its own grids, pre-filled with
// values that must not matter, and a recording bridge.
#pragma once

#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

#include <velun/velun_gpu.h>

#include "support/recording_bridge.h"

namespace lighting_test {

// Value that every output grid starts with, so a cell Shade leaves untouched still reads -123
// after the call.
inline constexpr float unwritten = -123.0f;

// Host-side grids for one Shade call. Every output grid has the size of heights, and the give
// flags pass null in place of diffuse, shadow or occlusion.
struct ShadeGrids {
    std::vector<float> heights, diffuse, shadow, occlusion, r, g, b;
    std::vector<float> tint_r, tint_g, tint_b;  // empty: not given
    bool give_diffuse = true, give_shadow = true, give_occlusion = true;
    // Return code of the last shade call; it stays -1 until a call is made.
    int result = -1;

    explicit ShadeGrids(std::vector<float> h)
        : heights(std::move(h)),
          diffuse(heights.size(), unwritten),
          shadow(heights.size(), unwritten),
          occlusion(heights.size(), unwritten),
          r(heights.size(), unwritten),
          g(heights.size(), unwritten),
          b(heights.size(), unwritten) {}
};

// Gives null both when the caller withholds the grid and when the vector is empty, so empty tint
// grids reach Shade as absent.
inline float* given(std::vector<float>& v, bool give = true) { return give && !v.empty() ? v.data() : nullptr; }

inline int shade(sycl::queue* q, ShadeGrids& grids, const LightingParameters& p, int bridge_index = 0) {
    // Index 0 picks bridge 0; any other value picks bridge 1.
    const InteropBridge bridge =
        bridge_index == 0 ? testing_bridge::make_bridge<0>() : testing_bridge::make_bridge<1>();
    grids.result = Shade(q, given(grids.heights), given(grids.diffuse, grids.give_diffuse),
                         given(grids.shadow, grids.give_shadow), given(grids.occlusion, grids.give_occlusion),
                         given(grids.r), given(grids.g), given(grids.b), given(grids.tint_r), given(grids.tint_g),
                         given(grids.tint_b), &p, &bridge);
    return grids.result;
}

// A record with every stage off, neutral colours and the given size.
inline LightingParameters shade_record(int W, int H) {
    LightingParameters p{};
    p.width = W;
    p.height = H;
    // Setting the extent equal to the width makes each cell extent / W = 1 wide.
    p.extent = float(W);
    p.height_scale = 1.0f;
    p.light_direction[0] = 0.6f;
    p.light_direction[1] = 0.0f;
    p.light_direction[2] = 0.8f;
    p.light_diameter = 1.0f;
    p.intensity = 1.0f;
    p.sun_strength = 1.0f;
    p.sky_strength = 1.0f;
    for (int c = 0; c < 3; ++c) p.sun_color[c] = p.sky_color[c] = 1.0f;
    p.tint = 1.0f;
    p.pyramid_levels = 1;
    // first_day equal to last_day makes a one-day span.
    p.first_day = 1;
    p.last_day = 1;
    return p;
}

}  // namespace lighting_test
