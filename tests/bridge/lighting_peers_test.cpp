// ShadeIspc against the GPU library's Shade on the host device, both loaded from the built
// libraries, on the stages where the two compute the same quantity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <velun/bridge_copy.hpp>
#include <velun/devices.h>
#include <velun/lighting_gpu.h>
#include <velun/native_lighting.h>

#include "bridge/built_libraries.h"
#include "support/grids.h"
#include "support/loaded_library.h"

namespace {

using testing_library::Library;

// 64 x 64 gives 4096 cells, enough lit and shaded cells for the ratios below to mean something.
constexpr int32_t side = 64;
constexpr size_t cells = size_t(side) * side;

// Six zero-filled grids, one for each output of ShadeIspc and Shade.
struct Outputs {
    std::vector<float> diffuse, shadow, ao, r, g, b;
    Outputs() : diffuse(cells), shadow(cells), ao(cells), r(cells), g(cells), b(cells) {}
};

// A low sun at z 0.24. The stages stay off here; each test turns on only the stage it compares.
LightingParameters record() {
    LightingParameters p{};
    p.width = p.height = side;
    p.extent = float(side);
    p.height_scale = 1.0f;
    p.light_direction[0] = 0.8f, p.light_direction[1] = -0.55f, p.light_direction[2] = 0.24f;
    p.sun_ray_mode = -4;
    p.icosphere_level = 1;
    p.intensity = p.sun_strength = p.sky_strength = p.tint = 1.0f;
    for (int c = 0; c < 3; ++c) p.sun_color[c] = p.sky_color[c] = 1.0f;
    return p;
}

std::vector<float> terrain() {
    // The waves are scaled by 64 * 0.4 = 25.6, which makes the slopes steep enough to cast shadows
    // and occlude.
    auto h = test_grids::waves(side, 9, 2.0f, 1.0f, 3.0f);
    for (float& v : h) v *= float(side) * 0.4f;
    return h;
}

class ShadePeers : public ::testing::Test {
protected:
    // Skips, rather than fails, in builds without a GPU library; once the library file exists,
    // both libraries must have loaded.
    void SetUp() override {
        gpu_ = built_libraries::gpu_library();
        if (gpu_ == nullptr) GTEST_SKIP() << "no GPU library in this build";
        native_ = &built_libraries::native_library();
        ASSERT_TRUE(native_->loaded() && gpu_->loaded());
    }

    // Each run gets its own copy of the same terrain, so the two libraries see identical heights.
    Outputs native(const LightingParameters& p) const {
        Outputs o;
        std::vector<float> h = terrain();
        EXPECT_EQ(EXPORT(*native_, ShadeIspc)(&p, h.data(), o.diffuse.data(), o.shadow.data(), o.ao.data(),
                                              o.r.data(), o.g.data(), o.b.data(), nullptr, nullptr, nullptr,
                                              &velun::do_nothing_bridge),
                  0);
        return o;
    }

    Outputs gpu(const LightingParameters& p) const {
        Outputs o;
        std::vector<float> h = terrain();
        VelunSyclQueue* queue = EXPORT(*gpu_, CreateSyclQueue)("cpu", &velun::do_nothing_bridge);
        EXPECT_NE(queue, nullptr);
        // The failed EXPECT_NE has already failed the test; the zero grids are returned only so
        // the caller can go on.
        if (queue == nullptr) return o;
        EXPECT_EQ(EXPORT(*gpu_, Shade)(queue, h.data(), o.diffuse.data(), o.shadow.data(), o.ao.data(), o.r.data(),
                                       o.g.data(), o.b.data(), nullptr, nullptr, nullptr, &p,
                                       &velun::do_nothing_bridge),
                  0);
        EXPORT(*gpu_, DestroySyclQueue)(queue);
        return o;
    }

    const Library* native_ = nullptr;
    const Library* gpu_ = nullptr;
};

TEST_F(ShadePeers, DiffuseAgrees) {
    auto p = record();
    p.direct = 1;
    const Outputs a = native(p), b = gpu(p);
    // Relative to the size of the dot product's terms (a quarter at least on this terrain): where
    // they cancel, the two normals' last-bit roundings are all that is left.
    size_t compared = 0;
    for (size_t i = 0; i < cells; ++i) {
        ASSERT_LE(std::fabs(a.diffuse[i] - b.diffuse[i]), 1e-5f * std::max(std::fabs(b.diffuse[i]), 0.25f)) << i;
        // Counts the clearly lit cells: more than half of the 4096, that is at least 2049, must be
        // above 0.1 for the agreement to cover real light.
        compared += b.diffuse[i] > 0.1f;
    }
    EXPECT_GT(compared, cells / 2);
}

TEST_F(ShadePeers, FixedFourRayShadowsDifferInFewCells) {
    auto p = record();
    p.direct = p.shadows = 1;
    const Outputs a = native(p), b = gpu(p);
    size_t differing = 0, shaded = 0;
    for (size_t i = 0; i < cells; ++i) {
        // An exact comparison: at most 2 % of the cells (4096 * 2 / 100 = 81) may differ at all.
        differing += a.shadow[i] != b.shadow[i];
        // At least 82 cells must be at least partly shadowed.
        shaded += b.shadow[i] < 1.0f;
    }
    EXPECT_GT(shaded, cells / 50) << "the terrain must cast shadows for the comparison to mean anything";
    EXPECT_LE(differing, cells * 2 / 100);
}

TEST_F(ShadePeers, OcclusionAgreesOnAverage) {
    auto p = record();
    p.sky = p.ao = 1;
    const Outputs a = native(p), b = gpu(p);
    double sum = 0.0, spread = 0.0;
    for (size_t i = 0; i < cells; ++i) {
        sum += std::fabs(double(a.ao[i]) - double(b.ao[i]));
        // The mean of 1 - ao measures how much the terrain occludes; it must pass 0.02.
        spread += 1.0 - double(b.ao[i]);
    }
    EXPECT_GT(spread / double(cells), 0.02) << "the terrain must occlude for the comparison to mean anything";
    // Only the mean absolute difference is bounded, at 0.01: cells may differ one by one.
    EXPECT_LE(sum / double(cells), 0.01);
}

}  // namespace
