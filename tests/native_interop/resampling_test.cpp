/*
 * Checks downsample_map_magic, which halves a grid with a 1 3 3 1 filter on each axis and clamps
 * at the edges. It also checks the sharp variant, which applies a 3×3 kernel to that halved grid,
 * and sample_upsampled. Each is compared against hand-worked values and against the naive twins.
 * The twins sum in a fixed order because the comparison is bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "interop/resampling.h"
#include "support/grids.h"

namespace {

// Plain twins written from the kernel definitions.
float naive_down(const std::vector<float>& s, int W, int H, int x, int y) {
    // Coarse x reads fine columns 2x − 1 to 2x + 2, clamped into range, so x = 0 reads column 0
    // twice. The weight products sum to 64, hence the factor of 1/64.
    auto cl = [](int v, int hi) { return std::min(std::max(v, 0), hi); };
    const float a[4] = {1, 3, 3, 1};
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            sum += s[cl(2 * x - 1 + i, W - 1) + cl(2 * y - 1 + j, H - 1) * W] * (a[i] * a[j]);
    return sum * 0.015625f;
}

// Corners weigh 1/16, edges −3/8 and the centre 2.25. Together 0.25 − 1.5 + 2.25 = 1, so a
// constant grid keeps its value. The parentheses fix the order of the additions.
float naive_sharpen(const std::vector<float>& s, int W, int H, int x, int y) {
    int l = std::max(x - 1, 0), r = std::min(x + 1, W - 1), u = std::max(y - 1, 0), d = std::min(y + 1, H - 1);
    auto at = [&](int cx, int cy) { return s[cx + cy * W]; };
    float corners = ((at(r, u) + at(l, u)) + at(l, d)) + at(r, d);
    float edges = ((at(r, y) + at(x, u)) + at(l, y)) + at(x, d);
    return (corners * 0.0625f - edges * 0.375f) + 2.25f * at(x, y);
}

std::vector<float> random_grid(int n, unsigned seed) { return test_grids::uniform(size_t(n), seed, -10.0f, 10.0f); }

}  // namespace

// Clamping gives both columns and both rows a weight of 4. Every cell then weighs 16/64, so the
// result is the mean: (1 + 2 + 3 + 6) / 4 = 3.
TEST(Resampling, TwoByTwoHalvesToItsMean) {
    std::vector<float> s = {1, 2, 3, 6};
    Map<float> m(Resolution{2, 2}, s.data());
    auto out = resampling::downsample_map_magic(&m);
    ASSERT_EQ(out->resolution, Resolution({1, 1}));
    EXPECT_FLOAT_EQ(out->data[0], 3.0f);
}

// 1 / 2 floors to 0, so the result is empty.
TEST(Resampling, OneByOneHalvesToNothing) {
    float v = 4.0f;
    Map<float> m(Resolution{1, 1}, &v);
    auto out = resampling::downsample_map_magic(&m);
    EXPECT_EQ(out->resolution, Resolution({0, 0}));
    EXPECT_EQ(out->cells(), 0);
}

TEST(Resampling, FiveByFiveWeights) {
    // Coarse column 0 reads columns 0 (1 + 3), 1 and 2; column 1 reads columns 1 to 4.
    std::vector<float> s(25, 0.0f);
    for (int y = 0; y < 5; ++y) s[4 + y * 5] = 64.0f;  // only column 4 is non-zero
    Map<float> m(Resolution{5, 5}, s.data());
    auto out = resampling::downsample_map_magic(&m);
    ASSERT_EQ(out->resolution, Resolution({2, 2}));
    EXPECT_EQ(out->data[0], 0.0f);
    EXPECT_EQ(out->data[1], 8.0f);  // column weight 1, row weights 1 + 3 + 3 + 1: 64 * 8 / 64
}

TEST(Resampling, MatchesNaiveTwinBitExactOnRandomGrids) {
    // Odd sizes and single rows or columns exercise the clamping on both sides.
    const std::pair<int, int> sizes[] = {{2, 2}, {5, 7}, {64, 64}, {33, 17}, {1, 9}, {9, 1}, {128, 96}, {2, 14}, {15, 3}};
    for (auto [W, H] : sizes) {
        auto s = random_grid(W * H, W * 131 + H);
        Map<float> m(Resolution{W, H}, s.data());
        auto out = resampling::downsample_map_magic(&m);
        ASSERT_EQ(out->resolution, Resolution({W / 2, H / 2}));
        for (int y = 0; y < H / 2; ++y)
            for (int x = 0; x < W / 2; ++x)
                ASSERT_EQ(*out->at(x, y), naive_down(s, W, H, x, y)) << W << "x" << H << " at " << x << "," << y;

        auto sharp = resampling::downsample_map_magic_sharp(&m);
        // The sharp result must equal the twin's sharpening of the plain halved grid.
        std::vector<float> half(out->data, out->data + out->cells());
        for (int y = 0; y < H / 2; ++y)
            for (int x = 0; x < W / 2; ++x)
                ASSERT_EQ(*sharp->at(x, y), naive_sharpen(half, W / 2, H / 2, x, y)) << W << "x" << H;
    }
}

TEST(Resampling, ConstantStaysConstantUnderSharpening) {
    std::vector<float> s(16 * 12, 3.25f);
    Map<float> m(Resolution{16, 12}, s.data());
    auto out = resampling::downsample_map_magic_sharp(&m);
    for (int64_t i = 0; i < out->cells(); ++i) EXPECT_NEAR(out->data[i], 3.25f, 1e-5f);
}

TEST(Resampling, UpsampledCornerAndNeighbourSides) {
    std::vector<float> coarse = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    Map<float> m(Resolution{3, 3}, coarse.data());
    // At (0, 0) the left and upper neighbours clamp onto the centre, so all four taps read 1.
    EXPECT_FLOAT_EQ(m.sample_upsampled(int2(0, 0)), 1.0f);
    // Odd fine column reads the coarse column to its right; even reads the one to its left.
    EXPECT_FLOAT_EQ(m.sample_upsampled(int2(3, 2)), (9.0f * 5 + 3.0f * 6 + 3.0f * 2 + 3) * 0.0625f);
    EXPECT_FLOAT_EQ(m.sample_upsampled(int2(2, 3)), (9.0f * 5 + 3.0f * 4 + 3.0f * 8 + 7) * 0.0625f);
}

TEST(Resampling, OddFineSizeStaysInsideTheCoarseMap) {
    // A 7-wide level over its 3-wide half: fine column 6 has centre 3, one past the edge.
    std::vector<float> coarse = {1, 2, 3};
    Map<float> m(Resolution{3, 1}, coarse.data());
    // The centre clamps to column 2, which holds 3. Even column 6 reads column 1 to its left for
    // the quarter weight.
    EXPECT_FLOAT_EQ(m.sample_upsampled(int2(6, 0)), 3.0f * 0.75f + 2.0f * 0.25f);
}
