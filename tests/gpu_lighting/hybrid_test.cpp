// Ambient occlusion through the resolution pyramid, driven through Shade.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gpu_lighting/lighting_fixtures.h"
#include "gpu_lighting/naive_hybrid.h"
#include "gpu_lighting/shade_host.h"
#include "lighting/hybrid_ao.h"
#include "support/field.h"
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

// The upsampling of a level that is not the root, worked by hand on a 2 x 2 level
// A = [[0, 16], [32, 48]] into 4 x 4, (9 A[cy][cx] + 3 (A[ny][cx] + A[cy][nx]) + A[ny][nx]) / 16:
//   (0, 0): all four taps clamp to A[0][0]                                  -> 0
//   (1, 1): 9 * 0 + 3 * (32 + 16) + 48 = 192                                -> 12
//   (1, 2): 9 * 16 + 3 * (A[1][1] 48 + A[0][0] 0) + A[1][0] 32 = 320        -> 20
//   (2, 1): 9 * 32 + 3 * (A[0][0] 0 + A[1][1] 48) + A[0][1] 16 = 448        -> 28
//   (3, 3): all four taps clamp to A[1][1]                                  -> 48
// The occlusion goes through the same taps (here A / 64), and no detail pass touches it.
TEST_F(Hybrid, UpsamplingTapsWorkedByHand) {
    for (device_case d : {device_case::host_cpu, device_case::discrete_gpu}) {
        SCOPED_TRACE(gpu_test::name_of(d));
        auto q = gpu_test::open_queue(d);
        const std::vector<float> A = {0.0f, 16.0f, 32.0f, 48.0f};
        std::vector<float> A64;
        for (float a : A) A64.push_back(a / 64.0f);
        auto root_h = lighting_test::grid_buffer(std::vector<float>(64, 0.0f), 8, 8);
        auto root_o = lighting_test::grid_buffer(std::vector<float>(64, 0.5f), 8, 8);
        auto root_nz = lighting_test::grid_buffer(std::vector<float>(64, 1.0f), 8, 8);
        auto mid_h = lighting_test::grid_buffer(std::vector<float>(16, 0.0f), 4, 4);
        auto mid_o = lighting_test::grid_buffer(std::vector<float>(16, -1.0f), 4, 4);
        auto coarse_h = lighting_test::grid_buffer(A, 2, 2);
        auto coarse_o = lighting_test::grid_buffer(A64, 2, 2);
        lighting::Grid placeholder{sycl::range<2>(1, 1)};
        lighting::LaplacianLevel root(root_h, root_o, root_nz, *q);
        lighting::LaplacianLevel middle(mid_h, mid_o, placeholder, *q, &root);
        lighting::LaplacianLevel coarse(coarse_h, coarse_o, placeholder, *q, &middle);
        coarse.low_pass = coarse.heights;
        LightingParameters p = lighting_test::square_record(8);
        p.pyramid_levels = 3;
        coarse.reconstruct(p);
        const std::vector<float> lp = lighting_test::read_grid(middle.low_pass);
        const std::vector<float> ao = lighting_test::read_grid(middle.occlusion);
        struct Cell {
            int r, c;
            float value;
        };
        for (const Cell& cell : {Cell{0, 0, 0.0f}, Cell{1, 1, 12.0f}, Cell{1, 2, 20.0f}, Cell{2, 1, 28.0f},
                                 Cell{3, 3, 48.0f}}) {
            EXPECT_EQ(lp[size_t(cell.r) * 4 + size_t(cell.c)], cell.value) << cell.r << "," << cell.c;
            EXPECT_EQ(ao[size_t(cell.r) * 4 + size_t(cell.c)], cell.value / 64.0f) << cell.r << "," << cell.c;
        }
        EXPECT_TRUE(lighting_test::same_bits(lighting_test::read_grid(root_o), std::vector<float>(64, 0.5f)))
            << "the root is only reached from the level below it";
    }
}

