/*
 * Tests ParallelErosion_Erode through erosion_fixture's helpers, which build records and bumpy
 * cones, call the export with a chosen bridge, and compare grids with first_difference (it gives
 * -1 when two grids match). Tests that inspect callbacks reset the recorders, pass
 * make_bridge<0>() and read recorder 0; the other tests pass do_nothing_bridge. Taken together,
 * the tests fix the memory figure and its single allocate/release pair, and the order of refusal:
 * null pointers and impossible sizes are refused before any callback, and other bad values after
 * the figure is announced but before any grid is written. They also fix the per-level round
 * schedule with one cancel poll per round, and the final scaling of visit counts into [0, 1].
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "erosion_fixture.h"
#include "interop/native_bridge.h"
#include "support/recording_bridge.h"

namespace {

namespace ef = erosion_fixture;
namespace tb = testing_bridge;

// Requires exactly one allocation and one release in recorder 0, both equal to figure. A second
// allocation or a missing release fails the size checks before any value is read.
void expect_memory_balanced(double figure) {
    const auto allocated = tb::recorder(0).of("allocated");
    const auto released = tb::recorder(0).of("released");
    ASSERT_EQ(allocated.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(allocated[0].value, figure);
    EXPECT_EQ(released[0].value, figure);
}

// Compares all five output grids, so a change to any of them fails the test.
void expect_same_grids(const erosion_twin::Grids& a, const erosion_twin::Grids& b) {
    EXPECT_EQ(ef::first_difference(a.heights, b.heights), -1);
    EXPECT_EQ(ef::first_difference(a.flow_map, b.flow_map), -1);
    EXPECT_EQ(ef::first_difference(a.deposition, b.deposition), -1);
    EXPECT_EQ(ef::first_difference(a.activity, b.activity), -1);
    EXPECT_EQ(ef::first_difference(a.erosion, b.erosion), -1);
}

TEST(ErosionExport, MemoryFigureIsEightyBytesPerCellWithA64MiBFloor) {
    // At 80 bytes per cell, 1024 x 1024 gives 83886080 and 1000 x 900 gives 72000000. 100 x 100
    // gives 800000, which is raised to the 64 MiB floor of 67108864.
    struct Case {
        int width, height;
        double figure;
    };
    // A bad extent keeps the large case quick: the figure is announced before the inputs are judged.
    for (const Case& c : {Case{100, 100, 67108864.0}, Case{1024, 1024, 83886080.0}, Case{1000, 900, 72000000.0}}) {
        SCOPED_TRACE(c.width);
        tb::reset();
        ParallelErosionParameters p = ef::parameters(c.width, c.height, 4.0f);
        // With extent 0 the large cases are refused after the figure is reported, so they check
        // the figure without eroding a million cells.
        if (c.width > 100) p.extent = 0.0f;
        erosion_twin::Grids g = ef::bumpy_cone(c.width, c.height, 10.0f, 1u);
        const bool ok = ef::call_export(p, g, tb::make_bridge<0>());
        // Only the 100 x 100 case keeps a valid extent and returns true.
        EXPECT_EQ(ok, c.width == 100);
        expect_memory_balanced(c.figure);
    }
}

TEST(ErosionExport, RejectsUnusableInputsWithGridsUntouched) {
    struct Case {
        std::string name;
        void (*adjust)(ParallelErosionParameters&);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Static, so that the capture-free lambdas can read it; they must convert to the plain
    // function pointer adjust. The outer loop sets it to NaN and then to infinity.
    static float bad_value;
    const Case cases[] = {
        {"extent zero", [](ParallelErosionParameters& p) { p.extent = 0.0f; }},
        {"extent negative", [](ParallelErosionParameters& p) { p.extent = -64.0f; }},
        {"extent nan", [](ParallelErosionParameters& p) { p.extent = bad_value; }},
        {"height scale zero", [](ParallelErosionParameters& p) { p.height_scale = 0.0f; }},
        {"height scale negative", [](ParallelErosionParameters& p) { p.height_scale = -1.0f; }},
        {"height scale nan", [](ParallelErosionParameters& p) { p.height_scale = bad_value; }},
        {"feature zero", [](ParallelErosionParameters& p) { p.feature_size = 0.0f; }},
        {"feature negative", [](ParallelErosionParameters& p) { p.feature_size = -3.0f; }},
        {"feature nan", [](ParallelErosionParameters& p) { p.feature_size = bad_value; }},
        {"rounds nan", [](ParallelErosionParameters& p) { p.rounds_factor = bad_value; }},
        // 256 x 2 with the largest feature size wants six levels; two rows cannot be halved five times.
        {"too few rows for the levels", [](ParallelErosionParameters& p) {
             p.height = 2;
             p.feature_size = p.extent;
         }},
        // The cell scale underflows: every height would come back NaN.
        {"extent underflows the cell scale", [](ParallelErosionParameters& p) { p.extent = 1e-42f; }},
        {"height scale overflows the cell scale", [](ParallelErosionParameters& p) { p.height_scale = 1e-42f; }},
        // Progress and the cancel poll would come at shares of a total never reached.
        {"runaway rounds", [](ParallelErosionParameters& p) { p.rounds_factor = 1e30f; }},
        {"runaway rounds on the root alone", [](ParallelErosionParameters& p) {
             p.feature_size = 1.0f;  // one level
             p.rounds_factor = 1e30f;
         }},
    };
    // Every case runs once with bad_value as NaN and once as infinity. Cases that set fixed values
    // simply run twice.
    for (float value : {nan, inf}) {
        bad_value = value;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " with " + std::to_string(value));
            tb::reset();
            ParallelErosionParameters p = ef::parameters(256, 8, 6.0f);
            // The base record is valid; each case breaks exactly one field or one pair of fields.
            c.adjust(p);
            erosion_twin::Grids g = ef::bumpy_cone(256, 8, 10.0f, 2u);
            const erosion_twin::Grids before = g;
            EXPECT_FALSE(ef::call_export(p, g, tb::make_bridge<0>()));
            // Refusal must come before any grid is written, including heights.
            expect_same_grids(g, before);
            // 256 x 8 cells at 80 bytes is 163840, under the floor, so the balanced figure is
            // 67108864 even for a refused run.
            expect_memory_balanced(67108864.0);
            // No progress report appears, so each refusal comes before the first round.
            EXPECT_TRUE(tb::recorder(0).of("progress").empty());
        }
    }
}

// Sizes no grid can have, whose memory figure overflows 64 bits, or whose particle batch is
// too large, are refused before the bridge hears anything. The grids hold 8 x 8 cells: a
// refusal that came after the run began would read far past them.
TEST(ErosionExport, BadSizesAreRefusedWithoutCallbacks) {
    const int32_t max = INT32_MAX;
    // At INT32_MAX on both sides, the figure is about 3.7e20 bytes, beyond the 2^64 (about 1.8e19)
    // a 64-bit count holds. Zero and negative sides describe no grid.
    const std::pair<int32_t, int32_t> sizes[] = {
        {0, 8}, {8, -4}, {max, max}, {151349, 151349}, {89478486, 256}, {max, 11}};
    erosion_twin::Grids g = ef::bumpy_cone(8, 8, 10.0f, 2u);
    const erosion_twin::Grids before = g;
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        tb::reset();
        ParallelErosionParameters p = ef::parameters(8, 8, 4.0f);
        p.width = w;
        p.height = h;
        // Only 8 x 8 grids are passed, so any run that started on these sizes would read past
        // their end.
        EXPECT_FALSE(ef::call_export(p, g, tb::make_bridge<0>()));
        // An empty recorder shows the refusal came before even the memory figure was announced.
        EXPECT_TRUE(tb::recorder(0).calls.empty());
        expect_same_grids(g, before);
    }
}

TEST(ErosionExport, NullRecordOrGridIsRefusedWithoutCallbacks) {
    tb::reset();
    erosion_twin::Grids g = ef::bumpy_cone(32, 32, 10.0f, 2u);
    const ParallelErosionParameters p = ef::parameters(32, 32, 4.0f);
    float* h = g.heights.data();
    float* f = g.flow_map.data();
    float* d = g.deposition.data();
    float* a = g.activity.data();
    float* e = g.erosion.data();
    const InteropBridge b = tb::make_bridge<0>();
    // Each call nulls either the record or one of the five grids. The third pointer is null
    // throughout, so the null named in each call is what causes the refusal.
    EXPECT_FALSE(ParallelErosion_Erode(nullptr, h, nullptr, f, d, a, e, b));
    EXPECT_FALSE(ParallelErosion_Erode(&p, nullptr, nullptr, f, d, a, e, b));
    EXPECT_FALSE(ParallelErosion_Erode(&p, h, nullptr, nullptr, d, a, e, b));
    EXPECT_FALSE(ParallelErosion_Erode(&p, h, nullptr, f, nullptr, a, e, b));
    EXPECT_FALSE(ParallelErosion_Erode(&p, h, nullptr, f, d, nullptr, e, b));
    EXPECT_FALSE(ParallelErosion_Erode(&p, h, nullptr, f, d, a, nullptr, b));
    // None of these calls reaches the bridge.
    EXPECT_TRUE(tb::recorder(0).calls.empty());
}

TEST(ErosionExport, HostRecordIsNotWritten) {
    tb::reset();
    const ParallelErosionParameters p = ef::parameters(64, 64, 64.0f);
    ParallelErosionParameters copy = p;
    // The unused fields get nonzero values, so a write that zeroed them would also show up in the
    // byte comparison.
    copy.unused_28 = 5.0f;
    copy.unused_40 = 6.0f;
    const ParallelErosionParameters before = copy;
    erosion_twin::Grids g = ef::bumpy_cone(64, 64, 20.0f, 4u);
    EXPECT_TRUE(ef::call_export(copy, g, tb::make_bridge<0>()));
    // A byte-for-byte match shows the export only reads the host's record, even while it succeeds.
    EXPECT_EQ(std::memcmp(&copy, &before, sizeof copy), 0);
}

// Every cell at one height: the first sample of every particle finds no gradient.
TEST(ErosionExport, FlatTerrainErodesNothing) {
    for (float feature : {3.0f, 12.0f}) {
        SCOPED_TRACE(feature);
        ParallelErosionParameters p = ef::parameters(64, 64, feature);
        // shape_amount 0 turns off shaping, so only particles could change the flat grid.
        p.shape_amount = 0.0f;
        erosion_twin::Grids g = ef::empty_grids(64, 64);
        // The heights are all equal, so no particle finds a slope to follow.
        std::fill(g.heights.begin(), g.heights.end(), 10.0f);
        const erosion_twin::Grids before = g;
        EXPECT_TRUE(ef::call_export(p, g, velun::do_nothing_bridge));
        expect_same_grids(g, before);
    }
}

TEST(ErosionExport, TooSmallGridSpawnsNoParticlesButStillShapes) {
    // 15 x 15 holds fewer than 256 cells: no particle, so no visit; shaping still runs.
    ParallelErosionParameters p = ef::parameters(15, 15, 2.0f);
    erosion_twin::Grids g = ef::bumpy_cone(15, 15, 8.0f, 6u);
    const erosion_twin::Grids before = g;
    tb::reset();
    EXPECT_TRUE(ef::call_export(p, g, tb::make_bridge<0>()));
    // An all-zero flow map means no cell was visited, yet the heights still change through
    // shaping.
    EXPECT_TRUE(std::all_of(g.flow_map.begin(), g.flow_map.end(), [](float v) { return v == 0.0f; }));
    EXPECT_NE(ef::first_difference(g.heights, before.heights), -1);
    // The rounds still poll for cancellation even when there are no particles.
    EXPECT_GT(tb::recorder(0).of("is_cancelled").size(), 0u);

    p.shape_amount = 0.0f;
    g = before;
    // With shaping also off, every grid must come back exactly as it went in.
    EXPECT_TRUE(ef::call_export(p, g, velun::do_nothing_bridge));
    expect_same_grids(g, before);

    // 16 x 16 gets one particle a round.
    ParallelErosionParameters q = ef::parameters(16, 16, 2.0f);
    q.shape_amount = 0.0f;
    erosion_twin::Grids h = ef::bumpy_cone(16, 16, 8.0f, 6u);
    EXPECT_TRUE(ef::call_export(q, h, velun::do_nothing_bridge));
    // A positive flow sum shows at least one visit, where 15 x 15 gave none.
    EXPECT_GT(std::accumulate(h.flow_map.begin(), h.flow_map.end(), 0.0f), 0.0f);
}

TEST(ErosionExport, SpawnMaskOfZerosSpawnsNothingAndOfOnesSpawnsEverything) {
    ParallelErosionParameters p = ef::parameters(96, 64, 8.0f);
    p.shape_amount = 0.0f;
    const erosion_twin::Grids input = ef::bumpy_cone(96, 64, 30.0f, 8u);

    erosion_twin::Grids zeros = input;
    // A mask of zeros on every cell leaves no cell where a particle may start.
    zeros.spawn_mask.assign(input.heights.size(), 0.0f);
    EXPECT_TRUE(ef::call_export(p, zeros, velun::do_nothing_bridge));
    // Nothing moves; the pyramid round trip alone may shift heights by rounding.
    EXPECT_TRUE(std::all_of(zeros.flow_map.begin(), zeros.flow_map.end(), [](float v) { return v == 0.0f; }));
    // The 1e-4 tolerance admits that rounding, but no real erosion of a cone 30 high.
    for (size_t i = 0; i < input.heights.size(); ++i) ASSERT_NEAR(zeros.heights[i], input.heights[i], 1e-4f) << i;

    erosion_twin::Grids ones = input;
    ones.spawn_mask.assign(input.heights.size(), 1.0f);
    erosion_twin::Grids unmasked = input;
    EXPECT_TRUE(ef::call_export(p, ones, velun::do_nothing_bridge));
    EXPECT_TRUE(ef::call_export(p, unmasked, velun::do_nothing_bridge));
    // The mask of ones must give the same bytes as the fixture's default grids, so full spawning
    // matches the unmasked behaviour.
    expect_same_grids(ones, unmasked);
    EXPECT_GT(std::accumulate(ones.flow_map.begin(), ones.flow_map.end(), 0.0f), 0.0f);
}

TEST(ErosionExport, ConeLosesMaterialUphillAndGainsItDownhill) {
    const int n = 128;
    ParallelErosionParameters p = ef::parameters(n, n, 12.0f);
    p.rounds_factor = 10.0f;
    const erosion_twin::Grids input = ef::bumpy_cone(n, n, 48.0f, 12u);
    erosion_twin::Grids g = input;
    tb::reset();
    ASSERT_TRUE(ef::call_export(p, g, tb::make_bridge<0>()));

    // Weighted by what was removed and what was laid down, where did it happen on the input?
    double eroded = 0, eroded_at = 0, deposited = 0, deposited_at = 0;
    for (size_t i = 0; i < g.heights.size(); ++i) {
        const double removed = std::max(0.0f, input.heights[i] - g.heights[i]);
        const double added = std::max(0.0f, g.heights[i] - input.heights[i]);
        eroded += removed;
        eroded_at += removed * input.heights[i];
        deposited += added;
        deposited_at += added * input.heights[i];
    }
    ASSERT_GT(eroded, 1.0);
    ASSERT_GT(deposited, 1.0);
    // Deposits must sit on average more than 2 height units below the erosion, so material moves
    // down the cone.
    EXPECT_LT(deposited_at / deposited, eroded_at / eroded - 2.0);
    EXPECT_GT(*std::max_element(g.deposition.begin(), g.deposition.end()), 0.0f);

    // After the final scaling, visit counts lie in [0, 1], and activity does too.
    for (float v : g.flow_map) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
    }
    EXPECT_GT(*std::max_element(g.flow_map.begin(), g.flow_map.end()), 0.0f);
    for (float v : g.activity) {
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 1.0f);
    }

    // Progress climbs to 100 and every round asked about cancellation once.
    const auto progress = tb::recorder(0).of("progress");
    // There are at least ten reports, starting at exactly 0, rising strictly and ending at exactly
    // 100.
    ASSERT_GE(progress.size(), 10u);
    EXPECT_EQ(progress.front().value, 0.0);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].value, progress[i - 1].value);
    EXPECT_DOUBLE_EQ(progress.back().value, 100.0);
    expect_memory_balanced(67108864.0);
}

TEST(ErosionExport, RoundsPerLevelFollowTheSchedule) {
    struct Case {
        int size;
        float feature, rounds_factor;
    };
    for (const Case& c : {Case{64, 2.0f, 5.0f}, Case{64, 9.0f, 7.0f}, Case{128, 40.0f, 3.0f}}) {
        SCOPED_TRACE(c.feature);
        ParallelErosionParameters p = ef::parameters(c.size, c.size, c.feature);
        p.rounds_factor = c.rounds_factor;
        const float ratio = c.feature / p.extent;
        // Above 0.2 the ratio is compressed smoothly: at 0.2 it stays 0.2, and as the ratio grows
        // it approaches 0.2 + 1/6, about 0.367.
        const float clamped = ratio > 0.2f ? 0.2f + (1.0f - 1.0f / ((ratio - 0.2f) * 6.0f + 1.0f)) * 0.16666667f : ratio;
        // extent / size is the cell length, so q is log2 of half the clamped feature length
        // counted in cells. The number of levels is q rounded up, with a minimum of 1.
        const float q = std::log2(p.extent * clamped * 0.5f / (p.extent / float(c.size)));
        const int levels = std::max(1, int(std::ceil(q)));
        int expected = 0;
        for (int k = 0; k < levels; ++k)
            expected += int(std::ceil(erosion_twin::schedule(k, q, 2.5f, 0.75f, 0.5f, true) * c.rounds_factor));
        erosion_twin::Grids g = ef::bumpy_cone(c.size, c.size, 10.0f, 3u);
        tb::reset();
        ASSERT_TRUE(ef::call_export(p, g, tb::make_bridge<0>()));
        EXPECT_EQ(int(tb::recorder(0).of("is_cancelled").size()), expected);
    }
}

TEST(ErosionExport, CancelReturnsFalseLeavesFlowUnscaledAndBalancesMemory) {
    const int n = 96;
    const erosion_twin::Grids input = ef::bumpy_cone(n, n, 30.0f, 14u);

    // Cancelled in the first round of the coarsest of three levels: the root is never reached.
    ParallelErosionParameters p = ef::parameters(n, n, 14.0f);  // log2(7): three levels
    erosion_twin::Grids g = input;
    tb::reset();
    // cancel is set before the call, so the very first poll ends the run.
    tb::recorder(0).cancel = true;
    EXPECT_FALSE(ef::call_export(p, g, tb::make_bridge<0>()));
    // One poll only: the run stopped at the first round's check.
    EXPECT_EQ(tb::recorder(0).of("is_cancelled").size(), 1u);
    // Heights and flow are untouched, so nothing from the coarse level was written back after the
    // cancel.
    EXPECT_EQ(ef::first_difference(g.heights, input.heights), -1);
    EXPECT_EQ(ef::first_difference(g.flow_map, input.flow_map), -1);
    expect_memory_balanced(67108864.0);

    // Cancelled while the root erodes: visits stay raw counts, above the scaled range.
    ParallelErosionParameters root_only = ef::parameters(n, n, 3.0f);
    root_only.rounds_factor = 30.0f;
    g = input;
    tb::reset();
    // Here the cancel depends on the progress count rather than being set from the start, so the
    // run stops partway through the root's rounds.
    tb::recorder(0).cancel_after_progress = 6;
    EXPECT_FALSE(ef::call_export(root_only, g, tb::make_bridge<0>()));
    // A maximum of 1 or more shows the scaling into [0, 1] never ran.
    EXPECT_GE(*std::max_element(g.flow_map.begin(), g.flow_map.end()), 1.0f);
    // Heights eroded before the cancel are kept, unlike the cancel at the coarsest level.
    EXPECT_NE(ef::first_difference(g.heights, input.heights), -1);
    expect_memory_balanced(67108864.0);
}

// A progress callback that throws on call number throw_at, counting from zero. Its state is static
// because the bridge holds a plain function pointer.
struct ThrowingHost {
    static inline int progress_calls = 0;
    static inline int throw_at = 0;
    static void progress(double) {
        if (progress_calls++ == throw_at) throw std::runtime_error("host callback failed");
    }
};

TEST(ErosionExport, ExceptionInsideTheRunReturnsFalseAndReleasesOnce) {
    for (int throw_at : {0, 3}) {
        SCOPED_TRACE(throw_at);
        tb::reset();
        ThrowingHost::progress_calls = 0;
        ThrowingHost::throw_at = throw_at;
        InteropBridge b = tb::make_bridge<0>();
        // Only progress is replaced, so the memory reports still reach recorder 0.
        b.progress = ThrowingHost::progress;
        erosion_twin::Grids g = ef::bumpy_cone(64, 64, 20.0f, 4u);
        EXPECT_FALSE(ef::call_export(ef::parameters(64, 64, 8.0f), g, b));
        // The throwing call is the last one: no progress is reported once the exception has left
        // the callback.
        EXPECT_EQ(ThrowingHost::progress_calls, throw_at + 1);
        // One balanced pair shows the release happens exactly once on the exception path.
        expect_memory_balanced(67108864.0);
    }
}

TEST(ErosionExport, HostFlowValuesAreAddedBeforeScaling) {
    ParallelErosionParameters p = ef::parameters(64, 64, 3.0f);
    erosion_twin::Grids base = ef::bumpy_cone(64, 64, 20.0f, 5u);
    erosion_twin::Grids preset = base;
    // Each preset cell holds 250 before the run, far above the scaled range.
    std::fill(preset.flow_map.begin(), preset.flow_map.end(), 250.0f);
    ASSERT_TRUE(ef::call_export(p, base, velun::do_nothing_bridge));
    ASSERT_TRUE(ef::call_export(p, preset, velun::do_nothing_bridge));
    for (size_t i = 0; i < base.flow_map.size(); ++i) {
        // The preset is added to the raw counts before scaling and shows up afterwards as 0.25.
        // The expectation holds for a linear scale that maps 250 visits to 0.25 and caps at 1.
        ASSERT_NEAR(preset.flow_map[i], std::min(1.0f, base.flow_map[i] + 0.25f), 1e-6f) << i;
    }
}

}  // namespace
