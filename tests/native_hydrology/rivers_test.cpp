/*
 * Tests the native river generator, both through the exported Rivers and HydrologicalCorrection
 * calls and through the Hydrology context's own stages: source drawing, flooding, tracing,
 * meandering and the smoothing passes. RiversRun wraps one Rivers call on pitted terrain, and its
 * six output grids start at -7 so any cell the call leaves unwritten fails a later check. Tests
 * that read recorder(0) call tb::reset first and then build their bridge from it, so they check
 * argument checks, memory reports, progress order and error codes as the host sees them. Several
 * tests change the OpenMP thread count to show that results are bit-identical on 1 and 8 threads,
 * and then restore it. The smoothing passes are compared exactly against naive per-cell
 * definitions, so any change to their order of operations shows up as a bit difference.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <velun/hydrology.h>

#include "hydrology/hydrology.h"
#include "hydrology_test_support.h"
#include "interop/native_bridge.h"
#include "naive_rivers.h"
#include "support/recording_bridge.h"

namespace tb = testing_bridge;
using hydrology::Hydrology;
using hydrology::Level;
using hydrology_test::clamp_index;

namespace {

// The value the direction channels hold at every cell without a river; the tests compare it
// exactly, never with a tolerance.
constexpr float off_river = 0.5019608f;

// Square record with fixed settings: height equals size, so every grid is n * n floats, and the
// seed defaults to 42.
HydrologyRiversParameters rivers_record(int32_t n, int32_t seed = 42) {
    HydrologyRiversParameters p{};
    p.size = n;
    p.height = n;
    p.seed = seed;
    p.meander = 0.2f;
    p.depth = 0.2f;
    p.source_count = 30;
    p.river_density = 0.5f;
    p.variation = 0.3f;
    p.use_water_surface = 1;
    p.extra_levels = 1;
    return p;
}

// State for one Rivers call: heights is passed as the terrain and comes back changed, while input
// keeps the untouched copy for comparisons.
struct RiversRun {
    int32_t n;
    std::vector<float> heights;
    std::vector<float> input;
    std::vector<float> out[6];  // mask, depth, water surface, direction r, g, b
    int32_t result = -1;

    // -7 lies outside every range the tests accept for the outputs, so an unwritten cell cannot
    // pass as a real result.
    RiversRun(int32_t size, uint32_t terrain_seed = 5u) : n(size) {
        heights = hydrology_test::pitted_terrain(n, terrain_seed);
        input = heights;
        for (auto& o : out) o.assign(size_t(n) * size_t(n), -7.0f);
    }
    // Returns *this so that a test can write r.run(p).result; with no bridge given, the host
    // callbacks do nothing.
    RiversRun& run(const HydrologyRiversParameters& p, const float* weights = nullptr,
                   InteropBridge bridge = velun::do_nothing_bridge) {
        result = Rivers(&p, heights.data(), weights, out[0].data(), out[1].data(), out[2].data(), out[3].data(),
                        out[4].data(), out[5].data(), bridge);
        return *this;
    }
    // Counts cells whose mask is exactly 1.0; the range test shows the mask holds only 0 or 1.
    int64_t river_cells() const { return std::count(out[0].begin(), out[0].end(), 1.0f); }
    // Uses float equality, not memcmp, so +0 and -0 count as equal and any NaN makes two runs
    // differ.
    bool same_bytes(const RiversRun& o) const {
        if (heights != o.heights) return false;
        for (int i = 0; i < 6; ++i)
            if (out[i] != o.out[i]) return false;
        return true;
    }
};

}  // namespace

// Each invalid argument must make the call return 3 before any host callback runs and before any
// grid is written.
TEST(Rivers, BadInputReturnsThreeWithoutCallingTheHost) {
    tb::reset();
    const int32_t n = 16;
    std::vector<float> g[7];
    for (auto& v : g) v.assign(size_t(n * n), 0.5f);
    const InteropBridge b = tb::make_bridge<0>();
    // null_grid picks which of the seven grids is passed as null, and -1 means none; the weights
    // stay null throughout because they are optional.
    auto call = [&](const HydrologyRiversParameters* p, int null_grid) {
        float* ptr[7];
        for (int i = 0; i < 7; ++i) ptr[i] = i == null_grid ? nullptr : g[i].data();
        return Rivers(p, ptr[0], nullptr, ptr[1], ptr[2], ptr[3], ptr[4], ptr[5], ptr[6], b);
    };
    const auto ok = rivers_record(n);
    EXPECT_EQ(call(nullptr, -1), 3);
    // Grid 0 is the terrain and grids 1 to 6 are the outputs, so every required pointer is tried
    // as null in turn.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(call(&ok, i), 3) << "grid " << i;
    auto zero = ok;
    zero.size = 0;
    EXPECT_EQ(call(&zero, -1), 3);
    auto short_grid = ok;
    short_grid.height = n - 1;  // the tool would read and write n rows
    EXPECT_EQ(call(&short_grid, -1), 3);
    auto huge = ok;  // size x height x 13 bytes is beyond 64 bits
    huge.size = INT32_MAX;
    huge.height = INT32_MAX;
    EXPECT_EQ(call(&huge, -1), 3);
    // An empty call record shows that validation comes before the memory report and the first
    // progress call.
    EXPECT_TRUE(tb::recorder(0).calls.empty());
    for (auto& v : g) EXPECT_EQ(v, std::vector<float>(size_t(n * n), 0.5f));
}

// With height above size, only the leading n * n square is processed, and rows 32 to 39 must keep
// 0.25 in all seven grids.
TEST(Rivers, TallerGridKeepsItsRowsBelowTheSquare) {
    tb::reset();
    const int32_t n = 32, rows = 40;
    auto p = rivers_record(n);
    p.height = rows;
    std::vector<float> g[7];
    for (auto& v : g) v.assign(size_t(n * rows), 0.25f);
    auto terrain = hydrology_test::pitted_terrain(n, 3u);
    // Only the first n * n cells get terrain, and the extra rows keep the sentinel 0.25.
    std::copy(terrain.begin(), terrain.end(), g[0].begin());
    ASSERT_EQ(Rivers(&p, g[0].data(), nullptr, g[1].data(), g[2].data(), g[3].data(), g[4].data(), g[5].data(),
                     g[6].data(), tb::make_bridge<0>()),
              0);
    for (int k = 0; k < 7; ++k)
        for (size_t i = size_t(n * n); i < g[k].size(); ++i) ASSERT_EQ(g[k][i], 0.25f) << k << " " << i;
    // This is the same figure the 64 by 64 run reports, so the 32 by 40 grid is not what sets the
    // allocation here.
    EXPECT_EQ(tb::recorder(0).of("allocated")[0].value, 67108864.0);
}

TEST(Rivers, NegativeDensityStillReportsPercentagesInRange) {
    // The root still traces each source once; only the announced trace work is zero.
    tb::reset();
    RiversRun r(32);
    auto p = rivers_record(32);
    // A negative density must not drive any progress value below 0 or above 100.
    p.river_density = -1.0f;
    ASSERT_EQ(r.run(p, nullptr, tb::make_bridge<0>()).result, 0);
    auto progress = tb::recorder(0).of("progress");
    EXPECT_EQ(progress.back().value, 100.0);
    for (const auto& c : progress) {
        EXPECT_GE(c.value, 0.0);
        EXPECT_LE(c.value, 100.0);
    }
}

// Memory is reported once at the start and released once at the end with the same figure, and
// progress climbs from 0 to 100 without going back.
TEST(Rivers, ReportsMemoryOnceAndProgressFromZeroToHundred) {
    tb::reset();
    RiversRun r(64);
    r.run(rivers_record(64), nullptr, tb::make_bridge<0>());
    ASSERT_EQ(r.result, 0);
    auto& rec = tb::recorder(0);
    auto allocated = rec.of("allocated"), released = rec.of("released");
    ASSERT_EQ(allocated.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(allocated[0].value, 67108864.0);
    EXPECT_EQ(released[0].value, 67108864.0);
    auto p = rec.of("progress");
    // At least ten reports show that progress comes through in steps, not just as a start and an
    // end.
    ASSERT_GE(p.size(), 10u);
    EXPECT_EQ(p.front().value, 0.0);
    EXPECT_EQ(p.back().value, 100.0);
    for (size_t i = 1; i < p.size(); ++i) {
        EXPECT_GE(p[i].value, p[i - 1].value) << i;
        EXPECT_LE(p[i].value, 100.0) << i;
    }
    // The run never polls for cancellation, which the next test relies on.
    EXPECT_TRUE(rec.of("is_cancelled").empty());
    const auto slots = rec.slots();
    EXPECT_EQ(slots.front(), "allocated");
    EXPECT_EQ(slots.back(), "released");
}

TEST(Rivers, HostThatWantsToCancelStillGetsAFinishedRun) {
    tb::reset();
    // The recorder would answer yes to a cancel query, but because no query is made, the run still
    // finishes with 0 and reaches 100.
    tb::recorder(0).cancel = true;
    RiversRun r(32);
    EXPECT_EQ(r.run(rivers_record(32), nullptr, tb::make_bridge<0>()).result, 0);
    EXPECT_EQ(tb::recorder(0).of("progress").back().value, 100.0);
}

// Without a weight grid, exactly source_count sources are drawn; a zero or negative count gives
// none, weight 0 rejects every draw, weight 1 keeps every draw, and weight 0.5 over 2000 draws
// must land between 850 and 1150 sources.
TEST(RiverSources, CountsAndAcceptanceByWeight) {
    const int32_t n = 32;
    struct Case {
        int32_t source_count;
        float weight;  // < 0: no weight grid
        int32_t min_sources, max_sources;
    } cases[] = {
        {200, -1.0f, 200, 200}, {0, -1.0f, 0, 0},     {-5, -1.0f, 0, 0},
        {500, 0.0f, 0, 0},      {500, 1.0f, 500, 500}, {2000, 0.5f, 850, 1150},
    };
    for (const auto& c : cases) {
        Hydrology context(velun::do_nothing_bridge);
        context.rivers.source_count = c.source_count;
        // Seeding the context's generator with 9 fixes the draws, so the counts and the replay
        // below are repeatable.
        context.random.seed(9);
        std::vector<float> weights(size_t(n * n), c.weight);
        context.draw_sources(n, c.weight < 0.0f ? nullptr : weights.data());
        EXPECT_GE(int32_t(context.sources.size()), c.min_sources) << c.source_count << " " << c.weight;
        EXPECT_LE(int32_t(context.sources.size()), c.max_sources) << c.source_count << " " << c.weight;
        for (const float2 s : context.sources) {
            EXPECT_GE(s.x, 0.0f);
            EXPECT_LT(s.x, 1.0f);
            EXPECT_GE(s.y, 0.0f);
            EXPECT_LT(s.y, 1.0f);
        }
    }
    // Without weights each source is the first two of three draws.
    Hydrology context(velun::do_nothing_bridge);
    context.rivers.source_count = 2;
    context.random.seed(9);
    context.draw_sources(n, nullptr);
    // Replays the same generator by hand; dividing a draw by 32768 gives the [0, 1) coordinates
    // that the range checks above expect.
    hydrology::random15 r;
    r.seed(9);
    const float x0 = float(r.next()) / 32768.0f, y0 = float(r.next()) / 32768.0f;
    // The third draw of source 0 is skipped, so the x of source 1 is the fourth draw.
    r.next();
    const float x1 = float(r.next()) / 32768.0f;
    EXPECT_EQ(context.sources[0].x, x0);
    EXPECT_EQ(context.sources[0].y, y0);
    EXPECT_EQ(context.sources[1].x, x1);
}

TEST(Rivers, NoSourcesMeansNoRiver) {
    // Zero weights everywhere, or no sources asked for: nothing is traced, and the run
    // still finishes (no division by the source count).
    const int32_t n = 64;
    std::vector<float> zero_weights(size_t(n * n), 0.0f);
    for (int variant = 0; variant < 2; ++variant) {
        tb::reset();
        RiversRun r(n);
        auto p = rivers_record(n);
        if (variant == 1) p.source_count = 0;
        // Variant 0 passes all-zero weights with the normal source count; variant 1 asks for no
        // sources and passes no weights.
        r.run(p, variant == 0 ? zero_weights.data() : nullptr, tb::make_bridge<0>());
        ASSERT_EQ(r.result, 0) << variant;
        EXPECT_EQ(r.river_cells(), 0) << variant;
        for (size_t i = 0; i < r.heights.size(); ++i) {
            ASSERT_EQ(r.out[1][i], 0.0f);
            // The r and g direction channels stay at off_river everywhere when no river exists.
            ASSERT_EQ(r.out[3][i], off_river);
            ASSERT_EQ(r.out[4][i], off_river);
            ASSERT_TRUE(std::isfinite(r.heights[i]));
            // With no river, the only change to the terrain is that values below zero come back
            // raised to zero, within 1e-4.
            ASSERT_NEAR(r.heights[i], std::max(0.0f, r.input[i]), 1e-4f) << i;
        }
        EXPECT_EQ(tb::recorder(0).of("progress").back().value, 100.0);
    }
}

TEST(Rivers, OutputsAreFiniteAndInTheirRanges) {
    // Both no variation and strong variation must produce more than 64 river cells and keep every
    // output inside its range.
    for (float variation : {0.0f, 0.6f}) {
        RiversRun r(64);
        auto p = rivers_record(64);
        p.variation = variation;
        ASSERT_EQ(r.run(p).result, 0);
        EXPECT_GT(r.river_cells(), 64) << variation;
        for (size_t i = 0; i < r.heights.size(); ++i) {
            ASSERT_TRUE(std::isfinite(r.heights[i]));
            ASSERT_GE(r.heights[i], 0.0f);
            for (int k = 0; k < 6; ++k) ASSERT_TRUE(std::isfinite(r.out[k][i])) << k;
            const bool river = r.out[0][i] == 1.0f;
            // The mask holds only 0 and 1, and anything else fails this check.
            ASSERT_TRUE(river || r.out[0][i] == 0.0f);
            // A bed has a depth exactly where a river flows, never deeper than depth * 0.005.
            ASSERT_EQ(r.out[1][i] > 0.0f, river) << i;
            ASSERT_LE(r.out[1][i], p.depth * 0.005f);
            ASSERT_GE(r.out[3][i], 0.0f);
            ASSERT_LE(r.out[3][i], 1.0f);
            ASSERT_GE(r.out[4][i], 0.0f);
            ASSERT_LE(r.out[4][i], 1.0f);
            // The b direction channel stays off_river everywhere, including on river cells.
            ASSERT_EQ(r.out[5][i], off_river);
        }
    }
}

// Turning the water surface off changes heights only on river cells and leaves all six output
// grids identical.
TEST(Rivers, WaterSurfaceFlagChangesOnlyRiverCells) {
    RiversRun with(64), without(64);
    auto p = rivers_record(64);
    ASSERT_EQ(with.run(p).result, 0);
    p.use_water_surface = 0;
    ASSERT_EQ(without.run(p).result, 0);
    int changed = 0;
    for (size_t i = 0; i < with.heights.size(); ++i) {
        if (with.out[0][i] == 0.0f) {
            // Non-river cells must match exactly, so the surface flag cannot leak into the banks.
            ASSERT_EQ(with.heights[i], without.heights[i]) << i;
        } else {
            changed += with.heights[i] != without.heights[i];
        }
    }
    EXPECT_GT(changed, 0);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(with.out[k], without.out[k]) << k;
}

// All three runs use the same terrain seed 5, so only the river seed differs: seed 7 twice must
// match byte for byte, and seed 8 must change both the mask and the heights.
TEST(Rivers, SeedDecidesTheOutput) {
    RiversRun a(64), b(64), c(64);
    ASSERT_EQ(a.run(rivers_record(64, 7)).result, 0);
    ASSERT_EQ(b.run(rivers_record(64, 7)).result, 0);
    ASSERT_EQ(c.run(rivers_record(64, 8)).result, 0);
    EXPECT_TRUE(a.same_bytes(b));
    EXPECT_NE(a.out[0], c.out[0]);
    EXPECT_NE(a.heights, c.heights);
}

TEST(Rivers, SameBytesOnOneAndEightThreads) {
    // Large enough that the root's passes run on the thread team; the odd size leaves the
    // team's rows uneven.
    for (const int32_t n : {160, 161}) {
        RiversRun a(n), b(n);
        auto p = rivers_record(n);
        const int before = omp_get_max_threads();
        // The same record is run on one thread and then on eight; the team size is restored before
        // any assertion can end the loop early.
        omp_set_num_threads(1);
        ASSERT_EQ(a.run(p).result, 0);
        omp_set_num_threads(8);
        ASSERT_EQ(b.run(p).result, 0);
        omp_set_num_threads(before);
        EXPECT_GT(a.river_cells(), 0) << n;
        EXPECT_TRUE(a.same_bytes(b)) << n;
    }
}

// After the flood, a trace follows the parent links from the source to the border, and the carved
// level, height plus carve, never rises along the way.
TEST(TraceRiver, FollowsTheFloodToTheBorderLoweringNeverRising) {
    const int32_t n = 40;
    auto terrain = hydrology_test::pitted_terrain(n, 12u);
    Hydrology context(velun::do_nothing_bridge);
    // With variation 0, carving depends only on the flood path and not on random variation.
    context.noise_enabled = true;
    context.rivers.variation = 0.0f;
    Level& root = context.build_root(n, terrain.data());
    // The root's base heights get the same terrain, so base and working heights agree before the
    // coarse copy is made.
    std::copy(terrain.begin(), terrain.end(), root.base_heights->data);
    Level coarse(root);  // a level below the root, as the coarse traces see it
    // The border must be seeded before the flood; the flood then fills parent links that point
    // toward the border.
    Hydrology::seed_border(coarse);
    context.flood(coarse, true);
    const int32_t m = coarse.size();

    // (0, 5) lies on the left border, so the trace ends at once and no flow cell is marked.
    context.trace_river(coarse, 0, 5);  // a border source takes no step
    for (int64_t i = 0; i < coarse.river_flow->cells(); ++i) ASSERT_EQ(coarse.river_flow->data[i], 0.0f);

    context.trace_river(coarse, m / 2, m / 2);
    int2 q(m / 2, m / 2);
    float d = *coarse.heights->at(q);
    int steps = 0;
    // The walk stops as soon as q reaches any border row or column, which is where the parent
    // chain ends.
    while (q.x != 0 && q.y != 0 && q.x < m - 1 && q.y < m - 1) {
        q = *coarse.parent->at(q);
        ++steps;
        EXPECT_EQ(*coarse.river_flow->at(q), 1.0f);
        const float level = *coarse.heights->at(q) + *coarse.carve->at(q);
        EXPECT_LE(level, d + 1e-6f) << "step " << steps;
        EXPECT_LE(*coarse.carve->at(q), 0.0f);
        d = level;
    }
    EXPECT_GT(steps, 0);
    float total = 0.0f;
    for (int64_t i = 0; i < coarse.river_flow->cells(); ++i) total += coarse.river_flow->data[i];
    // Every stepped-into cell holds 1, and a total equal to the step count means the source cell
    // itself stays unmarked and no cell is counted twice.
    EXPECT_EQ(total, float(steps));
}

using naive_rivers::weight3;

// Repeated vector smoothing through one spare buffer gives what fresh grids give: each pass
// reads the previous result, never the grid it is writing.
TEST(RiverPasses, VectorSmoothingThroughASpareMatchesFreshGrids) {
    for (const Resolution r : {Resolution{23, 17}, Resolution{131, 129}}) {
        const auto xs = hydrology_test::random_grid(r.width, r.height, 5u, -1.0f, 1.0f);
        const auto ys = hydrology_test::random_grid(r.width, r.height, 6u, -1.0f, 1.0f);
        auto mask = hydrology_test::random_grid(r.width, r.height, 7u, -1.0f, 1.0f);
        Map<float> mask_map(r, mask.data());
        // fresh gets a newly allocated result on every pass, while reused hands its previous
        // buffer back through spare; after three passes both must hold the same bits.
        auto fresh = std::make_unique<Map<float2>>(r), reused = std::make_unique<Map<float2>>(r);
        for (int64_t i = 0; i < fresh->cells(); ++i) fresh->data[i] = reused->data[i] = float2(xs[size_t(i)], ys[size_t(i)]);
        std::unique_ptr<Map<float2>> spare;
        for (int pass = 0; pass < 3; ++pass) {
            Hydrology::smooth_masked(fresh, mask_map, true, false, 0.25f, 1.0f);
            Hydrology::smooth_masked(reused, mask_map, true, false, 0.25f, 1.0f, &spare);
            // After a pass the spare exists and is never the grid that now holds the result, so
            // the next pass cannot write into the grid it is reading.
            ASSERT_TRUE(spare);
            ASSERT_NE(spare.get(), reused.get());
        }
        // memcmp compares raw bits, so a sign-of-zero or NaN-payload difference fails here, which
        // float equality would miss.
        for (int64_t i = 0; i < fresh->cells(); ++i)
            ASSERT_EQ(std::memcmp(&fresh->data[i], &reused->data[i], sizeof(float2)), 0) << r.width << " cell " << i;
    }
}

// The scalar smoothing and the water surface through one spare, as the finishing passes run
// them, on odd sizes and on 1 and 8 threads: the same bits as fresh grids on one thread, and
// the spare never aliases the grid being smoothed, its mask or its heights.
TEST(RiverPasses, ScalarSmoothingThroughASpareMatchesFreshGrids) {
    // The thread count is saved because the loop below sets it several times.
    const int before = omp_get_max_threads();
    for (const Resolution r : {Resolution{23, 17}, Resolution{131, 129}, Resolution{257, 255}}) {
        auto grid = hydrology_test::random_grid(r.width, r.height, 11u, -1.0f, 2.0f);
        auto mask = hydrology_test::random_grid(r.width, r.height, 12u, -1.0f, 1.0f);
        const auto heights = hydrology_test::random_grid(r.width, r.height, 13u, 0.0f, 3.0f);
        // Forces some exact zeros, the boundary case of the mask > 0 test.
        for (size_t i = 0; i < mask.size(); i += 4) mask[i] = 0.0f;
        Map<float> mask_map(r, mask.data());
        // Map takes a mutable pointer, so the const heights are cast for wrapping.
        Map<float> height_map(r, const_cast<float*>(heights.data()));
        const auto from = [&](const std::vector<float>& v) {
            auto m = std::make_unique<Map<float>>(r);
            std::copy(v.begin(), v.end(), m->data);
            return m;
        };

        omp_set_num_threads(1);
        auto fresh = from(grid);
        // The reference order: one masked pass that zeroes cells with no masked neighbour, then
        // one pass that uses the smoothed grid as its own mask.
        Hydrology::smooth_masked(fresh, mask_map, true, true, 1.0f, 1.0f);
        Hydrology::smooth_masked(fresh, *fresh, true, false, 1.0f, 1.0f);
        auto fresh_surface = from(grid);
        // Each surface pass takes the smoothed grid as its mask and the random heights as its
        // base.
        for (int pass = 0; pass < 3; ++pass) Hydrology::smooth_water_surface(*fresh, fresh_surface, height_map);

        for (const int threads : {1, 8}) {
            omp_set_num_threads(threads);
            std::unique_ptr<Map<float>> spare;
            auto reused = from(grid);
            Hydrology::smooth_masked(reused, mask_map, true, true, 1.0f, 1.0f, &spare);
            Hydrology::smooth_masked(reused, *reused, true, false, 1.0f, 1.0f, &spare);
            ASSERT_TRUE(spare);
            ASSERT_NE(spare.get(), reused.get());
            // The surface passes take over the spare the grid smoothing left behind.
            auto surface = from(grid);
            for (int pass = 0; pass < 3; ++pass) {
                Hydrology::smooth_water_surface(*reused, surface, height_map, &spare);
                // The surface passes must not reuse the surface grid as their scratch buffer.
                ASSERT_NE(spare.get(), surface.get());
            }
            for (int64_t i = 0; i < reused->cells(); ++i) {
                ASSERT_EQ(std::memcmp(&fresh->data[i], &reused->data[i], sizeof(float)), 0)
                    << r.width << " cell " << i << " threads " << threads;
                ASSERT_EQ(std::memcmp(&fresh_surface->data[i], &surface->data[i], sizeof(float)), 0)
                    << r.width << " cell " << i << " threads " << threads;
            }
        }
    }
    // Restores the team size that the loop overwrote on every resolution.
    omp_set_num_threads(before);
}

TEST(RiverPasses, MatchNaiveDefinitionsOnRandomGrids) {
    const int32_t w = 23, h = 17;
    const Resolution r{w, h};
    auto grid = hydrology_test::random_grid(w, h, 1u, -1.0f, 2.0f);
    auto base = hydrology_test::random_grid(w, h, 2u, 0.0f, 3.0f);
    auto mask = hydrology_test::random_grid(w, h, 3u, -1.0f, 1.0f);
    auto S = hydrology_test::random_grid(w, h, 4u, 0.0f, 1.0f);
    // Every third mask cell is forced to exactly zero, which counts as unmasked under the > 0
    // test.
    for (size_t i = 0; i < mask.size(); i += 3) mask[i] = 0.0f;
    // Reads through clamp_index, the same rule the reference uses for neighbours that fall outside
    // the grid.
    auto at = [w, h](const std::vector<float>& g, int x, int y) {
        return g[size_t(clamp_index(x, w - 1) + clamp_index(y, h - 1) * w)];
    };
    Map<float> mask_map(r, mask.data()), base_map(r, base.data()), s_map(r, S.data()), grid_map(r, grid.data());

    for (bool all : {true, false})
        for (bool zero_empty : {true, false}) {
            auto g = std::make_unique<Map<float>>(r);
            std::copy(grid.begin(), grid.end(), g->data);
            // Reference: over the 3x3 block, masked neighbours are weighted 21, 31 or 48 * 0.25
            // and normalised by their total weight, then scaled by 1 for a masked cell or by 0.5
            // for an unmasked one; an unmasked cell whose only masked neighbour holds 2 expects 2
            // * 0.5 = 1, whatever that neighbour's weight.
            Hydrology::smooth_masked(g, mask_map, all, zero_empty, 0.25f, 0.5f);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const bool masked = at(mask, x, y) > 0.0f;
                    float expected = at(grid, x, y);
                    if (all || masked) {
                        float sum = 0.0f, wsum = 0.0f;
                        for (int j = -1; j <= 1; ++j)
                            for (int i = -1; i <= 1; ++i)
                                if (at(mask, x + i, y + j) > 0.0f) {
                                    const float wt = weight3(i, j, 21.0f, 31.0f, 48.0f * 0.25f);
                                    sum += at(grid, x + i, y + j) * wt;
                                    wsum += wt;
                                }
                        if (wsum > 0.0f)
                            expected = sum * ((masked ? 1.0f : 0.5f) / wsum);
                        else if (zero_empty)
                            expected = 0.0f;
                    }
                    // Exact equality, so smooth_masked must sum in the same order as this loop.
                    ASSERT_EQ(*g->at(x, y), expected) << x << "," << y << " all " << all << " zero " << zero_empty;
                }
        }

    {
        auto s = std::make_unique<Map<float>>(r);
        std::copy(S.begin(), S.end(), s->data);
        // The mask grid is passed as the first argument here, in the place where the finishing
        // passes pass the smoothed grid.
        Hydrology::smooth_water_surface(mask_map, s, base_map);
        const std::vector<float> expected = naive_rivers::water_surface_pass(S, base, mask, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(*s->at(x, y), at(expected, x, y)) << x << "," << y;
    }

    {
        std::vector<float> out(grid.size());
        Map<float> out_map(r, out.data());
        // smooth_banks blends each base height toward a 3x3 blur, weighted by how much river
        // surrounds the cell, and keeps the blur only when it moves the bank the allowed way
        // relative to the surface S.
        Hydrology::smooth_banks(base_map, mask_map, s_map, out_map);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float flow = 0.0f, corners = 0.0f, edges = 0.0f;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) {
                        flow += at(mask, x + i, y + j);
                        if (i || j) (i && j ? corners : edges) += at(base, x + i, y + j);
                    }
                // m = min(25, flow) * 0.04 is at most 1; a flow of 12.5 gives m = 0.5, which lands
                // halfway between H and the blur.
                const float H = at(base, x, y), m = std::min(25.0f, flow) * 0.04f;
                // 4 * 21 + 4 * 31 + 48 = 256, so the blur's weights sum to one.
                float t = (21.0f * corners + 31.0f * edges + 48.0f * H) / 256.0f;
                // The blur is dropped back to H if it sinks below S on a cell outside the river or
                // rises above S inside it.
                if (at(mask, x, y) <= 0.0f ? t < at(S, x, y) : t > at(S, x, y)) t = H;
                ASSERT_EQ(out[size_t(x + y * w)], (1.0f - m) * H + m * t) << x << "," << y;
            }
    }

    {
        std::vector<float> out(grid.size());
        Map<float> out_map(r, out.data());
        // smooth_raised_carve is checked bit for bit against its naive definition.
        Hydrology::smooth_raised_carve(grid_map, base_map, mask_map, out_map);
        const std::vector<float> expected = naive_rivers::smooth_raised_carve(grid, base, mask, w, h);
        int smoothed = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                smoothed += at(grid, x, y) > 0.0f && at(mask, x, y) == 0.0f;
                ASSERT_EQ(out[size_t(x + y * w)], at(expected, x, y)) << x << "," << y;
            }
        // More than ten cells with a positive grid value and zero mask ensures the raised case
        // actually occurs.
        EXPECT_GT(smoothed, 10);
    }
}

// normalize_directions scales each nonzero vector so its larger absolute component is 1 and leaves
// zero vectors at zero; for example (3, -1.5) becomes (1, -0.5).
TEST(RiverPasses, NormalizedDirectionsHaveUnitLargerComponent) {
    const Resolution r{9, 7};
    Map<float2> d(r);
    auto xs = hydrology_test::random_grid(9, 7, 8u, -3.0f, 3.0f);
    auto ys = hydrology_test::random_grid(9, 7, 9u, -3.0f, 3.0f);
    for (int64_t i = 0; i < d.cells(); ++i) d.data[i] = i % 5 == 0 ? float2(0.0f) : float2(xs[size_t(i)], ys[size_t(i)]);
    Hydrology::normalize_directions(d);
    for (int64_t i = 0; i < d.cells(); ++i) {
        if (i % 5 == 0) {
            EXPECT_EQ(d.data[i].x, 0.0f);
            EXPECT_EQ(d.data[i].y, 0.0f);
            continue;
        }
        EXPECT_NEAR(std::max(std::fabs(d.data[i].x), std::fabs(d.data[i].y)), 1.0f, 1e-6f);
        // A cross product near zero means the direction is unchanged, and a positive dot product
        // means it was not flipped.
        EXPECT_NEAR(d.data[i].x * ys[size_t(i)] - d.data[i].y * xs[size_t(i)], 0.0f, 1e-5f);  // same direction
        EXPECT_GT(d.data[i].x * xs[size_t(i)] + d.data[i].y * ys[size_t(i)], 0.0f);
    }
}

// Tiny sizes, and level counts that are huge or negative, down to INT_MIN, must all finish with 0
// and finite outputs.
TEST(Rivers, DegenerateSizesAndLevelCountsFinish) {
    struct Case {
        int32_t size, extra_levels;
    } cases[] = {{1, 0}, {2, 0}, {3, 0}, {5, 0}, {16, 1000}, {16, INT_MAX}, {16, INT_MIN}, {33, 3}};
    for (const auto& c : cases) {
        RiversRun r(c.size);
        auto p = rivers_record(c.size);
        p.extra_levels = c.extra_levels;
        ASSERT_EQ(r.run(p).result, 0) << c.size << " " << c.extra_levels;
        for (size_t i = 0; i < r.heights.size(); ++i) {
            ASSERT_TRUE(std::isfinite(r.heights[i])) << c.size;
            for (int k = 0; k < 6; ++k) ASSERT_TRUE(std::isfinite(r.out[k][i])) << c.size << " grid " << k;
        }
    }
}

TEST(SmoothPath, FullVariationLeavesANonRisingSurfaceBelowTheRecordedLevels) {
    const int32_t n = 40;
    auto heights = hydrology_test::random_grid(n, n, 77u, 0.0f, 1.0f);
    Hydrology context(velun::do_nothing_bridge);
    context.noise_enabled = true;
    Level& root = context.build_root(n, heights.data());
    auto base = hydrology_test::random_grid(n, n, 78u, 0.0f, 1.0f);
    std::copy(base.begin(), base.end(), root.base_heights->data);
    context.rivers.variation = 1.0f;
    // A bumpy path along row 7 with recorded levels equal to the cells' heights.
    for (int32_t x = 1; x < n - 1; ++x)
        context.path.push_back({x, 7, *root.heights->at(x, 7), *root.base_heights->at(x, 7)});
    context.smooth_path(root);
    // The working heights with their carve and the base heights with their base carve must each
    // satisfy both bounds.
    for (bool use_base : {false, true}) {
        const Map<float>& h = use_base ? *root.base_heights : *root.heights;
        const Map<float>& c = use_base ? *root.base_carve : *root.carve;
        float previous = INFINITY;
        // The last point is left out because it is not smoothed; its carve is checked for zero
        // below.
        for (size_t l = 0; l + 1 < context.path.size(); ++l) {
            const auto& pt = context.path[l];
            const float level = *h.at(pt.x, pt.y) + *c.at(pt.x, pt.y);
            EXPECT_LE(level, (use_base ? pt.base_height : pt.height) + 1e-6f) << l;
            EXPECT_LE(level, previous + 1e-6f) << "rises at " << l << (use_base ? " (base)" : "");
            previous = level;
        }
        const auto& last = context.path.back();
        EXPECT_EQ(*c.at(last.x, last.y), 0.0f);  // the last point is not smoothed
    }
}

// Flow directions formed after the flood from the parents, in parallel, against the flood's
// own accumulation: same bits on odd sizes, flat runs (zero drops) and 1 or 8 threads.
TEST(FloodDrainage, DirectionsFromParentsMatchTheFloodsOwnAccumulation) {
    const int before = omp_get_max_threads();
    for (const int32_t n : {1, 2, 3, 17, 131}) {
        // floor(v * 5) - 2 snaps the heights onto a few whole levels, so flat runs with zero drop
        // are common.
        auto h = hydrology_test::random_grid(n, n, 300u + uint32_t(n));
        for (auto& v : h) v = std::floor(v * 5.0f) - 2.0f;
        for (const int threads : {1, 8}) {
            omp_set_num_threads(threads);
            auto a_heights = h, b_heights = h;
            Hydrology a(velun::do_nothing_bridge), b(velun::do_nothing_bridge);
            a.noise_enabled = b.noise_enabled = true;
            Level& ra = a.build_root(n, a_heights.data());
            // b is built with the extra true argument and goes through flood_drainage, while a
            // runs the flood and the direction normalisation by hand.
            Level& rb = b.build_root(n, b_heights.data(), true);
            Hydrology::seed_border(ra);
            a.flood(ra, true);
            Hydrology::normalize_directions(*ra.flow_direction);
            b.flood_drainage(rb);

            EXPECT_EQ(b.flood_pass, 0);
            EXPECT_FALSE(rb.visit_state);  // not needed past the flood
            EXPECT_FALSE(rb.carve);        // prepared when the level's traces come
            for (int32_t y = 0; y < n; ++y)
                for (int32_t x = 0; x < n; ++x) {
                    const float2 fa = *ra.flow_direction->at(x, y), fb = *rb.flow_direction->at(x, y);
                    ASSERT_EQ(std::memcmp(&fa, &fb, sizeof(float2)), 0)
                        << fa.x << "," << fa.y << " vs " << fb.x << "," << fb.y << " size " << n << " " << threads << " at " << x << "," << y;
                    // The traces walk parent chains through the step codes alone.
                    const uint8_t code = *rb.downstream->at(x, y);
                    // Adding the decoded step from the downstream code to the cell must give
                    // exactly its parent.
                    ASSERT_EQ(x + hydrology::downstream_dx(code), rb.parent->at(x, y)->x) << n << " at " << x << "," << y;
                    ASSERT_EQ(y + hydrology::downstream_dy(code), rb.parent->at(x, y)->y) << n << " at " << x << "," << y;
                    // Border cells are skipped when comparing parents between the two paths.
                    if (x == 0 || y == 0 || x == n - 1 || y == n - 1) continue;
                    ASSERT_EQ(ra.parent->at(x, y)->x, rb.parent->at(x, y)->x) << n << " at " << x << "," << y;
                    ASSERT_EQ(ra.parent->at(x, y)->y, rb.parent->at(x, y)->y) << n << " at " << x << "," << y;
                }
        }
    }
    omp_set_num_threads(before);
}

TEST(MeanderRiver, WithoutMeanderFollowsTheFloodStraightDownhill) {
    const int32_t n = 32;
    std::vector<float> h(size_t(n * n));
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) h[size_t(x + y * n)] = float(x) - 0.01f * float(std::min(y, n - 1 - y));
    Hydrology context(velun::do_nothing_bridge);
    context.noise_enabled = true;
    context.rivers.meander = 0.0f;
    Level& root = context.build_root(n, h.data());
    std::copy(h.begin(), h.end(), root.base_heights->data);
    context.flood_drainage(root);
    // meander_river writes into flow_vectors, so the test allocates and zeroes them before the
    // call.
    context.flow_vectors = std::make_unique<Map<float2>>(root.resolution);
    context.flow_vectors->fill(float2(0.0f));

    const int32_t y = n / 2;
    // The source sits at the centre of cell (20, 16); with meander 0 it must walk the row to the
    // left border.
    context.meander_river(root, 20.5f, float(y) + 0.5f, 0);
    for (int32_t x = 0; x < n; ++x) {
        // The source cell at x = 20 and everything to its right stay at 0, so the 20 cells from x
        // = 0 to 19 sum to 20.
        const float expected = x < 20 ? 1.0f : 0.0f;  // every cell stepped into, down to the edge
        EXPECT_EQ(*root.river_flow->at(x, y), expected) << x;
        if (x <= 20) {
            // Flow vectors point toward negative x on every cell of the walk, including the
            // source.
            EXPECT_LT(context.flow_vectors->at(x, y)->x, 0.0f) << x;
        }
    }
    float total = 0.0f;
    for (int64_t i = 0; i < root.river_flow->cells(); ++i) total += root.river_flow->data[i];
    EXPECT_EQ(total, 20.0f);
    // Carving only ever lowers the terrain.
    for (int64_t i = 0; i < root.carve->cells(); ++i) EXPECT_LE(root.carve->data[i], 0.0f);
}

TEST(Rivers, ConcurrentCallsShareNoRandomState) {
    // Each call draws from its own generator: two calls at once give what each gives alone.
    RiversRun alone_a(48, 1u), alone_b(48, 2u), together_a(48, 1u), together_b(48, 2u);
    const auto pa = rivers_record(48, 3), pb = rivers_record(48, 4);
    alone_a.run(pa);
    alone_b.run(pb);
    std::thread ta([&] { together_a.run(pa); });
    std::thread tb_thread([&] { together_b.run(pb); });
    ta.join();
    tb_thread.join();
    EXPECT_EQ(together_a.result, 0);
    EXPECT_EQ(together_b.result, 0);
    EXPECT_TRUE(alone_a.same_bytes(together_a));
    EXPECT_TRUE(alone_b.same_bytes(together_b));
}

// A progress callback that throws must not let the exception out: Rivers returns 3 and still
// reports one release equal to the allocation.
TEST(HydrologyExports, HostCallbackThatThrowsEndsTheCallWithThree) {
    tb::reset();
    InteropBridge b = tb::make_bridge<0>();
    b.progress = [](double) { throw std::runtime_error("host progress"); };
    RiversRun r(32);
    EXPECT_EQ(r.run(rivers_record(32), nullptr, b).result, 3);
    ASSERT_EQ(tb::recorder(0).of("allocated").size(), 1u);
    ASSERT_EQ(tb::recorder(0).of("released").size(), 1u);
    EXPECT_EQ(tb::recorder(0).of("released")[0].value, 67108864.0);

    auto grid = hydrology_test::pitted_terrain(32, 1u);
    HydrologyCorrectionParameters p{32, 0, 0.0f};
    // HydrologicalCorrection must also turn the throwing callback into a return value of 3.
    EXPECT_EQ(HydrologicalCorrection(&p, grid.data(), b), 3);
}
