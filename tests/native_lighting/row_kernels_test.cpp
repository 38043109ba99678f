/*
 * Checks each SIMD build of the lighting row kernels (normals, diffuse, compose and the two
 * hit-count resolvers) against the scalar twin in naive_lighting, bit for bit. The LightingRows
 * fixture takes the build as its parameter and skips builds the processor cannot run. From the
 * build's lane count it asks arithmetic_of whether the twin must use fused arithmetic and which
 * estimate function it must use, so that both round the same way. Outputs pads every output grid
 * with canary cells, so a test can catch any write outside the one row a call may touch. The last
 * test checks the map from ISA levels to builds, and that concurrent first calls to lane_count
 * leave the cached level equal to the detected one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "interop/isa_level.h"
#include "lighting/lighting_kernels.h"
#include "native_lighting/naive_lighting.h"
#include "support/grids.h"

namespace {

using lighting_kernels::kernel_build;
namespace hook = lighting_kernels::testing;
namespace twin = naive_lighting;

// Fill value for cells a kernel must not write; finding anything else there means a stray store.
constexpr float canary = -777.0f;

// Gives readable names for skip messages and test instantiation; "?" is reached only for a value
// outside the four enumerators.
std::string name_of(kernel_build b) {
    switch (b) {
        case kernel_build::sse2: return "sse2";
        case kernel_build::sse42: return "sse42";
        case kernel_build::avx2: return "avx2";
        case kernel_build::avx512: return "avx512";
    }
    return "?";
}

// Compares representations, not values: operator== would treat 0.0 and -0.0 as equal and a NaN as
// unequal to itself, both of which would hide a mismatch with the twin.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class LightingRows : public ::testing::TestWithParam<kernel_build> {
protected:
    void SetUp() override {
        // Skipping in SetUp skips the whole test body for a build this processor cannot execute.
        if (!hook::runs_here(GetParam())) GTEST_SKIP() << name_of(GetParam()) << " does not run on this processor";
    }
    const hook::entries& k() const { return hook::build(GetParam()); }
    // The twin is a template on fusing; this picks the same arithmetic as the build under test, so
    // exact bit comparison is possible.
    bool fused() const { return twin::arithmetic_of(k().lanes).fused; }
    twin::estimate_fn estimate() const { return twin::arithmetic_of(k().lanes).estimate; }
    // Widths around the lane count, each with cells past the grid that must stay untouched.
    std::vector<int32_t> widths() const {
        const int32_t l = k().lanes;
        // For 8 lanes this gives 1, 7, 8, 9 and 29: a partial vector, a full one, one past it, and
        // several vectors with a tail of 5.
        return {1, l - 1, l, l + 1, 3 * l + 5};
    }
};

// Output grids of w x h cells plus a tail of canaries; `row` alone may change.
struct Outputs {
    int32_t w, h;
    std::vector<float> cells;
    // The 19 extra cells past w*h hold canaries that catch stores running past the last row.
    Outputs(int32_t w_, int32_t h_) : w(w_), h(h_), cells(size_t(w_) * size_t(h_) + 19, canary) {}
    float* data() { return cells.data(); }
    void expect_only_row_written(int32_t row) const {
        for (size_t i = 0; i < cells.size(); ++i) {
            // For w = 3 and row 1, only indices 3, 4 and 5 may differ from the canary.
            const bool in_row = i >= size_t(row * w) && i < size_t((row + 1) * w);
            if (!in_row) {
                // An ASSERT inside a helper returns only from the helper, so the test still needs
                // the fatal failure recorded by gtest to stop.
                ASSERT_EQ(cells[i], canary) << "cell " << i << " outside row " << row;
            }
        }
    }
};

TEST_P(LightingRows, NormalsMatchTheTwin) {
    const auto& kern = k();
    for (int32_t w : widths()) {
        for (int32_t h : {1, 2, 5}) {
            // The seed w*7+h gives each grid shape its own heights, drawn between 0 and 40.
            const auto heights = test_grids::uniform(size_t(w) * size_t(h), uint32_t(w * 7 + h), 0.0f, 40.0f);
            for (int32_t row = 0; row < h; ++row) {
                // Fresh grids for each row, so the canary check sees only the writes of this one
                // call.
                Outputs x(w, h), y(w, h), z(w, h);
                kern.normals(w, h, -1.5f, 1.5f, 12.0f, heights.data(), x.data(), y.data(), z.data(), row);
                std::vector<float> tx(size_t(w) * size_t(h)), ty(tx.size()), tz(tx.size());
                if (fused())
                    twin::normals_row<true>(w, h, -1.5f, 1.5f, 12.0f, heights.data(), tx.data(), ty.data(), tz.data(),
                                            row, estimate());
                else
                    twin::normals_row<false>(w, h, -1.5f, 1.5f, 12.0f, heights.data(), tx.data(), ty.data(), tz.data(),
                                             row, estimate());
                // Only the cells of `row` are compared; the twin's vectors carry no canary tail.
                for (int32_t i = row * w; i < (row + 1) * w; ++i) {
                    ASSERT_TRUE(same_bits(x.cells[size_t(i)], tx[size_t(i)])) << w << "x" << h << " cell " << i;
                    ASSERT_TRUE(same_bits(y.cells[size_t(i)], ty[size_t(i)])) << w << "x" << h << " cell " << i;
                    ASSERT_TRUE(same_bits(z.cells[size_t(i)], tz[size_t(i)])) << w << "x" << h << " cell " << i;
                }
                x.expect_only_row_written(row);
                z.expect_only_row_written(row);
            }
        }
    }
}

// Uniform heights give zero differences in both directions, so x and y must be exactly 0 and z
// close to 1. Row 1 of 3 has a neighbour on each side. With the fifth argument set to 0, z must
// come out exactly 0.
TEST_P(LightingRows, FlatTerrainPointsUp) {
    // 3*lanes+5 covers full vectors plus a tail of five.
    const int32_t w = 3 * k().lanes + 5, h = 3;
    const std::vector<float> flat(size_t(w) * h, 7.0f);
    std::vector<float> x(flat.size()), y(flat.size()), z(flat.size());
    k().normals(w, h, -2.0f, 2.0f, 4.0f, flat.data(), x.data(), y.data(), z.data(), 1);
    for (int32_t i = w; i < 2 * w; ++i) {
        EXPECT_EQ(x[size_t(i)], 0.0f);
        EXPECT_EQ(y[size_t(i)], 0.0f);
        EXPECT_NEAR(z[size_t(i)], 1.0f, 1e-6f);
    }
    k().normals(w, h, -2.0f, 2.0f, 0.0f, flat.data(), x.data(), y.data(), z.data(), 1);
    for (int32_t i = w; i < 2 * w; ++i) EXPECT_EQ(z[size_t(i)], 0.0f) << "no length, no normal";
}

TEST_P(LightingRows, DiffuseMatchesTheTwin) {
    for (int32_t w : widths()) {
        const int32_t h = 2;
        auto nx = test_grids::uniform(size_t(w) * h, 1, -1.0f, 1.0f), ny = test_grids::uniform(nx.size(), 2, -1.0f, 1.0f),
             nz = test_grids::uniform(nx.size(), 3, 0.0f, 1.0f);
        // A NaN in the first normal must give exactly 0 from both the kernel and the twin, as the
        // check after the loop demands.
        nx[0] = std::numeric_limits<float>::quiet_NaN();
        Outputs out(w, h);
        k().diffuse(w, 0.3f, -0.4f, 0.866f, nx.data(), ny.data(), nz.data(), out.data(), 0);
        for (int32_t i = 0; i < w; ++i) {
            const size_t c = size_t(i);
            const float want = fused() ? twin::diffuse<true>(nx[c], ny[c], nz[c], 0.3f, -0.4f, 0.866f)
                                       : twin::diffuse<false>(nx[c], ny[c], nz[c], 0.3f, -0.4f, 0.866f);
            ASSERT_TRUE(same_bits(out.cells[c], want)) << w << " cell " << i;
        }
        EXPECT_EQ(out.cells[0], 0.0f);
        out.expect_only_row_written(0);
    }
}

// Every flag combination, with each tint grid given or not; grids a factor does not use are null.
TEST_P(LightingRows, ComposeMatchesTheTwin) {
    const float sun[3] = {1.0f, 0.9f, 0.7f}, sky[3] = {0.2f, 0.3f, 0.5f};
    const int32_t w = 3 * k().lanes + 5;
    const auto diffuse = test_grids::uniform(size_t(w), 4, 0.0f, 1.0f), shadow = test_grids::uniform(size_t(w), 5, 0.0f, 1.0f),
               ao = test_grids::uniform(size_t(w), 6, 0.0f, 1.0f), tr = test_grids::uniform(size_t(w), 7, 0.5f, 2.0f),
               tg = test_grids::uniform(size_t(w), 8, 0.5f, 2.0f), tb = test_grids::uniform(size_t(w), 9, 0.5f, 2.0f);
    // Bits 1, 2, 4 and 8 switch direct light, sky, shadows and occlusion. Together with the 8 tint
    // masks this makes 128 compose calls.
    for (int flags = 0; flags < 16; ++flags) {
        const bool direct = flags & 1, sky_on = flags & 2, shadows = flags & 4, ao_on = flags & 8;
        for (int tints = 0; tints < 8; ++tints) {
            const float* tint_grids[3] = {tints & 1 ? tr.data() : nullptr, tints & 2 ? tg.data() : nullptr,
                                          tints & 4 ? tb.data() : nullptr};
            Outputs r(w, 1), g(w, 1), b(w, 1);
            k().compose(w, direct ? diffuse.data() : nullptr, direct && shadows ? shadow.data() : nullptr,
                        sky_on && ao_on ? ao.data() : nullptr, tint_grids[0], tint_grids[1], tint_grids[2], r.data(),
                        g.data(), b.data(), sun, sky, 1.25f, direct, sky_on, shadows, ao_on, 0);
            Outputs* outs[3] = {&r, &g, &b};
            for (int32_t x = 0; x < w; ++x) {
                const size_t i = size_t(x);
                // A disabled direct term gives d = 1 and s = 0, and a disabled sky gives a = 0.
                // For example, flags 5 (direct and shadows) uses the diffuse and shadow values
                // with a = 0.
                const float d = direct ? diffuse[i] : 1.0f;
                const float s = direct ? (shadows ? shadow[i] : 1.0f) : 0.0f;
                const float a = sky_on ? (ao_on ? ao[i] : 1.0f) : 0.0f;
                for (int c = 0; c < 3; ++c) {
                    // A tint grid that is not given falls back to the scalar tint 1.25.
                    const float t = tint_grids[c] ? tint_grids[c][i] : 1.25f;
                    const float want = fused() ? twin::compose<true>(d, s, a, t, sun[c], sky[c])
                                               : twin::compose<false>(d, s, a, t, sun[c], sky[c]);
                    ASSERT_TRUE(same_bits(outs[c]->cells[i], want)) << "flags " << flags << " tints " << tints << " x " << x;
                }
            }
            r.expect_only_row_written(0);
        }
    }
}

TEST_P(LightingRows, ResolveConvertsThenScales) {
    for (int32_t w : widths()) {
        std::vector<int32_t> hits(size_t(w) * 2);
        // i*7919 % 2001 lies between 0 and 2000, so the hits run from -500 to 1500 and include
        // negatives, which resolve_ao must clamp.
        for (size_t i = 0; i < hits.size(); ++i) hits[i] = int32_t(i * 7919 % 2001) - 500;
        hits[0] = 16777217;  // rounds on the way to float, before the product
        Outputs shadows(w, 2), occlusion(w, 2);
        k().resolve_shadows(w, hits.data(), shadows.data(), 0.125f / 3.0f, 1);
        k().resolve_ao(w, hits.data(), occlusion.data(), 0.125f / 3.0f, 1);
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = size_t(w + x);
            // The scale is computed once in float, and the product is taken in float after
            // converting the hit count, matching the expected conversion order.
            ASSERT_EQ(shadows.cells[i], float(hits[i]) * (0.125f / 3.0f));
            // Occlusion clamps negative counts to 0 before scaling; shadows keep the sign.
            ASSERT_EQ(occlusion.cells[i], float(std::max(hits[i], 0)) * (0.125f / 3.0f));
        }
        shadows.expect_only_row_written(1);
        occlusion.expect_only_row_written(1);
        // With scale 1, row 0 exposes the conversion: float's 24-bit significand rounds 16777217
        // to 16777216, so the conversion must come before the product.
        k().resolve_shadows(w, hits.data(), shadows.data(), 1.0f, 0);
        EXPECT_EQ(shadows.cells[0], 16777216.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, LightingRows,
                         ::testing::Values(kernel_build::sse2, kernel_build::sse42, kernel_build::avx2,
                                           kernel_build::avx512),
                         [](const auto& info) { return name_of(info.param); });

TEST(LightingDispatch, LevelsMapToBuildsAndFirstCallsAgree) {
    const kernel_build expected[] = {kernel_build::sse2,  kernel_build::sse2, kernel_build::sse42,
                                     kernel_build::sse42, kernel_build::avx2, kernel_build::avx2,
                                     kernel_build::avx512, kernel_build::avx512};
    // Each pair of consecutive levels maps to one build, from sse2 at levels 0 and 1 up to avx512
    // at levels 6 and 7.
    for (int32_t level = 0; level < 8; ++level) EXPECT_EQ(lighting_kernels::build_for_level(level), expected[level]);

    // Resetting the cache to -1 makes the eight threads below race on the first detection.
    lighting_kernels::cached_isa_level.store(-1);
    std::vector<int32_t> lanes(8);
    std::vector<std::thread> threads;
    for (auto& l : lanes) threads.emplace_back([&l] { l = lighting_kernels::lane_count(); });
    for (auto& t : threads) t.join();
    // After the race, the cached level must equal a fresh detection, and every thread must have
    // seen the lane count of the matching build.
    const auto build = lighting_kernels::build_for_level(velun::detect_isa_level());
    EXPECT_EQ(lighting_kernels::cached_isa_level.load(), velun::detect_isa_level());
    for (int32_t l : lanes) EXPECT_EQ(l, hook::build(build).lanes);
}

}  // namespace
