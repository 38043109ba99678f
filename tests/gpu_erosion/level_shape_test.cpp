#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gpu_erosion/stage_fixture.h"

namespace sf = stage_fixture;
using naive::Grid;

namespace {

Grid<float> detail_on_device(sycl::queue& q, Grid<float> fine, Grid<float> coarse) {
    Grid<float> out(fine.rows, fine.cols, -1.0f);
    {
        auto f = sf::over(fine);
        auto c = sf::over(coarse);
        auto o = sf::over(out);
        parallel_erosion::stages::detail(q, f, c, o);
    }
    return out;
}

naive::Folded reconstruct_on_device(sycl::queue& q, Grid<float> ch, Grid<float> cd, Grid<float> ce, Grid<float> detail,
                                    float s) {
    naive::Folded out{Grid<float>(detail.rows, detail.cols, -1.0f), Grid<float>(detail.rows, detail.cols, -1.0f),
                      Grid<float>(detail.rows, detail.cols, -1.0f)};
    {
        auto a = sf::over(ch);
        auto b = sf::over(cd);
        auto c = sf::over(ce);
        auto d = sf::over(detail);
        auto h = sf::over(out.heights);
        auto dep = sf::over(out.deposition);
        auto ero = sf::over(out.erosion);
        parallel_erosion::stages::reconstruct(q, a, b, c, d, h, dep, ero, s);
    }
    return out;
}

Grid<float> shape_on_device(sycl::queue& q, Grid<float>& heights, Grid<float>& erosion, const naive::ShapeConstants& c) {
    ParallelErosionParameters params{};
    params.shape_weight = c.weight;
    parallel_erosion::RunState state;
    state.level_shape_gain = c.gain;
    state.level_shape_strength = c.strength;
    Grid<float> visits(heights.rows, heights.cols, 7.0f);
    Grid<float> delta(heights.rows, heights.cols, 0.0f);
    {
        auto h = sf::over(heights);
        auto v = sf::over(visits);
        auto d = sf::over(delta);
        auto e = sf::over(erosion);
        parallel_erosion::stages::shape(q, h, v, d, e, c.cell_scale, params, state);
    }
    EXPECT_TRUE(std::all_of(visits.v.begin(), visits.v.end(), [](float v) { return v == 7.0f; }));
    return delta;
}

}  // namespace

// Fine sizes twice the coarse ones, and odd fine sizes (one more row or column than twice the
// coarse size), where the clamped centre tap keeps every read inside the coarse grid.
TEST(ErosionPyramid, DetailAndFoldMatchNaiveTwin) {
    struct Case {
        int fine_rows, fine_cols;
    } cases[] = {{4, 4}, {32, 48}, {64, 64}, {9, 7}, {33, 65}, {2, 2}, {3, 5}};
    sycl::queue q = sf::host_queue();
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fine_rows << " x " << c.fine_cols);
        const Grid<float> fine = naive::random_grid(c.fine_rows, c.fine_cols, seed++, -5.0f, 5.0f);
        const Grid<float> coarse = naive::random_grid(c.fine_rows / 2, c.fine_cols / 2, seed++, -5.0f, 5.0f);
        const Grid<float> detail = detail_on_device(q, fine, coarse);
        EXPECT_EQ(detail.v, naive::detail(fine, coarse).v);

        // Deposits around the detail's magnitude exercise all four fold branches.
        Grid<float> deposition = naive::random_grid(coarse.rows, coarse.cols, seed++, -1.0f, 3.0f);
        const Grid<float> erosion = naive::random_grid(coarse.rows, coarse.cols, seed++, 0.0f, 2.0f);
        for (float s : {0.05f, 1.0f}) {
            const naive::Folded device = reconstruct_on_device(q, coarse, deposition, erosion, detail, s);
            const naive::Folded twin = naive::reconstruct(coarse, deposition, erosion, detail, s);
            EXPECT_EQ(device.heights.v, twin.heights.v) << "s " << s;
            EXPECT_EQ(device.deposition.v, twin.deposition.v);
            EXPECT_EQ(device.erosion.v, twin.erosion.v);
        }
    }
}

TEST(ErosionPyramid, CornerDetailUsesClampedNeighbours) {
    // 4 x 4 over 2 x 2: at (0, 0) the neighbour row and column clamp to 0, so the upsampled
    // value is A[0][0] itself.
    const Grid<float> fine = naive::random_grid(4, 4, 9);
    const Grid<float> coarse = naive::random_grid(2, 2, 10);
    sycl::queue q = sf::host_queue();
    const Grid<float> detail = detail_on_device(q, fine, coarse);
    EXPECT_FLOAT_EQ(detail.at(0, 0), fine.at(0, 0) - coarse.at(0, 0));
    // Odd fine row 1 reads coarse row 1 as its neighbour, even row 2 reads row 0.
    const float a = coarse.at(0, 0), b = coarse.at(1, 0);
    EXPECT_NEAR(detail.at(1, 0), fine.at(1, 0) - (9 * a + 3 * b + 3 * a + b) / 16, 1e-5f);
    EXPECT_NEAR(detail.at(2, 0), fine.at(2, 0) - (9 * b + 3 * a + 3 * b + a) / 16, 1e-5f);
}