// The detail pass worked by hand on an 8 x 8 root over a 4 x 4 level (pyramid_levels 2: k = 0.3).
// The level below holds low-pass height 1 and occlusion 0.5 everywhere, so the root's upsampled
// values are exactly those. Width 4 at height scale 1 over extent 4: g = 4 x 0.04 / 4 = 0.04 and
// s = 4 / 4 = 1. The root is flat at 1 but for a bump of 1.25 at (2, 2) and a hollow of 0.75 with
// normal z 0.5 at (5, 5); everywhere else the normal is vertical (no slope term).
//   (2, 2) bump: d = 0.04 x 0.25 = 0.01, D = 1.7 d = 0.017; curvature 1.25 - 4/6 - 4/12 = 0.25,
//          v = 0.25 x 0.7 = 0.175; e = 0.175 x 0.3 x 0.5 + 0.017 = 0.04325 > 0; x = 0
//          -> 0.5 x 1.04325 = 0.521625
//   (2, 3) beside it: d = 0; curvature 1 - (1.25 + 3)/6 - 4/12 = -1/24, v = -0.7/24;
//          e = v x 0.3 x 1.5 = -0.013125; x = e               -> 0.5 exp(-0.013125)
//   (5, 5) hollow: d = -0.01, D = 0.85 d = -0.0085; curvature -0.25, v = -0.175;
//          e = -0.175 x 0.3 x 1.5 - 0.0085 = -0.08725; x = 0.3 (0.7 x 0.5 - 0.7) + e = -0.19225
//                                                             -> 0.5 exp(-0.19225)
// None reaches the relief clamp or the cap at 1, so every weight on the way shows in the result.
TEST_F(Hybrid, DetailPassWorkedByHand) {
    for (device_case d : {device_case::host_cpu, device_case::discrete_gpu}) {
        SCOPED_TRACE(gpu_test::name_of(d));
        auto q = gpu_test::open_queue(d);
        std::vector<float> heights(64, 1.0f), normal_z(64, 1.0f);
        heights[2 * 8 + 2] = 1.25f;
        heights[5 * 8 + 5] = 0.75f;
        normal_z[5 * 8 + 5] = 0.5f;
        auto root_h = lighting_test::grid_buffer(heights, 8, 8);
        auto root_o = lighting_test::grid_buffer(std::vector<float>(64, -7.0f), 8, 8);
        auto root_nz = lighting_test::grid_buffer(normal_z, 8, 8);
        auto coarse_h = lighting_test::grid_buffer(std::vector<float>(16, 0.0f), 4, 4);
        auto coarse_o = lighting_test::grid_buffer(std::vector<float>(16, 0.5f), 4, 4);
        lighting::Grid placeholder{sycl::range<2>(1, 1)};
        lighting::LaplacianLevel root(root_h, root_o, root_nz, *q);
        lighting::LaplacianLevel coarse(coarse_h, coarse_o, placeholder, *q, &root);
        coarse.low_pass = lighting_test::grid_buffer(std::vector<float>(16, 1.0f), 4, 4);
        LightingParameters p = lighting_test::square_record(8, 4.0f, 1.0f);
        p.pyramid_levels = 2;
        coarse.reconstruct(p);
        const std::vector<float> ao = lighting_test::read_grid(root_o);
        struct Cell {
            int r, c;
            double value;
        };
        // To 1e-6, some units in the last place: the constants, sums and exp round in single precision.
        for (const Cell& cell : {Cell{2, 2, 0.5 * 1.04325}, Cell{2, 3, 0.5 * std::exp(-0.013125)},
                                 Cell{5, 5, 0.5 * std::exp(-0.19225)}})
            EXPECT_NEAR(ao[size_t(cell.r) * 8 + size_t(cell.c)], cell.value, 1e-6) << cell.r << "," << cell.c;
        // Away from both, flat ground keeps the upsampled occlusion.
        EXPECT_NEAR(ao[7 * 8 + 0], 0.5f, 1e-6f);
    }
}

