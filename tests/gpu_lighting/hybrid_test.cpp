// Ambient occlusion through the resolution pyramid, driven through Shade.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gpu_lighting/lighting_fixtures.h"
#include "gpu_lighting/shade_host.h"
#include "support/gpu_devices.h"
#include "support/grids.h"

namespace {

using gpu_test::device_case;

class Hybrid : public gpu_test::DeviceTest {};

LightingParameters ao_record(int W, int levels, int hybrid_level) {
    LightingParameters p = lighting_test::shade_record(W, W);
    p.sky = 1;
    p.ao = 1;
    p.hybrid = 1;
    p.hybrid_level = hybrid_level;
    p.icosphere_level = 0;  // not the level in use
    p.pyramid_levels = levels;
    p.height_scale = 8.0f;
    return p;
}

std::vector<float> occlusion_of(sycl::queue* q, const std::vector<float>& heights, const LightingParameters& p) {
    lighting_test::ShadeGrids grids(heights);
    grids.give_diffuse = grids.give_shadow = false;
    EXPECT_EQ(lighting_test::shade(q, grids, p), 0);
    return grids.occlusion;
}

TEST_F(Hybrid, OneLevelIsTheFullSweep) {
    for (device_case d : {device_case::host_cpu, device_case::discrete_gpu}) {
        auto q = gpu_test::open_queue(d);
        const auto h = test_grids::waves(32, 7, 2.0f, 1.0f, 3.0f);
        LightingParameters full = ao_record(32, 1, 2);
        full.hybrid = 0;
        full.icosphere_level = 2;
        const auto expected = occlusion_of(q.get(), h, full);
        for (int levels : {1, 0, -5}) {
            const auto hybrid = occlusion_of(q.get(), h, ao_record(32, levels, 2));
            EXPECT_TRUE(lighting_test::same_bits(hybrid, expected)) << gpu_test::name_of(d) << " levels " << levels;
        }
        // The full sweep did shade something, so the comparison is not between two constants.
        float lo = 1.0f, hi = 0.0f;
        for (float v : expected) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
        EXPECT_LT(lo, hi);
    }
}

TEST_F(Hybrid, FlatGroundKeepsItsValueThroughTheLevels) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    const std::vector<float> flat(32 * 32, 3.0f);
    const auto one = occlusion_of(q.get(), flat, ao_record(32, 1, 1));
    for (int levels : {2, 3}) {
        const auto deep = occlusion_of(q.get(), flat, ao_record(32, levels, 1));
        for (size_t i = 0; i < deep.size(); ++i) ASSERT_NEAR(deep[i], one[0], 2e-6f) << "levels " << levels << " " << i;
    }
}

// Odd sizes, deep pyramids (down to one cell and past it) and rough terrain: every cell is
// written and lies in [0, 1].
TEST_F(Hybrid, ResultsStayWithinZeroAndOneOnAnySizeAndDepth) {
    struct Case {
        int W, levels;
    };
    for (device_case d : {device_case::host_cpu, device_case::discrete_gpu}) {
        auto q = gpu_test::open_queue(d);
        for (const Case c : {Case{32, 2}, Case{37, 3}, Case{21, 9}, Case{16, 1000000}}) {
            SCOPED_TRACE(testing::Message() << gpu_test::name_of(d) << " W " << c.W << " levels " << c.levels);
            auto h = test_grids::uniform(size_t(c.W) * c.W, 3, 0.0f, 2.0f);
            h[size_t(c.W) * c.W / 2] = 40.0f;  // a spike: bright above the low-pass terrain
            const auto o = occlusion_of(q.get(), h, ao_record(c.W, c.levels, 1));
            for (float v : o) {
                ASSERT_GE(v, 0.0f);
                ASSERT_LE(v, 1.0f);
            }
        }
    }
}

}  // namespace