TEST(ErosionPyramid, FoldRules) {
    // Uniform coarse grids make up() return the value itself.
    sycl::queue q = sf::host_queue();
    struct Case {
        float deposit, detail, eroded, s;
        float height_change, deposit_after, erosion_after;
    } cases[] = {
        {0.0f, 0.7f, 0.4f, 1.0f, 0.7f, 0.0f, 0.0f},                        // no deposit: detail added
        {0.5f, 1.0f, 4.0f, 1.0f, (1.0f - 0.5f) * 0.25f, 0.0f, 3.0f},      // deposit used up, w = s/u
        {0.5f, 1.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.0f},                        // s/u infinite: w = 1
        {0.5f, 1.0f, 40.0f, 1.0f, 0.5f * 0.1f, 0.0f, 39.0f},               // w floored at 0.1
        {2.0f, 1.0f, 0.0f, 1.0f, 0.75f, 1.25f, 0.0f},                      // w = min(2s/t - 0.25, 1) d
        {2.0f, -1.0f, 0.0f, 1.0f, 0.0f, 2.0f, 1.0f},                       // deposit over a dip: kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "t " << c.deposit << " d " << c.detail << " u " << c.eroded);
        const naive::Folded out = reconstruct_on_device(q, Grid<float>(2, 2, 10.0f), Grid<float>(2, 2, c.deposit),
                                                        Grid<float>(2, 2, c.eroded), Grid<float>(4, 4, c.detail), c.s);
        EXPECT_NEAR(out.heights.at(1, 2), 10.0f + c.height_change, 1e-5f);
        EXPECT_NEAR(out.deposition.at(1, 2), c.deposit_after, 1e-6f);
        EXPECT_NEAR(out.erosion.at(1, 2), c.erosion_after, 1e-6f);
    }
    // Zero deposition everywhere: the fold gives up(coarse) + detail, so an unchanged coarse
    // level gives back the fine heights up to rounding.
    const Grid<float> fine = naive::random_grid(16, 16, 3);
    Grid<float> coarse(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            coarse.at(y, x) = (fine.at(2 * y, 2 * x) + fine.at(2 * y + 1, 2 * x) + fine.at(2 * y, 2 * x + 1) +
                               fine.at(2 * y + 1, 2 * x + 1)) / 4;
    const Grid<float> detail = detail_on_device(q, fine, coarse);
    const naive::Folded back = reconstruct_on_device(q, coarse, Grid<float>(8, 8), Grid<float>(8, 8), detail, 1.0f);
    for (size_t i = 0; i < fine.v.size(); ++i) EXPECT_NEAR(back.heights.v[i], fine.v[i], 1e-5f);
}

TEST(ErosionShape, MatchesNaiveTwin) {
    struct Case {
        int rows, cols;
        float weight, gain, strength, cell_scale;
    } cases[] = {
        {32, 32, 0.6f, 1.0f, 0.5f, 0.5f}, {17, 45, 1.0f, 3.0f, 1.0f, 0.1f}, {40, 24, 0.0f, 2.0f, 0.3f, 2.0f},
        {1, 9, 0.8f, 1.5f, 0.7f, 1.0f},   {5, 1, 0.8f, 1.5f, 0.7f, 1.0f},
    };
    sycl::queue q = sf::host_queue();
    uint32_t seed = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << " w " << c.weight);
        const naive::ShapeConstants k{c.cell_scale, c.weight, c.gain, c.strength};
        Grid<float> heights = naive::random_grid(c.rows, c.cols, seed++, 0.0f, 3.0f);
        Grid<float> erosion = naive::random_grid(c.rows, c.cols, seed++, 0.0f, 1.0f);
        Grid<float> twin_heights = heights, twin_erosion = erosion;
        const Grid<float> delta = shape_on_device(q, heights, erosion, k);
        naive::shape(twin_heights, twin_erosion, k);
        EXPECT_EQ(heights.v, twin_heights.v);
        EXPECT_EQ(erosion.v, twin_erosion.v);
        EXPECT_TRUE(std::all_of(delta.v.begin(), delta.v.end(), [](float v) { return v == 0.0f; }));
    }
}

TEST(ErosionShape, NeverLowersAPitAndLeavesFlatGround) {
    sycl::queue q = sf::host_queue();
    const naive::ShapeConstants k{0.5f, 0.7f, 2.0f, 1.0f};
    Grid<float> heights(9, 9, 4.0f);
    heights.at(4, 4) = 1.0f;  // a pit in a plateau
    Grid<float> erosion(9, 9);
    shape_on_device(q, heights, erosion, k);
    EXPECT_GE(heights.at(4, 4), 1.0f);
    // Far from the pit the plateau is flat: G = 0, D = 0, L about 0.
    EXPECT_NEAR(heights.at(0, 8), 4.0f, 1e-4f);
    EXPECT_NEAR(heights.at(8, 0), 4.0f, 1e-4f);
}

TEST(ErosionShape, SteepSlopesAreCut) {
    // A steep ramp: the slope term T far exceeds the cell scale, so interior cells are lowered.
    sycl::queue q = sf::host_queue();
    const naive::ShapeConstants k{0.1f, 0.5f, 1.0f, 1.0f};
    Grid<float> heights(8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) heights.at(y, x) = 3.0f * float(x);
    const Grid<float> before = heights;
    Grid<float> erosion(8, 8);
    shape_on_device(q, heights, erosion, k);
    EXPECT_LT(heights.at(4, 4), before.at(4, 4));
    EXPECT_EQ(erosion.at(4, 4), heights.at(4, 4) - before.at(4, 4));
}
