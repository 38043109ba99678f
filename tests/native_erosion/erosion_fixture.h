// Terrains, parameters and a host-style call of ParallelErosion_Erode shared by the erosion tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <velun/erosion.h>

#include "erosion_twin.h"
#include "support/erosion_parameters.h"
#include "support/grids.h"

namespace erosion_fixture {

// Moderate settings that make every stage do something on small grids: with extent equal to
// the width a cell is one height unit wide.
inline ParallelErosionParameters parameters(int width, int height, float feature_size) {
    return erosion_parameters::filled(width, height, float(width), feature_size, 6.0f, 7, erosion_parameters::moderate);
}

inline erosion_twin::Grids empty_grids(int w, int h) {
    erosion_twin::Grids g;
    g.width = w;
    g.height = h;
    const size_t n = size_t(w) * size_t(h);
    g.heights.assign(n, 0.0f);
    g.flow_map.assign(n, 0.0f);
    g.deposition.assign(n, 0.0f);
    g.activity.assign(n, 0.0f);
    g.erosion.assign(n, 0.0f);
    return g;
}

// A cone of the given peak height whose flanks carry random bumps, so particles meet pits,
// climbs and flats as well as clean downhill runs.
inline erosion_twin::Grids bumpy_cone(int w, int h, float peak, unsigned seed) {
    erosion_twin::Grids g = empty_grids(w, h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> phase(0.0f, 6.2831855f);
    const float p1 = phase(rng), p2 = phase(rng), p3 = phase(rng);
    const float cx = 0.5f * float(w), cy = 0.5f * float(h), r = 0.5f * float(std::max(w, h));
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float d = std::hypot(float(x) - cx, float(y) - cy) / r;
            const float bumps = 0.06f * peak * (std::sin(0.37f * float(x) + p1) * std::cos(0.29f * float(y) + p2) +
                                                0.5f * std::sin(0.11f * float(x + y) + p3));
            g.heights[size_t(x) + size_t(y) * w] = peak * std::max(0.0f, 1.0f - d) + bumps + noise(rng);
        }
    return g;
}

inline std::vector<float> random_mask(int w, int h, unsigned seed) {
    return test_grids::uniform(size_t(w) * size_t(h), seed, 0.0f, 1.0f);
}

inline bool call_export(const ParallelErosionParameters& p, erosion_twin::Grids& g, const InteropBridge& bridge) {
    float* mask = g.spawn_mask.empty() ? nullptr : g.spawn_mask.data();
    return ParallelErosion_Erode(&p, g.heights.data(), mask, g.flow_map.data(), g.deposition.data(),
                                 g.activity.data(), g.erosion.data(), bridge);
}

// First cell whose bits differ, or -1.
inline int64_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0;
    for (size_t i = 0; i < a.size(); ++i) {
        uint32_t x, y;
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        if (x != y) return int64_t(i);
    }
    return -1;
}

}  // namespace erosion_fixture
