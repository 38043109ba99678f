// The occlusion pyramid's detail pass on small relief with a known coarse occlusion and base,
// against its closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "lighting/hybrid_ao.h"

namespace {

constexpr int32_t n = 16;
constexpr float a0 = 0.5f, base = 2.0f;

struct Relief {
    std::vector<float> heights = std::vector<float>(size_t(n) * n, base);
    std::vector<float> normal_z = std::vector<float>(size_t(n) * n, 1.0f);
    std::vector<float> ao = std::vector<float>(size_t(n) * n, -1.0f);

    // The root over these grids and one coarser level holding a0 and the base; returns the
    // root's occlusion after the coarse level is brought back.
    const std::vector<float>& reconstruct(int32_t levels) {
        LightingParameters p{};
        p.width = p.height = n;
        p.extent = 32.0f;  // a coarse cell is 4 height units wide
        p.height_scale = 1.0f;
        p.pyramid_levels = levels;
        ispc_lighting::SpectralLayer root(heights.data(), ao.data(), normal_z.data(), Resolution{n, n});
        ispc_lighting::SpectralLayer coarse(&root);
        std::fill(coarse.ao->data, coarse.ao->data + coarse.resolution.cells(), a0);
        std::fill(coarse.base->data, coarse.base->data + coarse.resolution.cells(), base);
        coarse.reconstruct(p);
        return ao;
    }
};

// k1 = 0.04 / 4, inv_t = 1 / 4, k2 = 0.3 (levels - 1).
TEST(DetailPass, ClosedForms) {
    const double k1 = 0.01, k2 = 0.6;
    const struct {
        const char* name;
        float height;      // of every cell, or of the centre cell alone
        bool centre_only;  // a single peak or pit on ground at the base
        float normal_z;
        double want;
    } cases[] = {
        {"level with the base", base, false, 1.0f, a0},
        {"raised plateau", base + 3.0f, false, 1.0f, (1.0 + 3.0 * k1 * 1.7) * a0},
        {"sunken plateau", base - 5.0f, false, 1.0f, std::exp(-5.0 * k1) * a0},
        {"steep", base, false, 0.6f, std::exp((0.6 * 0.7 - 0.7) * k2) * a0},
        // Convexity saturates at 0.5 before its factor 0.7.
        {"peak", base + 8.0f, true, 1.0f, (1.0 + 8.0 * k1 * 1.7 + k2 * 0.35 * 0.5) * a0},
        {"pit", base - 8.0f, true, 1.0f, std::exp(-8.0 * k1 - k2 * 0.35 * 1.5) * a0},
        {"small bump", base + 0.4f, true, 1.0f, (1.0 + 0.4 * k1 * 1.7 + k2 * (0.4 * 0.25 * 0.7) * 0.5) * a0},
        {"bright cap", base + 200.0f, true, 1.0f, 1.0},
    };
    const size_t centre = size_t(7 * n + 9);
    for (const auto& c : cases) {
        Relief r;
        if (c.centre_only)
            r.heights[centre] = c.height;
        else
            std::fill(r.heights.begin(), r.heights.end(), c.height);
        std::fill(r.normal_z.begin(), r.normal_z.end(), c.normal_z);
        const auto& ao = r.reconstruct(3);
        EXPECT_NEAR(ao[centre], c.want, 1e-5) << c.name;
        if (!c.centre_only) {
            for (float v : ao) ASSERT_EQ(v, ao[centre]) << c.name;
        }
    }
}

// A single level gives slope and convexity no strength: only the height term is left.
TEST(DetailPass, OneLevelWeighsOnlyTheHeight) {
    Relief r;
    const size_t centre = size_t(5 * n + 5);
    r.heights[centre] = base + 8.0f;
    std::fill(r.normal_z.begin(), r.normal_z.end(), 0.3f);
    const auto& ao = r.reconstruct(1);
    EXPECT_NEAR(ao[centre], (1.0 + 8.0 * 0.01 * 1.7) * a0, 1e-6);
    EXPECT_EQ(ao[centre + 2], a0);
}

}  // namespace
