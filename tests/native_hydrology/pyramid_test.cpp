/*
 * Checks the level pyramid and the grid steps Hydrology runs on it. Coarser levels built from a
 * finer one are compared with the naive twin's 5 by 5 Gaussian decimation and upsampling. The
 * residuals must rebuild the finer grid, and the results must not depend on running with one or
 * eight OpenMP threads. Other tests cover clamped borders, fading of base detail where rivers ran,
 * the level count table, single-pit raising against a cell-by-cell sweep including ties,
 * infinities and NaN, min_blur, seeded random directions, the 15-bit generator, and the defaults
 * and progress report of a new context.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>

#include "hydrology/hydrology.h"
#include "hydrology_test_support.h"
#include "interop/native_bridge.h"
#include "naive_rivers.h"
#include "support/recording_bridge.h"

using hydrology::Hydrology;
using hydrology::Level;
using hydrology_test::clamp_index;
using hydrology_test::random_grid;

// The 25 weights sum to 0.99999803 rather than 1, and the kernel must be symmetric under
// transpose.
TEST(GaussianTable, SumsToTheDecimationDivisor) {
    double sum = 0.0;
    for (auto& row : hydrology::gaussian_5x5)
        for (float v : row) sum += v;
    EXPECT_NEAR(sum, 0.99999803, 1e-7);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(hydrology::gaussian_5x5[i][j], hydrology::gaussian_5x5[j][i]);
}

class PyramidSizes : public ::testing::TestWithParam<int32_t> {};

// The odd sizes check that the coarse side is rounded down, for example 33 >> 1 = 16.
TEST_P(PyramidSizes, CoarserLevelMatchesNaiveDecimationAndResidualsRebuildTheFinerLevel) {
    const int32_t n = GetParam();
    auto host = random_grid(n, n, 11u + uint32_t(n), -3.0f, 5.0f);
    const auto original = host;
    Level root(n, host.data(), false);
    // Building a Level from root makes the next coarser level, links it back to root and fills
    // root's residual.
    Level coarse(root);
    const int32_t m = n >> 1;
    ASSERT_EQ(coarse.resolution, (Resolution{m, m}));
    EXPECT_EQ(coarse.level_index, 1);
    EXPECT_EQ(coarse.finer, &root);

    const std::vector<float> decimated = naive_rivers::downsample(original, n);
    std::vector<float> c(size_t(m) * size_t(m));
    for (int32_t Y = 0; Y < m; ++Y)
        for (int32_t X = 0; X < m; ++X) {
            c[size_t(X + Y * m)] = *coarse.heights->at(X, Y);
            // Comparing floats with ASSERT_EQ demands the exact value of the naive decimation.
            ASSERT_EQ(*coarse.heights->at(X, Y), decimated[size_t(X + Y * m)]) << X << "," << Y;
        }
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const float up = naive_rivers::upsampled(c, m, x, y);
            ASSERT_EQ(Level::sample_upsampled(*coarse.heights, x, y), up) << x << "," << y;
            // Each residual is the original height minus the upsampled coarse value, computed
            // exactly as in this subtraction.
            ASSERT_EQ(*root.residual->at(x, y), original[size_t(x + y * n)] - up);
        }

    // Unchanged coarse heights give the finer level back (to rounding) in the host grid.
    std::fill(host.begin(), host.end(), -99.0f);
    coarse.reconstruct_finer();
    // up + (original - up) can round in the last bit, hence the 1e-5 tolerance.
    for (size_t i = 0; i < host.size(); ++i) ASSERT_NEAR(host[i], original[i], 1e-5f) << i;
}

INSTANTIATE_TEST_SUITE_P(Sizes, PyramidSizes, ::testing::Values(4, 5, 9, 16, 33));

TEST(Pyramid, DecimationOnTheThreadTeamMatchesTheNaiveTwinOnOneAndEightThreads) {
    // Large enough that both passes run on the team; an odd size reads no clamped column on
    // the right, an even one does.
    for (int32_t n : {261, 262}) {
        const auto original = random_grid(n, n, 5u + uint32_t(n), -3.0f, 5.0f);
        const std::vector<float> decimated = naive_rivers::downsample(original, n);
        std::vector<float> residuals[2];
        // The OpenMP thread count is process-wide, so it is saved here and restored after both
        // sizes have run.
        const int before = omp_get_max_threads();
        for (int t = 0; t < 2; ++t) {
            omp_set_num_threads(t == 0 ? 1 : 8);
            auto host = original;
            Level root(n, host.data(), false);
            Level coarse(root);
            const int32_t m = n >> 1;
            for (int32_t Y = 0; Y < m; ++Y)
                for (int32_t X = 0; X < m; ++X)
                    ASSERT_EQ(*coarse.heights->at(X, Y), decimated[size_t(X + Y * m)])
                        << n << ": " << X << "," << Y << " threads " << (t == 0 ? 1 : 8);
            // Residuals are kept per thread count and must match exactly between one and eight
            // threads.
            residuals[t].assign(root.residual->data, root.residual->data + root.residual->cells());
        }
        omp_set_num_threads(before);
        EXPECT_EQ(residuals[0], residuals[1]) << n;
    }
}

// With n = 5 the coarse grid is 2 by 2. Lighting only column 0 or only column 4 makes each coarse
// value a sum of whole kernel columns divided by the weight total.
TEST(Pyramid, FiveWideLevelSamplesClampedColumns) {
    // Coarse cell 0 reads fine columns -2..2 (the first three clamped onto column 0),
    // coarse cell 1 reads columns 0..4.
    auto column_weight = [](int c) {
        float s = 0.0f;
        // Every row of the lit column holds 1, so clamping the rows changes nothing and only the
        // column sums matter.
        for (int r = 0; r < 5; ++r) s += hydrology::gaussian_5x5[r][c];
        return s;
    };
    for (int lit : {0, 4}) {
        std::vector<float> fine(25, 0.0f);
        for (int y = 0; y < 5; ++y) fine[size_t(lit + y * 5)] = 1.0f;
        Level root(5, fine.data(), false);
        Level coarse(root);
        ASSERT_EQ(coarse.resolution, (Resolution{2, 2}));
        if (lit == 0) {
            EXPECT_NEAR(*coarse.heights->at(0, 0), (column_weight(0) + column_weight(1) + column_weight(2)) / 0.99999803f, 1e-6f);
            EXPECT_NEAR(*coarse.heights->at(1, 0), column_weight(0) / 0.99999803f, 1e-6f);
        } else {
            // Coarse cell 0 reads fine columns up to 2 at most, so lighting column 4 leaves it at
            // exactly zero.
            EXPECT_EQ(*coarse.heights->at(0, 0), 0.0f);
            EXPECT_NEAR(*coarse.heights->at(1, 0), column_weight(4) / 0.99999803f, 1e-6f);
        }
    }
}

// At fine (0, 0), coarse offsets -1, 0 and 1 use kernel indices 4, 2 and 0, and the clamp maps
// coarse -1 onto 0.
TEST(Pyramid, UpsampledCornerUsesClampedCoarseCellsWithTheirWeights) {
    // Fine (0, 0): coarse X, Y in {-1, 0, 1} clamped to {0, 0, 1}.
    std::vector<float> coarse_values = {1.0f, 10.0f, 100.0f, 1000.0f};
    Map<float> coarse(Resolution{2, 2}, coarse_values.data());
    double num = 0.0, den = 0.0;
    const int X[3] = {0, 0, 1}, off[3] = {2, 0, -2};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            const double w = hydrology::gaussian_5x5[off[j] + 2][off[i] + 2];
            num += w * coarse_values[size_t(X[i] + X[j] * 2)];
            // Only 9 of the 25 weights fall on coarse cells at an even fine position, so the
            // expected value divides by their sum.
            den += w;
        }
    // The reference is built in double, hence the 1e-4 tolerance.
    EXPECT_NEAR(Level::sample_upsampled(coarse, 0, 0), num / den, 1e-4);
}

// With a coarse river flow of 4 everywhere, a positive base residual must be kept whole. A
// residual of zero or below must be scaled by e^-1 before it is added to the upsampled coarse
// base.
TEST(Pyramid, BaseDetailsBelowTheCoarseSurfaceFadeWhereRiversRan) {
    const int32_t n = 16;
    auto host = random_grid(n, n, 5u);
    Level root(n, host.data(), true);
    auto base = random_grid(n, n, 6u);
    std::copy(base.begin(), base.end(), root.base_heights->data);
    Level coarse(root);
    std::fill(coarse.river_flow->data, coarse.river_flow->data + coarse.river_flow->cells(), 4.0f);
    coarse.reconstruct_finer();
    const float k = std::exp(-1.0f);
    int damped = 0;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const float r = *root.base_residual->at(x, y);
            const float up = Level::sample_upsampled(*coarse.base_heights, x, y);
            const float expected = r > 0.0f ? up + r : up + k * r;
            damped += r <= 0.0f;
            ASSERT_FLOAT_EQ(*root.base_heights->at(x, y), expected) << x << "," << y;
        }
    // Random residuals include some at or below zero, so the damped branch must be taken at least
    // once.
    EXPECT_GT(damped, 0);
}

TEST(LevelCount, TableOfSizesAndExtraLevels) {
    struct Case {
        int32_t size;
        double extra;
        int32_t expected;
    } cases[] = {
        {4, 2, 0},        // ln2f above ln 2: 1.99999999 - 1
        {8, 2, 1},        {16, 2, 2},   {1024, 2, 8}, {1000, 2, 8},
        {1024, 0, 6},     {64, 0, 2},   {32, 0, 1},   {64, 1, 3},
        {64, 100, 6},     // capped: 64 >> 5 = 2 keeps 2 x 2 cells
        {64, double(INT_MAX), 6},
        {64, double(INT_MIN), 0},
        {1, 50, 1},       {3, 50, 1},   {2, 50, 1},
    };
    for (const auto& c : cases) {
        // The raw estimate is capped, and every case with more than one level must keep at least a
        // 2 by 2 coarsest grid; for example, 64 >> 5 = 2.
        const int32_t got = hydrology::capped_level_count(c.size, hydrology::level_count_estimate(c.size, c.extra));
        EXPECT_EQ(got, c.expected) << "size " << c.size << " extra " << c.extra;
        if (got > 1) {
            EXPECT_GE(c.size >> (got - 1), 2) << c.size;
        }
    }
}

// The sequential sweep runs in row order, so a raised cell is seen by the cells after it. The
// native pass must reproduce that order-dependent result exactly.
TEST(RaiseSinglePits, MatchesSequentialSweepAndRaisesJustBelowTheLowestNeighbour) {
    for (int32_t n : {3, 8, 37}) {
        auto host = random_grid(n, n, 21u + uint32_t(n));
        auto expected = host;
        for (int32_t y = 1; y < n - 1; ++y)
            for (int32_t x = 1; x < n - 1; ++x) {
                float& c = expected[size_t(x + y * n)];
                float lowest = INFINITY;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i)
                        if (i || j) lowest = std::min(lowest, expected[size_t(x + i + (y + j) * n)]);
                // Border cells are never touched. A pit moves 0.99999 of the way towards its
                // lowest neighbour, which keeps it just below that neighbour.
                if (c < lowest) c = (lowest - c) * 0.99999f + c;
            }
        Hydrology context(velun::do_nothing_bridge);
        Level root(n, host.data(), false);
        context.raise_single_pits(root);
        ASSERT_EQ(host, expected) << n;
    }

    std::vector<float> bowl(9, 5.0f);
    bowl[4] = 1.0f;
    Hydrology context(velun::do_nothing_bridge);
    Level root(3, bowl.data(), false);
    context.raise_single_pits(root);
    // The pit goes from 1 to 1 + 4 * 0.99999 = 5 - 0.00004, still below its neighbours at 5.
    EXPECT_FLOAT_EQ(bowl[4], 5.0f - 0.00001f * 4.0f);
    EXPECT_LT(bowl[4], 5.0f);
}

// Few levels, so plateaus and level neighbours abound, with infinities and NaN scattered in.
std::vector<float> ties_and_specials(int32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> g(size_t(n) * size_t(n));
    for (float& v : g) {
        const uint32_t r = rng() % 64;
        v = r == 0 ? INFINITY : r == 1 ? -INFINITY : r == 2 ? NAN : float(r % 4);
    }
    return g;
}

// memcmp treats identical NaN bits as equal and tells -0 from +0, unlike ==.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(RaiseSinglePits, EqualsTheCellByCellSweepOnTiesInfinitiesAndNaN) {
    // 259 and 300 cross the passes' 256-cell stretches; both grids of a noisy level are raised.
    const int before = omp_get_max_threads();
    for (int32_t n : {5, 259, 300}) {
        for (int threads : {1, 8}) {
            const auto input = ties_and_specials(n, 40u + uint32_t(n));
            auto host = input;
            const auto base = ties_and_specials(n, 90u + uint32_t(n));
            auto sweep = [n](std::vector<float> g) {
                for (int32_t y = 1; y < n - 1; ++y)
                    for (int32_t x = 1; x < n - 1; ++x) {
                        float& c = g[size_t(x + y * n)];
                        // below_all needs c < v for every neighbour, so a NaN centre or a NaN
                        // neighbour prevents raising. std::min leaves lowest unchanged when v is
                        // NaN, because NaN < lowest is false.
                        bool below_all = true;
                        float lowest = INFINITY;
                        for (int j = -1; j <= 1; ++j)
                            for (int i = -1; i <= 1; ++i)
                                if (i || j) {
                                    const float v = g[size_t(x + i + (y + j) * n)];
                                    below_all = below_all && c < v;
                                    lowest = std::min(lowest, v);
                                }
                        if (below_all) c = (lowest - c) * 0.99999f + c;
                    }
                return g;
            };
            const auto expected = sweep(input), expected_base = sweep(base);
            omp_set_num_threads(threads);
            Hydrology context(velun::do_nothing_bridge);
            Level root(n, host.data(), true);
            // The second grid gets its own input and its own expected sweep, so both grids are
            // checked.
            std::copy(base.begin(), base.end(), root.base_heights->data);
            context.raise_single_pits(root);
            int raised = 0;
            for (size_t i = 0; i < host.size(); ++i) {
                ASSERT_TRUE(same_bits(host[i], expected[i])) << n << " cell " << i << ": " << host[i];
                ASSERT_TRUE(same_bits(root.base_heights->data[i], expected_base[i])) << n << " base cell " << i;
                // Counting changed cells makes sure the input actually contained pits to raise.
                raised += !same_bits(expected[i], input[i]);
            }
            EXPECT_GT(raised, 0) << n;
        }
    }
    omp_set_num_threads(before);
}

TEST(MinBlur, MatchesNaiveWeightedMeanCappedAtTheCell) {
    const float w[3][3] = {{0.07520325f, 0.12398374f, 0.07520325f},
                           {0.12398374f, 0.20325203f, 0.12398374f},
                           {0.07520325f, 0.12398374f, 0.07520325f}};
    // The 1 by 1 grid clamps every neighbour onto the cell itself; 37 by 9 mixes in specials.
    for (auto [cw, ch] : {std::pair{1, 1}, std::pair{7, 5}, std::pair{32, 32}, std::pair{37, 9}}) {
        auto in = random_grid(cw, ch, 3u, -1.0f, 1.0f);
        // Infinities and NaN must take the same side of the minimum as in the plain loop.
        if (cw == 37) {
            const auto specials = ties_and_specials(cw, 7u);
            // The first 333 values of a 37 by 37 special grid fill the 37 by 9 input.
            std::copy_n(specials.begin(), in.size(), in.begin());
        }
        std::vector<float> out(in.size());
        Map<float> a(Resolution{cw, ch}, in.data()), b(Resolution{cw, ch}, out.data());
        Hydrology::min_blur(a, b);
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                // Bits are compared, so this summation order (rows top to bottom, each row left to
                // right, starting from 0) is the one the native code must match.
                float m = 0.0f;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i)
                        m += w[j + 1][i + 1] * in[size_t(clamp_index(x + i, cw - 1) + clamp_index(y + j, ch - 1) * cw)];
                ASSERT_TRUE(same_bits(out[size_t(x + y * cw)], std::min(in[size_t(x + y * cw)], m))) << x << "," << y;
            }
    }
}

TEST(RandomDirections, LargerComponentIsUnitAndSeedDecidesThem) {
    Hydrology a(velun::do_nothing_bridge), b(velun::do_nothing_bridge);
    a.create_random_directions(7);
    b.create_random_directions(7);
    // The larger component of each direction must have magnitude 1, and the same seed must give
    // identical directions.
    for (size_t i = 0; i < a.directions.size(); ++i) {
        const float2 d = a.directions[i];
        EXPECT_FLOAT_EQ(std::max(std::fabs(d.x), std::fabs(d.y)), 1.0f) << i;
        EXPECT_EQ(d.x, b.directions[i].x);
        EXPECT_EQ(d.y, b.directions[i].y);
    }
    b.create_random_directions(8);
    int differ = 0;
    for (size_t i = 0; i < a.directions.size(); ++i)
        differ += a.directions[i].x != b.directions[i].x || a.directions[i].y != b.directions[i].y;
    // Seed 8 must change more than 16 of the directions compared with seed 7.
    EXPECT_GT(differ, 16);
}

TEST(Random15, ReferenceSequenceAndRange) {
    hydrology::random15 r;
    r.seed(1);
    // The portable reference generator's first draws for seed 1.
    EXPECT_EQ(r.next(), 16838);
    EXPECT_EQ(r.next(), 5758);
    EXPECT_EQ(r.next(), 10113);
    EXPECT_EQ(r.next(), 17515);
    r.seed(-123456);
    int lo = INT_MAX, hi = INT_MIN;
    // After 200000 draws from a negative seed, the values must cover exactly 0 to 32767.
    for (int i = 0; i < 200000; ++i) {
        const int v = r.next();
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 32767);
}

TEST(HydrologyContext, ConstructionReportsZeroAndStoresTheBridge) {
    testing_bridge::reset();
    // Storing the do-nothing bridge first lets the later log_info show that constructing the
    // context replaced it.
    velun::native_bridge.store(velun::do_nothing_bridge);
    {
        Hydrology context(testing_bridge::make_bridge<0>());
        EXPECT_EQ(context.rivers.source_count, 200);
        EXPECT_FLOAT_EQ(context.rivers.meander, 0.2f);
        EXPECT_EQ(context.rivers.use_water_surface, 1);
        EXPECT_EQ(context.correction.breach_profile, 0.0f);
        EXPECT_EQ(context.flood_pass, -1);
    }
    // Read after the context is destroyed, a single progress event of 0 also shows that
    // destruction reports no progress.
    auto p = testing_bridge::recorder(0).of("progress");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].value, 0.0);
    velun::native_bridge.load().log_info("stored");
    EXPECT_EQ(testing_bridge::recorder(0).of("info").size(), 1u);
}
