/*
 * Tests the hydrological correction entry point and the stages it runs, driven through a Hydrology
 * context. The helper correct wraps the C entry point with a fixed seed and edits the grid in
 * place. naive_breach recomputes the breach carve one pit at a time from an already flooded level,
 * as an exact reference. The tests cover rejected input, progress reporting, results on hand-built
 * and pitted grids, and identical bytes across thread counts and concurrent host threads.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include <velun/hydrology.h>

#include "hydrology/hydrology.h"
#include "hydrology_test_support.h"
#include "interop/native_bridge.h"
#include "support/recording_bridge.h"

namespace tb = testing_bridge;
using hydrology::Hydrology;
using hydrology::Level;

namespace {

// Packs the size, a fixed seed of 12345 and the breach profile into the parameters and corrects
// the grid in place. It returns the entry point's status code, which the tests expect to be 0 on
// success.
int32_t correct(std::vector<float>& grid, int32_t n, float profile, InteropBridge bridge = velun::do_nothing_bridge) {
    HydrologyCorrectionParameters p{n, 12345, profile};
    return HydrologicalCorrection(&p, grid.data(), bridge);
}

// Breaching written from its definition: sequential, one pit after another, plain minimum.
std::vector<float> naive_breach(const Level& level, float profile) {
    const int32_t n = level.size();
    auto h = [&](int2 q) { return *level.heights->at(q); };
    // Marks the cells where a breach chain ends.
    auto border = [&](int2 q) { return q.x == 0 || q.y == 0 || q.x == n - 1 || q.y == n - 1; };
    // The carve starts at zero and only ever falls through lower's minimum. When chains from
    // several pits overlap a cell, the deepest cut wins and the visiting order does not matter.
    std::vector<float> carve(size_t(n) * size_t(n), 0.0f);
    auto lower = [&](int2 q, float v) {
        float& c = carve[size_t(q.x + q.y * n)];
        c = std::min(c, v);
    };
    // Only interior cells can be pits, so all eight neighbours read below are in range.
    for (int32_t y = 1; y < n - 1; ++y)
        for (int32_t x = 1; x < n - 1; ++x) {
            const float c0 = *level.heights->at(x, y);
            float lowest = INFINITY;
            int equal = 0;
            for (int j = -1; j <= 1; ++j)
                for (int i = -1; i <= 1; ++i)
                    if (i || j) {
                        const float v = *level.heights->at(x + i, y + j);
                        lowest = std::min(lowest, v);
                        equal += v == c0;
                    }
            // A pit lies strictly below all eight neighbours, or level with the lowest of them
            // while fewer than eight are equal. A cell in the middle of a flat 3 x 3 patch is
            // skipped. Example: centre 2 with neighbours 2, 3, 3, 3, 3, 3, 3, 3 gives lowest 2 and
            // equal 1, so it is a pit.
            if (!(c0 < lowest || (c0 == lowest && equal < 8))) continue;
            if (profile <= 0.0f) {
                // A negative profile makes the target fall by 0.005 / n per cell along the chain;
                // for n = 12 that is about 0.000417 per cell. Zero or positive-zero gives a level
                // cut at the pit's own height.
                const float v = profile < 0.0f ? -0.005f / float(n) : 0.0f;
                float c = c0;
                int2 q(x, y);
                // Walks the parent chain from the pit. The walk stops at the first cell already
                // below the target, or at the border after cutting it. Every cell on the way is
                // lowered to the target, so lower only receives values of zero or below.
                while (true) {
                    q = *level.parent->at(q);
                    if (c > h(q)) break;
                    lower(q, c - h(q));
                    if (border(q)) break;
                    c += v;
                }
            } else {
                // A positive profile first finds the end of the cut. The walk goes on while each
                // lower cell gives a steeper slope from the pit than the steepest so far. It stops
                // at the first lower cell that gives a shallower slope, or at the border, where
                // the end height is capped at the pit's height.
                int2 q(x, y);
                float f = 0.0f, smallest = 0.0f;
                int k = 0;
                while (true) {
                    ++k;
                    q = *level.parent->at(q);
                    f = h(q);
                    if (border(q)) {
                        f = std::min(c0, f);
                        break;
                    }
                    if (f < c0) {
                        const float s = (f - c0) / float(k - 1);
                        if (s > smallest) break;
                        smallest = s;
                    }
                }
                q = int2(x, y);
                // Cuts the k chain cells to a straight ramp from c0 towards f, scaled by the
                // profile, and never raises a cell. Example: profile 1, c0 = 0.2, f = 0.1, k = 4
                // gives targets 0.175, 0.15, 0.125 and 0.1.
                for (int i = 1; i <= k; ++i) {
                    q = *level.parent->at(q);
                    lower(q, std::min(h(q), c0 + float(i) * (f - c0) / float(k) * profile) - h(q));
                }
            }
        }
    return carve;
}

// A plateau at 1 with a 3 x 3 bowl (centre 0.2, ring 0.5) at (5, 6) of a 12 x 12 grid.
std::vector<float> bowl_on_plateau() {
    const int32_t n = 12;
    std::vector<float> g(size_t(n * n), 1.0f);
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) g[size_t(5 + i + (6 + j) * n)] = 0.5f;
    g[size_t(5 + 6 * n)] = 0.2f;
    return g;
}

}  // namespace

// Null parameters, a null grid, and a size of zero or below must all return 3. None may produce a
// single bridge callback or change the grid.
TEST(HydrologicalCorrection, BadInputReturnsThreeWithoutCallingTheHost) {
    tb::reset();
    std::vector<float> grid(16, 1.0f);
    HydrologyCorrectionParameters ok{4, 0, 0.0f}, zero{0, 0, 0.0f}, negative{-4, 0, 0.0f};
    const InteropBridge b = tb::make_bridge<0>();
    EXPECT_EQ(HydrologicalCorrection(nullptr, grid.data(), b), 3);
    EXPECT_EQ(HydrologicalCorrection(&ok, nullptr, b), 3);
    EXPECT_EQ(HydrologicalCorrection(&zero, grid.data(), b), 3);
    EXPECT_EQ(HydrologicalCorrection(&negative, grid.data(), b), 3);
    EXPECT_TRUE(tb::recorder(0).calls.empty());
    EXPECT_EQ(grid, std::vector<float>(16, 1.0f));
}

// Checks the progress reports: the first is 0, the rest never fall and never pass 100, and there
// are at least 40 of them. No allocation, release or cancellation callbacks may occur.
TEST(HydrologicalCorrection, ReportsZeroThenEveryTwoPercentAndNoMemory) {
    tb::reset();
    auto grid = hydrology_test::pitted_terrain(64, 3u);
    ASSERT_EQ(correct(grid, 64, 0.0f, tb::make_bridge<0>()), 0);
    auto p = tb::recorder(0).of("progress");
    ASSERT_GE(p.size(), 40u);
    EXPECT_EQ(p.front().value, 0.0);
    for (size_t i = 1; i < p.size(); ++i) {
        // Border cells queued twice pop twice, so the pops pass the announced cells a little.
        EXPECT_GE(p[i].value, p[i - 1].value);
        EXPECT_LE(p[i].value, 100.0);
    }
    EXPECT_TRUE(tb::recorder(0).of("allocated").empty());
    EXPECT_TRUE(tb::recorder(0).of("released").empty());
    EXPECT_TRUE(tb::recorder(0).of("is_cancelled").empty());
}

// A plane rising from -1 with x and y already drains to the border, so clamping to zero is the
// only change. Example: for n = 8, cell (0, 0) goes from -1 to 0, while (7, 7) keeps 0.7 + 0.35 -
// 1 = 0.05.
TEST(HydrologicalCorrection, GridThatAlreadyDrainsOnlyLosesItsNegatives) {
    for (int32_t n : {8, 64}) {  // root only, then four levels
        std::vector<float> grid(size_t(n) * size_t(n));
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) grid[size_t(x + y * n)] = 0.1f * float(x) + 0.05f * float(y) - 1.0f;
        const auto input = grid;
        ASSERT_EQ(correct(grid, n, 0.0f), 0);
        for (size_t i = 0; i < grid.size(); ++i) {
            const float expected = std::max(0.0f, input[i]);
            if (n == 8)
                ASSERT_EQ(grid[i], expected) << i;
            else
                ASSERT_NEAR(grid[i], expected, 2e-6f) << i;  // the pyramid's residuals round
        }
    }
}

// Floods the bowl grid and breaches it, then walks the bowl centre's parent chain to the border.
// Each chain cell's height plus carve must equal a target that starts at the bowl floor (0.2) and
// falls by step per cell. The count of lowered cells must equal the chain length.
TEST(BreachPits, SingleBowlIsCutLevelWithItsLowestCellOrFallingTowardsTheBorder) {
    for (float profile : {0.0f, -1.0f}) {
        auto grid = bowl_on_plateau();
        const int32_t n = 12;
        Hydrology context(velun::do_nothing_bridge);
        context.correction.breach_profile = profile;
        Level& root = context.build_root(n, grid.data());
        Hydrology::seed_border(root);
        context.flood(root, false);
        context.breach_pits(root);

        // The same per-cell fall as naive_breach uses for a negative profile.
        const float step = profile < 0.0f ? -0.005f / float(n) : 0.0f;
        float c = 0.2f;
        int2 q(5, 6);
        int cut = 0;
        while (true) {
            q = *root.parent->at(q);
            ++cut;
            EXPECT_FLOAT_EQ(*root.heights->at(q) + *root.carve->at(q), c) << "cell " << cut << " profile " << profile;
            if (q.x == 0 || q.y == 0 || q.x == n - 1 || q.y == n - 1) break;
            c += step;
        }
        EXPECT_GE(cut, 5);  // (5, 6) is five cells from the nearest edge
        int lowered = 0;
        for (int64_t i = 0; i < root.carve->cells(); ++i) lowered += root.carve->data[i] < 0.0f;
        EXPECT_EQ(lowered, cut) << "only the chain is cut";
    }
}

// Requires bit-identical carves from breach_pits and naive_breach on the same flooded level, for
// every listed profile. The 48-cell random grid has its single pits raised first; the 270-cell
// grid holds integer heights from 0 to 4.
TEST(BreachPits, MatchesSequentialTwinForEveryProfileOnPittedTerrainAndPlateaus) {
    // Integer heights make level neighbours common, so pits level with their lowest neighbour
    // are many; 270 columns cross the pass's 256-cell stretches.
    std::mt19937 rng(31u);
    std::vector<float> plateaus(size_t(270) * 270);
    for (float& v : plateaus) v = float(rng() % 5);
    struct Case {
        int32_t n;
        std::vector<float> grid;
        bool raise_first;
        std::vector<float> profiles;
    };
    const Case cases[] = {{48, hydrology_test::random_grid(48, 48, 9u), true, {0.0f, -0.5f, 0.5f, 1.0f, 3.0f}},
                          {270, plateaus, false, {0.0f, -0.5f, 0.7f}}};
    for (const Case& c : cases) {
        for (float profile : c.profiles) {
            auto grid = c.grid;
            Hydrology context(velun::do_nothing_bridge);
            context.correction.breach_profile = profile;
            Level& root = context.build_root(c.n, grid.data());
            if (c.raise_first) context.raise_single_pits(root);
            Hydrology::seed_border(root);
            context.flood(root, false);
            context.breach_pits(root);
            const auto expected = naive_breach(root, profile);
            int lowered = 0;
            for (int64_t i = 0; i < root.carve->cells(); ++i) {
                ASSERT_EQ(root.carve->data[i], expected[size_t(i)]) << c.n << " cell " << i << " profile " << profile;
                lowered += expected[size_t(i)] < 0.0f;
            }
            // More lowered cells than the grid's side length, so the exact comparison covers real
            // cuts.
            EXPECT_GT(lowered, c.n) << c.n << " profile " << profile;
        }
    }
}

TEST(HydrologicalCorrection, BowlSpillsAtItsOwnLevelThroughTheExport) {
    // Before: the bowl holds water up to the plateau (1.0). After: it spills through a channel
    // near its own floor. The smoothing of the carve lowers the bowl's cells beside the
    // channel mouth a little below the channel, so a shallow hollow stays (about 0.08 deep
    // here, against 0.8 before).
    for (float profile : {0.0f, -1.0f, 1.0f}) {
        auto grid = bowl_on_plateau();
        const auto before = hydrology_test::measure_depressions(grid, 12);
        // Before correction the bowl centre can only spill over the plateau at 1.0.
        ASSERT_NEAR(hydrology_test::spill_levels(grid, 12)[5 + 6 * 12], 1.0f, 1e-6f);
        ASSERT_EQ(correct(grid, 12, profile), 0);
        const auto after = hydrology_test::measure_depressions(grid, 12);
        // After correction the centre must spill below the ring height of 0.5. Depression volume
        // must fall below 5 percent and depth below 15 percent of their starting values.
        EXPECT_LT(hydrology_test::spill_levels(grid, 12)[5 + 6 * 12], 0.5f) << profile;
        EXPECT_LT(after.volume, 0.05 * before.volume) << profile;
        EXPECT_LT(after.deepest, 0.15f * before.deepest) << profile;
    }
}

// On 128-cell pitted terrain, at least 99 percent of the depression volume and 95 percent of the
// deepest depth must go, for each profile. Depressions are counted above a 1e-4 tolerance, and the
// before and after figures are printed.
TEST(HydrologicalCorrection, BreachesNearlyAllClosedDepressionsOfPittedTerrain) {
    const int32_t n = 128;
    for (float profile : {0.0f, -1.0f, 1.0f}) {
        auto grid = hydrology_test::pitted_terrain(n, 17u);
        const auto before = hydrology_test::measure_depressions(grid, n, 1e-4f);
        ASSERT_EQ(correct(grid, n, profile), 0);
        const auto after = hydrology_test::measure_depressions(grid, n, 1e-4f);
        RecordProperty("profile", std::to_string(profile));
        std::printf("profile %+.1f: depression volume %.4f -> %.6f, deepest %.4f -> %.6f, cells %lld -> %lld\n",
                    double(profile), before.volume, after.volume, double(before.deepest), double(after.deepest),
                    (long long)before.cells, (long long)after.cells);
        ASSERT_GT(before.volume, 1.0);
        EXPECT_LT(after.volume, 0.01 * before.volume) << profile;
        EXPECT_LT(after.deepest, 0.05f * before.deepest) << profile;
        // Every corrected height must be finite and non-negative.
        for (float v : grid) ASSERT_TRUE(std::isfinite(v) && v >= 0.0f);
    }
}

// Corrects the same terrain with one and with eight OpenMP threads and requires identical results.
// The caller's thread count is restored before the comparison.
TEST(HydrologicalCorrection, SameBytesOnOneAndEightThreads) {
    // Large enough that the finer levels' passes run on the thread team.
    const int32_t n = 160;
    for (float profile : {0.0f, -1.0f, 2.0f}) {
        auto a = hydrology_test::pitted_terrain(n, 23u);
        auto b = a;
        const int before = omp_get_max_threads();
        omp_set_num_threads(1);
        ASSERT_EQ(correct(a, n, profile), 0);
        omp_set_num_threads(8);
        ASSERT_EQ(correct(b, n, profile), 0);
        omp_set_num_threads(before);
        EXPECT_EQ(a, b) << profile;
    }
}

// Grids of 1 to 5 cells per side, with values from -1 to 1, must succeed and come back with no
// negative heights.
TEST(HydrologicalCorrection, TinyGridsRunOnTheRootAlone) {
    for (int32_t n : {1, 2, 3, 4, 5}) {
        auto grid = hydrology_test::random_grid(n, n, 31u, -1.0f, 1.0f);
        ASSERT_EQ(correct(grid, n, 0.0f), 0) << n;
        for (float v : grid) EXPECT_GE(v, 0.0f) << n;
    }
}

// Three host threads each run two corrections with two OpenMP threads apiece. Every result must
// match a single call made from this thread. Each thread writes only its own grid and result slot,
// and a slot is written only on failure.
TEST(HydrologicalCorrection, HostThreadsCallingAtOnceGetTheBytesOfOneCall) {
    // Large enough that every flood first releases its calling thread's idle team while the
    // other calls' teams keep working.
    const int32_t n = 256;
    const auto input = hydrology_test::pitted_terrain(n, 41u);
    auto expected = input;
    ASSERT_EQ(correct(expected, n, 0.0f), 0);
    std::vector<std::vector<float>> grids(3, input);
    std::vector<int32_t> results(grids.size(), 0);
    std::vector<std::thread> hosts;
    for (size_t i = 0; i < grids.size(); ++i)
        hosts.emplace_back([&, i] {
            omp_set_num_threads(2);
            // The second call's passes start after the first call released the team.
            for (int call = 0; call < 2; ++call) {
                grids[i] = input;
                const int32_t r = correct(grids[i], n, 0.0f);
                if (r != 0) results[i] = r;
            }
        });
    for (auto& h : hosts) h.join();
    for (size_t i = 0; i < grids.size(); ++i) {
        EXPECT_EQ(results[i], 0) << i;
        EXPECT_EQ(grids[i], expected) << i;
    }
}
