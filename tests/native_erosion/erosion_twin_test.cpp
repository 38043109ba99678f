#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>

#include <tbb/task_arena.h>

#include "erosion_fixture.h"
#include "interop/native_bridge.h"

namespace {

namespace ef = erosion_fixture;

struct TwinCase {
    std::string name;
    int width, height;
    float feature_size;
    bool with_mask;
    void (*adjust)(ParallelErosionParameters&);
    // Host values in g3 to g6: a single level adds to them, a pyramid overwrites g4 to g6.
    bool preset_outputs = false;
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

void keep(ParallelErosionParameters&) {}
void no_shaping(ParallelErosionParameters& p) { p.shape_amount = 0.0f; }
void unscaled_shaping(ParallelErosionParameters& p) {
    p.shape_scale = 0.0f;
    p.shape_amount = 0.8f;
    p.shape_weight = 0.9f;
}
void strong_carry(ParallelErosionParameters& p) {
    p.erosion_strength = 2.0f;
    p.carry_blend = 0.8f;
    p.steep_angle = 20.0f;
    p.low_slope_angle = 30.0f;
    p.band_angle = 15.0f;
    p.seed = -3;
}
void tall_cells(ParallelErosionParameters& p) {
    p.height_scale = 0.25f;
    p.rounds_factor = 3.5f;
    p.seed = 0;
}

const TwinCase kCases[] = {
    {"root_only", 64, 64, 3.0f, false, keep},
    {"three_levels", 128, 96, 8.0f, false, keep},
    {"odd_sizes_with_mask", 97, 67, 9.0f, true, keep},
    {"four_levels_no_shaping", 160, 160, 20.0f, false, no_shaping},
    {"shape_scale_zero", 96, 96, 8.0f, true, unscaled_shaping},
    {"strong_carry_negative_seed", 80, 112, 6.0f, false, strong_carry},
    {"clamped_feature_size", 64, 48, 64.0f, false, tall_cells},
    {"root_only_over_host_values", 64, 80, 3.0f, true, keep, true},
    {"pyramid_over_host_values", 96, 64, 10.0f, false, keep, true},
};

class ErosionTwin : public ::testing::TestWithParam<TwinCase> {};

// The library against the plain single-threaded twin, every output grid bit for bit.
TEST_P(ErosionTwin, MatchesPlainTwinBitForBit) {
    const TwinCase& c = GetParam();
    ParallelErosionParameters p = ef::parameters(c.width, c.height, c.feature_size);
    c.adjust(p);
    erosion_twin::Grids input = ef::bumpy_cone(c.width, c.height, 0.4f * float(c.width), 11u);
    if (c.with_mask) input.spawn_mask = ef::random_mask(c.width, c.height, 5u);
    if (c.preset_outputs) {
        input.flow_map = ef::random_mask(c.width, c.height, 21u);
        input.deposition = ef::random_mask(c.width, c.height, 22u);
        input.activity = ef::random_mask(c.width, c.height, 23u);
        input.erosion = ef::random_mask(c.width, c.height, 24u);
    }

    erosion_twin::Grids twin = input;
    const int levels = erosion_twin::erode(p, twin);
    erosion_twin::Grids library = input;
    ASSERT_TRUE(ef::call_export(p, library, velun::do_nothing_bridge));

    EXPECT_EQ(ef::first_difference(library.heights, twin.heights), -1) << "levels " << levels;
    EXPECT_EQ(ef::first_difference(library.flow_map, twin.flow_map), -1);
    EXPECT_EQ(ef::first_difference(library.deposition, twin.deposition), -1);
    EXPECT_EQ(ef::first_difference(library.activity, twin.activity), -1);
    EXPECT_EQ(ef::first_difference(library.erosion, twin.erosion), -1);
    // The case must actually have eroded, or the comparison proves little.
    EXPECT_NE(ef::first_difference(library.heights, input.heights), -1);
    EXPECT_EQ(library.spawn_mask, input.spawn_mask);
}

INSTANTIATE_TEST_SUITE_P(Cases, ErosionTwin, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The export on a pool of 1 and of 8 threads against the twin, every output grid bit for bit.
void expect_twin_on_one_and_eight_threads(const ParallelErosionParameters& p, const erosion_twin::Grids& input) {
    erosion_twin::Grids twin = input;
    erosion_twin::erode(p, twin);
    for (const int threads : {1, 8}) {
        erosion_twin::Grids library = input;
        tbb::task_arena arena(threads);
        bool ok = false;
        arena.execute([&] { ok = ef::call_export(p, library, velun::do_nothing_bridge); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(ef::first_difference(library.heights, twin.heights), -1) << threads;
        EXPECT_EQ(ef::first_difference(library.flow_map, twin.flow_map), -1) << threads;
        EXPECT_EQ(ef::first_difference(library.deposition, twin.deposition), -1) << threads;
        EXPECT_EQ(ef::first_difference(library.activity, twin.activity), -1) << threads;
        EXPECT_EQ(ef::first_difference(library.erosion, twin.erosion), -1) << threads;
        EXPECT_NE(ef::first_difference(library.heights, input.heights), -1);
    }
}

// A round of 68 particles starts on the worker pool and finishes its shrinking live list on
// the calling thread; both must match the twin whatever the pool size.
TEST(ErosionTwin, PassesOnAndOffThePoolMatchTheTwinOnOneAndEightThreads) {
    const ParallelErosionParameters p = ef::parameters(139, 127, 3.0f);
    expect_twin_on_one_and_eight_threads(p, ef::bumpy_cone(139, 127, 55.0f, 17u));
}

// Masked spawns leave each block of particle slots with its own share of survivors (about half
// of 142 per round here, enough for the pool); odd sizes keep the last block short.
TEST(ErosionTwin, MaskedSpawnsInShortBlocksMatchTheTwinOnOneAndEightThreads) {
    const ParallelErosionParameters p = ef::parameters(211, 173, 6.0f);
    erosion_twin::Grids input = ef::bumpy_cone(211, 173, 80.0f, 29u);
    input.spawn_mask = ef::random_mask(211, 173, 31u);
    expect_twin_on_one_and_eight_threads(p, input);
}

// Particles run in bands of rows by where they spawn. A mask that spawns only in two strips of
// rows fills a few bands and leaves the rest empty, so most workers have nothing of their own
// and take their neighbours' bands; 203 rows leave the last band, which the second strip
// reaches, short.
TEST(ErosionTwin, SpawnsCrowdedIntoFewBandsMatchTheTwinOnOneAndEightThreads) {
    constexpr int w = 256, h = 203;
    erosion_twin::Grids input = ef::bumpy_cone(w, h, 90.0f, 41u);
    input.spawn_mask.assign(size_t(w) * h, 0.0f);
    const auto spawns_in = [](int y) { return (y >= 40 && y < 131) || (y >= 188 && y < 200); };
    for (int y = 0; y < h; ++y) {
        if (spawns_in(y)) std::fill_n(input.spawn_mask.begin() + ptrdiff_t(y) * w, w, 1.0f);
    }
    for (const float feature_size : {3.0f, 9.0f}) {
        SCOPED_TRACE(feature_size);
        expect_twin_on_one_and_eight_threads(ef::parameters(w, h, feature_size), input);
    }
}

TEST(ErosionDeterminism, SameBytesAcrossRunsAndThreadCounts) {
    ParallelErosionParameters p = ef::parameters(128, 128, 10.0f);
    erosion_twin::Grids input = ef::bumpy_cone(128, 128, 50.0f, 3u);
    input.spawn_mask = ef::random_mask(128, 128, 9u);

    auto run_with = [&](int threads) {
        erosion_twin::Grids g = input;
        tbb::task_arena arena(threads);
        bool ok = false;
        arena.execute([&] { ok = ef::call_export(p, g, velun::do_nothing_bridge); });
        EXPECT_TRUE(ok);
        return g;
    };
    const erosion_twin::Grids one = run_with(1);
    const erosion_twin::Grids eight = run_with(8);
    const erosion_twin::Grids again = run_with(8);
    for (const erosion_twin::Grids* other : {&eight, &again}) {
        EXPECT_EQ(ef::first_difference(one.heights, other->heights), -1);
        EXPECT_EQ(ef::first_difference(one.flow_map, other->flow_map), -1);
        EXPECT_EQ(ef::first_difference(one.deposition, other->deposition), -1);
        EXPECT_EQ(ef::first_difference(one.activity, other->activity), -1);
        EXPECT_EQ(ef::first_difference(one.erosion, other->erosion), -1);
    }
}

}  // namespace