// The reconstruction into the full grid against the twin, bit for bit: one level below the root
// (k = 0.3, the relief scale from that level's width) and two (k = 0.6, the coarsest level only
// upsampled). Rough heights, a low-pass terrain of its own and tilted normals reach every branch
// of the detail pass: above and below the low-pass terrain, convex and hollow, clamped relief and
// the cap at 1.
TEST_F(Hybrid, ReconstructionIntoTheFullGridEqualsTheTwin) {
    struct Case {
        int W, H, levels;
        float extent, height_scale;
    };
    for (device_case d : {device_case::host_cpu, device_case::discrete_gpu}) {
        auto q = gpu_test::open_queue(d);
        for (const Case& c : {Case{8, 6, 2, 8.0f, 8.0f}, Case{12, 8, 3, 10.0f, 5.0f}}) {
            SCOPED_TRACE(testing::Message() << gpu_test::name_of(d) << " levels " << c.levels);
            const int below = c.levels - 1;
            const int wc = c.W >> below, hc = c.H >> below;
            const test_grids::Field h = test_grids::random_field(c.W, c.H, 11, 0.0f, 3.0f);
            const test_grids::Field nz = test_grids::random_field(c.W, c.H, 12, 0.2f, 1.0f);
            const test_grids::Field coarse_lp = test_grids::random_field(wc, hc, 13, 0.5f, 2.5f);
            const test_grids::Field coarse_ao = test_grids::random_field(wc, hc, 14, 0.5f, 1.0f);

            auto root_h = lighting_test::grid_buffer(h.v, c.W, c.H);
            auto root_o = lighting_test::grid_buffer(std::vector<float>(h.cells(), -7.0f), c.W, c.H);
            auto root_nz = lighting_test::grid_buffer(nz.v, c.W, c.H);
            lighting::Grid placeholder{sycl::range<2>(1, 1)};
            lighting::LaplacianLevel root(root_h, root_o, root_nz, *q);
            std::vector<std::unique_ptr<lighting::LaplacianLevel>> levels;
            lighting::LaplacianLevel* finer = &root;
            for (int k = 1; k <= below; ++k) {
                const int w = c.W >> k, hh = c.H >> k;
                lighting::Grid lh{sycl::range<2>(size_t(hh), size_t(w))}, lo{sycl::range<2>(size_t(hh), size_t(w))};
                levels.push_back(std::make_unique<lighting::LaplacianLevel>(lh, lo, placeholder, *q, finer));
                finer = levels.back().get();
            }
            levels.back()->low_pass = lighting_test::grid_buffer(coarse_lp.v, wc, hc);
            levels.back()->occlusion = lighting_test::grid_buffer(coarse_ao.v, wc, hc);
            LightingParameters p = lighting_test::square_record(c.W, c.extent, c.height_scale);
            p.height = c.H;
            p.pyramid_levels = c.levels;
            for (auto it = levels.rbegin(); it != levels.rend(); ++it) (*it)->reconstruct(p);

            test_grids::Field lp = coarse_lp, ao = coarse_ao;
            for (int k = below - 1; k >= 0; --k) {
                lp = naive_hybrid::upsample(lp, c.W >> k, c.H >> k);
                ao = naive_hybrid::upsample(ao, c.W >> k, c.H >> k);
            }
            const naive_hybrid::DetailConstants constants =
                naive_hybrid::detail_constants(c.W >> 1, c.height_scale, c.extent, c.levels);
            const naive_hybrid::DetailResult want = naive_hybrid::detail(h, lp, nz, ao, constants);
            EXPECT_TRUE(lighting_test::same_bits(lighting_test::read_grid(root.low_pass), lp.v));
            EXPECT_TRUE(lighting_test::same_bits(lighting_test::read_grid(root_o), want.occlusion));
            EXPECT_GT(want.brightened, 0);
            EXPECT_GT(want.darkened, 0);
            EXPECT_GT(want.capped, 0);
            EXPECT_GT(want.clamped_curvature, 0);
            EXPECT_LT(want.clamped_curvature, c.W * c.H);
        }
    }
}

}  // namespace
