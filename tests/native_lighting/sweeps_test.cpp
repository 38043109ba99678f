/*
 * Tests the shadows and ao line-sweep kernels of each SIMD build against the scalar twin's sweep,
 * which accumulates into each cell a hit count or, for occlusion, weighted cosine terms. The
 * LineSweeps fixture runs a ray set as consecutive tasks of a chosen chunk size and compares the
 * result with one twin call over all items, so the result must not depend on how the items are
 * split. Terrain holds hill heights with normals from central differences. Further tests build
 * exact cases by hand: flat ground, vertical and non-finite rays, a spike, a wall, empty counts
 * and null weights. A final test bounds how far builds with different rounding may disagree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lighting/lighting_kernels.h"
#include "lighting/ray_sets.h"
#include "native_lighting/naive_lighting.h"
#include "support/grids.h"

namespace {

using lighting_kernels::kernel_build;
namespace hook = lighting_kernels::testing;
namespace twin = naive_lighting;

std::string name_of(kernel_build b) {
    // Indexing by int(b) requires the four builds to number 0 to 3 in this order.
    const char* names[] = {"sse2", "sse42", "avx2", "avx512"};
    return names[int(b)];
}

struct Terrain {
    int32_t w;
    std::vector<float> heights, nx, ny, nz;
};

// Rolling hills with unit normals from the finite differences.
Terrain hills(int32_t w) {
    // Heights are scaled by w*0.3, so the hills grow with the grid: w = 24 multiplies them by 7.2.
    Terrain t{w, test_grids::waves(w, 5, 2.0f, 3.0f, 1.0f), {}, {}, {}};
    for (float& h : t.heights) h *= float(w) * 0.3f;
    t.nx.resize(t.heights.size());
    t.ny.resize(t.heights.size());
    t.nz.resize(t.heights.size());
    for (int32_t y = 0; y < w; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Clamping repeats the edge value, so border cells take a one-sided difference.
            auto H = [&](int32_t i, int32_t j) { return t.heights[size_t(std::clamp(j, 0, w - 1) * w + std::clamp(i, 0, w - 1))]; };
            // Each difference spans two cells, hence c = 2. A slope rising 1 per cell in +x gives
            // a = -2, b = 0 and the normal (-0.707, 0, 0.707).
            const float a = H(x - 1, y) - H(x + 1, y), b = H(x, y - 1) - H(x, y + 1), c = 2.0f;
            const float n = std::sqrt(a * a + b * b + c * c);
            const size_t i = size_t(y * w + x);
            t.nx[i] = a / n, t.ny[i] = b / n, t.nz[i] = c / n;
        }
    return t;
}

class LineSweeps : public ::testing::TestWithParam<kernel_build> {
protected:
    void SetUp() override {
        if (!hook::runs_here(GetParam())) GTEST_SKIP() << name_of(GetParam()) << " does not run on this processor";
    }
    const hook::entries& k() const { return hook::build(GetParam()); }
    bool fused() const { return twin::arithmetic_of(k().lanes).fused; }

    // All items of the ray set, cut into tasks of `chunk` items.
    std::vector<int32_t> run(const Terrain& t, const ispc_lighting::RaySet& rays, const float* weights, bool occlusion,
                             int32_t chunk) const {
        // Both kernels add into the grid, so it starts at zero.
        std::vector<int32_t> hits(t.heights.size(), 0);
        // Each ray contributes w items, one per line.
        const int32_t items = t.w * int32_t(rays.size());
        // The last task takes what is left: 27 items in chunks of 5 give counts 5, 5, 5, 5, 5 and
        // 2.
        for (int32_t task = 0; task * chunk < items; ++task) {
            const int32_t count = std::min(chunk, items - task * chunk);
            if (occlusion)
                k().ao(t.heights.data(), hits.data(), t.nx.data(), t.ny.data(), t.nz.data(), t.w, rays.ray_dx.data(),
                       rays.ray_dy.data(), rays.ray_dz.data(), rays.ray_offset_x.data(), rays.ray_offset_y.data(),
                       weights, 0.7f, task, chunk, count);
            else
                k().shadows(t.heights.data(), hits.data(), t.w, rays.ray_dx.data(), rays.ray_dy.data(),
                            rays.ray_dz.data(), rays.ray_offset_x.data(), rays.ray_offset_y.data(), 0.7f, task, chunk,
                            count);
        }
        return hits;
    }

    std::vector<int32_t> reference(const Terrain& t, const ispc_lighting::RaySet& rays, const float* weights,
                                   bool occlusion) const {
        std::vector<int32_t> hits(t.heights.size(), 0);
        const twin::Rays r{rays.ray_dx.data(), rays.ray_dy.data(), rays.ray_dz.data(), rays.ray_offset_x.data(),
                           rays.ray_offset_y.data(), weights};
        const int32_t items = t.w * int32_t(rays.size());
        // The tag types carry the two booleans as compile-time values, so each of the four twin
        // instantiations can be selected at run time.
        auto go = [&](auto fused_tag, auto occlusion_tag) {
            twin::sweep<decltype(fused_tag)::value, decltype(occlusion_tag)::value>(
                t.heights.data(), hits.data(), t.nx.data(), t.ny.data(), t.nz.data(), t.w, r, 0.7f, 0, items);
        };
        if (fused())
            occlusion ? go(std::true_type{}, std::true_type{}) : go(std::true_type{}, std::false_type{});
        else
            occlusion ? go(std::false_type{}, std::true_type{}) : go(std::false_type{}, std::false_type{});
        return hits;
    }
};

ispc_lighting::RaySet sun_rays(float x, float y, float z, int32_t mode) {
    ispc_lighting::RaySet rays;
    const float light[3] = {x, y, z};
    ispc_lighting::direct_sun_rays(rays, light, mode, 6.0f);
    return rays;
}

TEST_P(LineSweeps, MatchTheTwinForAnyTaskSplit) {
    const int32_t lanes = k().lanes;
    for (int32_t w : {9, 24}) {
        const Terrain t = hills(w);
        ispc_lighting::RaySet ambient;
        const auto counts = ispc_lighting::direct_ambient_rays(ambient, 1);
        // Trims the set to the number of rays the call reports as kept.
        ambient.resize(uint64_t(counts.kept));
        std::vector<float> weights(ambient.size());
        // Weights cycle through 0.25, 0.30, ..., 0.55 every seven rays, so a kernel that ignores
        // or misindexes them differs from the twin.
        for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.25f + 0.05f * float(i % 7);
        const ispc_lighting::RaySet sets[] = {sun_rays(0.5f, -0.3f, 0.6f, 2), sun_rays(-0.2f, 0.9f, 0.3f, -8), ambient};
        for (const auto& rays : sets) {
            for (bool occlusion : {false, true}) {
                // Weights go only with occlusion over the ambient set; all other runs pass null.
                const float* wts = occlusion && &rays == &sets[2] ? weights.data() : nullptr;
                const auto want = reference(t, rays, wts, occlusion);
                // Chunks of one item, one short of a lane group (at least 1), exactly a lane
                // group, an odd 37, and every item in a single task.
                for (int32_t chunk : {1, lanes - 1 > 0 ? lanes - 1 : 1, lanes, 37, w * int32_t(rays.size())})
                    EXPECT_EQ(run(t, rays, wts, occlusion, chunk), want)
                        << "w " << w << " rays " << rays.size() << " occlusion " << occlusion << " chunk " << chunk;
            }
        }
    }
}

// On flat ground every ray that points up lights every cell exactly once; level or downward rays
// light nothing.
TEST_P(LineSweeps, FlatGroundCoverage) {
    Terrain t = hills(13);
    std::fill(t.heights.begin(), t.heights.end(), 2.0f);
    std::fill(t.nx.begin(), t.nx.end(), 0.0f);
    std::fill(t.ny.begin(), t.ny.end(), 0.0f);
    std::fill(t.nz.begin(), t.nz.end(), 1.0f);
    const auto up = sun_rays(0.6f, 0.3f, 0.5f, 1);
    for (int32_t c : run(t, up, nullptr, false, 5)) ASSERT_EQ(c, int32_t(up.size()));
    int32_t sum = 0;
    // With normal (0, 0, 1) the cosine is dz, stored in units of 1/262144 and truncated: dz = 0.5
    // adds 131072 per ray to each cell.
    for (size_t r = 0; r < up.size(); ++r) sum += twin::truncate(262144.0f * up.ray_dz[r]);
    for (int32_t c : run(t, up, nullptr, true, 5)) ASSERT_EQ(c, sum);
    // Level rays (dz = 0) and falling rays (dz = -0.4) must leave every count at zero.
    for (float z : {0.0f, -0.4f}) {
        ispc_lighting::RaySet level;
        level.resize(2);
        level.ray_dx = {0.8f, -0.1f}, level.ray_dy = {0.1f, 0.9f}, level.ray_dz = {z, z};
        level.ray_offset_x = {0.5f, 0.2f}, level.ray_offset_y = {0.5f, 1.1f};
        for (int32_t c : run(t, level, nullptr, false, 7)) ASSERT_EQ(c, 0) << z;
    }
}

// A ray without a horizontal part lights every cell when it points up and nothing otherwise;
// non-finite rays light nothing and stay inside the grids.
TEST_P(LineSweeps, VerticalAndNonFiniteRays) {
    const Terrain t = hills(10);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    ispc_lighting::RaySet rays;
    rays.resize(5);
    // Only the first ray points straight up; the others point straight down or carry a NaN or an
    // infinity. That is why each cell must count exactly 1.
    rays.ray_dx = {0.0f, 0.0f, nan, inf, 0.5f};
    rays.ray_dy = {0.0f, 0.0f, 0.5f, 0.1f, nan};
    rays.ray_dz = {1.0f, -1.0f, 0.5f, 0.5f, 0.5f};
    rays.ray_offset_x = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    rays.ray_offset_y = rays.ray_offset_x;
    const auto shadows = run(t, rays, nullptr, false, 3);
    for (int32_t c : shadows) ASSERT_EQ(c, 1);
    EXPECT_EQ(shadows, reference(t, rays, nullptr, false));
    EXPECT_EQ(run(t, rays, nullptr, true, 3), reference(t, rays, nullptr, true));
}

// A spike on flat ground, sun low in the +x direction: its row is dark on the far side only.
TEST_P(LineSweeps, SpikeCastsItsShadowAwayFromTheSun) {
    Terrain t = hills(16);
    std::fill(t.heights.begin(), t.heights.end(), 0.0f);
    // A single spike 10 high in the middle of row 8.
    t.heights[8 * 16 + 8] = 10.0f;
    const auto rays = sun_rays(1.0f, 0.0f, 0.2f, 0);
    const auto hits = run(t, rays, nullptr, false, 16);
    // At a rise of 0.2 per cell, the shadow would reach 50 cells, past the 8 cells to the edge. So
    // every cell west of the spike is dark, while the spike and the cells east of it stay lit.
    for (int32_t x = 0; x < 16; ++x) EXPECT_EQ(hits[size_t(8 * 16 + x)], x >= 8 ? 1 : 0) << x;
    // Row 3 does not hold the spike and stays fully lit.
    for (int32_t x = 0; x < 16; ++x) EXPECT_EQ(hits[size_t(3 * 16 + x)], 1) << x;
}

// A wall 10 high, sun rising 2 per cell of distance: the ray height falls by 2 per step behind
// the wall, so exactly the five cells behind it stay dark.
TEST_P(LineSweeps, WallShadowLength) {
    const int32_t w = 20;
    std::vector<float> heights(size_t(w) * w, 0.0f);
    // The wall fills column 12 in every row.
    for (int32_t y = 0; y < w; ++y) heights[size_t(y * w + 12)] = 10.0f;
    const auto rays = sun_rays(1.0f, 0.0f, 2.0f, 0);
    std::vector<int32_t> hits(heights.size(), 0);
    // The mode-0 set holds one ray, so one task with chunk and count w covers every line.
    k().shadows(heights.data(), hits.data(), w, rays.ray_dx.data(), rays.ray_dy.data(), rays.ray_dz.data(),
                rays.ray_offset_x.data(), rays.ray_offset_y.data(), 1.0f, 0, w, w);
    for (int32_t y = 0; y < w; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Going back from the wall, the ray stands 2, 4, 6, 8 and 10 high at x = 11 down to 7,
            // none of them above the wall's 10, so those cells are dark. At x = 6 it reaches 12
            // and lights the cell, as do the wall itself and everything east of it.
            const bool dark = x >= 7 && x <= 11;
            ASSERT_EQ(hits[size_t(y * w + x)], dark ? 0 : 1) << x << "," << y;
        }
}

TEST_P(LineSweeps, NoItemsNoChange) {
    const Terrain t = hills(8);
    const auto rays = sun_rays(0.5f, 0.5f, 0.5f, 0);
    // Prefilling with 3 shows that a count of 0 or a negative count writes nothing.
    std::vector<int32_t> hits(t.heights.size(), 3);
    for (int32_t count : {0, -5})
        k().shadows(t.heights.data(), hits.data(), t.w, rays.ray_dx.data(), rays.ray_dy.data(), rays.ray_dz.data(),
                    rays.ray_offset_x.data(), rays.ray_offset_y.data(), 0.7f, 0, 4, count);
    for (int32_t c : hits) ASSERT_EQ(c, 3);
}

// Null weights are weights of one.
TEST_P(LineSweeps, NullWeightsAreOnes) {
    const Terrain t = hills(12);
    const auto rays = sun_rays(0.3f, 0.4f, 0.7f, 1);
    const std::vector<float> ones(rays.size(), 1.0f);
    // The same chunking on both sides, so only the weights differ.
    EXPECT_EQ(run(t, rays, nullptr, true, 11), run(t, rays, ones.data(), true, 11));
}

// The wider builds fuse where the 4-lane build rounds twice, so a ray height and a terrain
// height that nearly tie may fall either way: those cells are the only ones allowed to differ.
TEST(LineSweepsAcrossBuilds, HitGridsDifferOnlyAtNearTies) {
    // Skips unless the sse42 build, the baseline, can run.
    if (!hook::runs_here(kernel_build::sse42)) GTEST_SKIP() << "no SSE4.2 here";
    const int32_t w = 96;
    const Terrain t = hills(w);
    ispc_lighting::RaySet ambient;
    // Level-2 ambient rays, trimmed to the number reported as kept.
    ambient.resize(uint64_t(ispc_lighting::direct_ambient_rays(ambient, 2).kept));
    const ispc_lighting::RaySet sun = sun_rays(0.45f, -0.6f, 0.66f, 2);
    auto sweep = [&](kernel_build b, bool occlusion) {
        const auto& e = hook::build(b);
        const auto& rays = occlusion ? ambient : sun;
        std::vector<int32_t> hits(t.heights.size(), 0);
        const int32_t items = w * int32_t(rays.size());
        if (occlusion)
            e.ao(t.heights.data(), hits.data(), t.nx.data(), t.ny.data(), t.nz.data(), w, rays.ray_dx.data(),
                 rays.ray_dy.data(), rays.ray_dz.data(), rays.ray_offset_x.data(), rays.ray_offset_y.data(), nullptr,
                 0.7f, 0, items, items);
        else
            e.shadows(t.heights.data(), hits.data(), w, rays.ray_dx.data(), rays.ray_dy.data(), rays.ray_dz.data(),
                      rays.ray_offset_x.data(), rays.ray_offset_y.data(), 0.7f, 0, items, items);
        return hits;
    };
    for (bool occlusion : {false, true}) {
        const auto base = sweep(kernel_build::sse42, occlusion);
        // sse2 must match sse42 exactly.
        EXPECT_EQ(sweep(kernel_build::sse2, occlusion), base) << "one source, unfused in both";
        size_t lit = 0;
        for (int32_t c : base) lit += c != 0;
        // More than half the cells must be lit, so the comparison is not over a mostly empty grid.
        EXPECT_GT(lit, base.size() / 2) << occlusion;
        for (kernel_build b : {kernel_build::avx2, kernel_build::avx512}) {
            if (!hook::runs_here(b)) continue;
            const auto hits = sweep(b, occlusion);
            // A fused cosine may truncate one unit lower or higher on every ray that lights a cell;
            // more than that means a ray lit the cell in one build only.
            const int32_t slack = occlusion ? int32_t(ambient.size()) : 0;
            size_t differing = 0;
            for (size_t i = 0; i < hits.size(); ++i) differing += std::abs(hits[i] - base[i]) > slack;
            // At most one cell in a thousand may differ: for the 9216 cells of a 96-wide grid,
            // that is 9 cells.
            EXPECT_LE(differing * 1000, hits.size()) << name_of(b) << " occlusion " << occlusion << ": " << differing;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, LineSweeps,
                         ::testing::Values(kernel_build::sse2, kernel_build::sse42, kernel_build::avx2,
                                           kernel_build::avx512),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
