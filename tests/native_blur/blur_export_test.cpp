/*
 * Tests the exported FastBlur_Process and FastBlur4_Process against a plain 7 x 7 average, a naive
 * row-then-column twin, and each other, all byte for byte. The helpers build parameter records and
 * random grids, run an export on a copy of the grid, and rebuild the expected result by repeating
 * the naive pass with the inverse the dispatched kernel build uses. Tests that watch memory
 * reports follow a fixed order: reset the recorders, store a recording bridge in
 * velun::native_bridge, call the export, inspect the recorder, then store velun::do_nothing_bridge
 * again.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <velun/blur.h>

#include "blur/blur_kernels.h"
#include "blur/fastblur.h"
#include "interop/native_bridge.h"
#include "native_blur/naive_blur.h"
#include "support/grids.h"
#include "support/recording_bridge.h"

namespace {

namespace tb = testing_bridge;

// The fields go in declaration order: width, height, radius, passes. The exports take the record
// by pointer.
FastBlurParameters record(int32_t width, int32_t height, float radius, int32_t passes) {
    return FastBlurParameters{width, height, radius, passes};
}

// Values lie between 0 and 1, and the seed makes each grid repeatable from run to run.
std::vector<float> terrain(int32_t width, int32_t height, uint32_t seed) {
    return test_grids::uniform(size_t(width) * size_t(height), seed, 0.0f, 1.0f);
}

// The inverse the build the exports run uses for radius r, from this processor's estimate.
float dispatched_inverse(float r) {
    return blur_kernels::testing::inverse(blur_kernels::dispatched_build(), naive_blur::window_for(r).w);
}

// Takes the grid by value and feeds each pass's output into the next. r must already be clamped,
// because naive_blur applies no clamp of its own.
std::vector<float> twin(std::vector<float> grid, int32_t width, int32_t height, float r, int passes) {
    for (int p = 0; p < passes; ++p) grid = naive_blur::blur_grid(grid, width, height, r, dispatched_inverse(r));
    return grid;
}

// Compares bit patterns, not float values: an identical NaN matches, and 0.0 differs from -0.0. A
// match here means the result was reproduced exactly.
bool same_bytes(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The grid is taken by value, so the caller's input survives for a second run or a twin. The flag
// four picks the four-pass export. A false return is recorded as a test failure, but the grid is
// still returned.
std::vector<float> blurred(std::vector<float> grid, const FastBlurParameters& p, bool four = false) {
    EXPECT_TRUE(four ? FastBlur4_Process(&p, grid.data()) : FastBlur_Process(&p, grid.data()));
    return grid;
}

TEST(FastBlur, OnePassIsTheSevenBySevenAverage) {
    const int32_t n = 64;
    const auto grid = terrain(n, n, 11);
    // Radius 3 has no fraction, so the window is 2*3 + 1 = 7 cells on each axis. One pass is
    // therefore a 7 x 7 average of 49 cells.
    const auto out = blurred(grid, record(n, n, 3.0f, 1));
    // A neighbour outside the grid reads the nearest border cell. This is the same index clamping
    // the naive twin applies.
    auto at = [&](int x, int y) {
        x = x < 0 ? 0 : (x >= n ? n - 1 : x);
        y = y < 0 ? 0 : (y >= n ? n - 1 : y);
        return double(grid[size_t(y) * n + size_t(x)]);
    };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            double sum = 0;
            for (int j = -3; j <= 3; ++j)
                for (int i = -3; i <= 3; ++i) sum += at(x + i, y + j);
            // The tolerance allows for the 2^-28 fixed-point truncation and the float inverse in
            // each half-pass.
            ASSERT_NEAR(out[size_t(y) * n + size_t(x)], sum / 49.0, 2e-6) << x << "," << y;
        }
}

// Grids with partial blocks in both half-passes, tiny and two-wide grids, against the twin.
TEST(FastBlur, MatchesRowThenColumnTwin) {
    // The widths and heights of 2 and 9 reach the smallest grids. Radii 40 and 50 go past the
    // clamp, and radius 0 is a one-cell window.
    const struct {
        int32_t width, height;
        float radius;
        int32_t passes;
    } cases[] = {{100, 37, 5.5f, 1}, {100, 37, 40.0f, 2}, {8, 8, 2.25f, 1}, {8, 8, 50.0f, 3},
                 {2, 9, 1.0f, 2},    {9, 2, 7.0f, 1},     {2, 2, 0.0f, 1}};
    for (const auto& c : cases) {
        const auto grid = terrain(c.width, c.height, uint32_t(c.width * 131 + c.height));
        // The twin gets the clamped radius. Giving it c.radius would build a wider window than the
        // one the export used.
        const float r = fastblur::clamp_radius(c.radius, c.width, c.height);
        EXPECT_TRUE(same_bytes(blurred(grid, record(c.width, c.height, c.radius, c.passes)),
                               twin(grid, c.width, c.height, r, c.passes)))
            << c.width << "x" << c.height << " radius " << c.radius;
    }
}

TEST(FastBlur, RadiusIsClampedByTheSmallerSide) {
    // These expectations fit half the smaller side minus one: a side of 64 gives 31, and a side of
    // 2 gives 0.
    EXPECT_EQ(fastblur::clamp_radius(100.0f, 64, 64), 31.0f);
    EXPECT_EQ(fastblur::clamp_radius(100.0f, 64, 200), 31.0f);
    EXPECT_EQ(fastblur::clamp_radius(100.0f, 200, 64), 31.0f);
    EXPECT_EQ(fastblur::clamp_radius(100.0f, 2, 50), 0.0f);
    // A NaN passes through clamp_radius unchanged. Such a radius is refused by the exports instead
    // (see BadInputIsRejectedBeforeAnything).
    EXPECT_TRUE(std::isnan(fastblur::clamp_radius(std::nanf(""), 64, 64)));
    for (auto [w, h] : {std::pair{64, 64}, std::pair{64, 200}}) {
        const auto grid = terrain(w, h, 3);
        // The export must clamp before it builds its window, so radius 100 and radius 31 give
        // identical bytes.
        EXPECT_TRUE(same_bytes(blurred(grid, record(w, h, 100.0f, 1)), blurred(grid, record(w, h, 31.0f, 1))));
    }
}

TEST(FastBlur, FourPassExportRunsFourPassesAtThirtyFivePercent) {
    const int32_t n = 256;
    const auto grid = terrain(n, n, 21);
    const auto four = blurred(grid, record(n, n, 10.0f, 1), true);  // its passes field is ignored
    // 3.5 is exact in float, so the plain record and the twin below use the same radius the
    // four-pass export computes.
    EXPECT_EQ(10.0f * 0.35f, 3.5f);
    EXPECT_TRUE(same_bytes(four, blurred(grid, record(n, n, 10.0f * 0.35f, 4))));
    EXPECT_TRUE(same_bytes(four, twin(grid, n, n, 3.5f, 4)));
}

TEST(FastBlur, NoPassesLeavesTheGridButReportsMemory) {
    tb::reset();
    // make_bridge<0> sends callbacks to recorder 0. The bridge is stored globally, so every export
    // reports to it until it is replaced.
    velun::native_bridge.store(tb::make_bridge<0>());
    // Zero and negative pass counts both mean no passes, and the call still returns true.
    for (int32_t passes : {0, -1}) {
        auto grid = terrain(40, 30, 5);
        const auto before = grid;
        auto p = record(40, 30, 2.0f, passes);
        EXPECT_TRUE(FastBlur_Process(&p, grid.data()));
        EXPECT_TRUE(same_bytes(grid, before));
    }
    // Each call allocates and then releases once, so two calls leave four entries, in this order.
    EXPECT_EQ(tb::recorder(0).slots(),
              (std::vector<std::string>{"allocated", "released", "allocated", "released"}));
    // Stores the do-nothing bridge again so that later tests do not write into recorder 0.
    velun::native_bridge.store(velun::do_nothing_bridge);
}

TEST(FastBlur, ConstantGridStaysConstant) {
    std::vector<float> grid(size_t(50) * 40, 0.7f);
    // A box average of equal values is that value. The tolerance covers truncation and the inexact
    // inverse over three passes.
    for (float v : blurred(grid, record(50, 40, 2.7f, 3))) ASSERT_NEAR(v, 0.7f, 1e-6f);
}

TEST(FastBlur, ThreadCountDoesNotChangeTheResult) {
    const auto grid = terrain(300, 170, 8);
    const auto p = record(300, 170, 6.3f, 2);
    std::vector<float> one, eight;
    {
        // global_control caps TBB's parallelism only within this scope. The next block raises the
        // cap to 8.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = blurred(grid, p);
    }
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
        eight = blurred(grid, p);
    }
    // Byte equality means that how rows are split among threads never changes a sum.
    EXPECT_TRUE(same_bytes(one, eight));
}

// The figure is one byte per cell, at least 64 MiB, through the bridge stored last. The grids are
// never touched with passes 0, so their pages are never made.
TEST(FastBlur, ReportsItsMemoryThroughTheStoredBridge) {
    const struct {
        int32_t side;
        double bytes;
    } cases[] = {{8192, 67108864.0}, {10000, 100000000.0}, {64, 67108864.0}};
    for (const auto& c : cases) {
        tb::reset();
        velun::native_bridge.store(tb::make_bridge<1>());
        // The buffer holds side x side floats and is never written before the zero-pass call.
        const std::unique_ptr<float[]> grid(new float[size_t(c.side) * size_t(c.side)]);
        const auto p = record(c.side, c.side, 1.0f, 0);
        EXPECT_TRUE(FastBlur_Process(&p, grid.get()));
        if (c.side == 64) {  // the four-pass export always blurs, so only where that is cheap
            // The buffer was never written, so the four-pass run, which does blur, is given
            // defined values first.
            std::fill(grid.get(), grid.get() + 64 * 64, 0.5f);
            EXPECT_TRUE(FastBlur4_Process(&p, grid.get()));
        }
        const auto allocated = tb::recorder(1).of("allocated");
        const auto released = tb::recorder(1).of("released");
        ASSERT_GE(allocated.size(), 1u);
        // Reports come in pairs: there are as many releases as allocations, and each carries the
        // same figure.
        ASSERT_EQ(allocated.size(), released.size());
        for (size_t i = 0; i < allocated.size(); ++i) {
            EXPECT_EQ(allocated[i].value, c.bytes) << c.side;
            EXPECT_EQ(released[i].value, c.bytes) << c.side;
        }
        // Recorder 0 stays empty, so the reports went only to the bridge stored last.
        EXPECT_TRUE(tb::recorder(0).calls.empty());
    }
    // The do-nothing record again: nothing reaches the recorders.
    tb::reset();
    velun::native_bridge.store(velun::do_nothing_bridge);
    auto grid = terrain(16, 16, 1);
    const auto p = record(16, 16, 1.0f, 1);
    EXPECT_TRUE(FastBlur_Process(&p, grid.data()));
    // Recorder 1 stays empty too: with do_nothing_bridge stored, the reports go nowhere.
    EXPECT_TRUE(tb::recorder(1).calls.empty());
}

TEST(FastBlur, BadInputIsRejectedBeforeAnything) {
    tb::reset();
    velun::native_bridge.store(tb::make_bridge<0>());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case breaks one rule: a side under 2, a cell count over 2^29 or past 32 bits, or a NaN
    // or negative radius. Both exports are covered.
    const struct {
        const char* name;
        FastBlurParameters p;
        bool four;
    } cases[] = {
        {"width 1", record(1, 8, 1.0f, 1), false},
        {"height 1", record(8, 1, 1.0f, 1), true},
        {"width 0", record(0, 8, 1.0f, 1), false},
        {"negative height", record(8, -4, 1.0f, 1), false},
        {"one cell past 2^29", record(32768, 16385, 1.0f, 1), false},
        {"70000 squared", record(70000, 70000, 1.0f, 1), true},
        {"NaN radius", record(8, 8, nan, 1), false},
        {"NaN radius, four passes", record(8, 8, nan, 1), true},
        {"negative radius", record(8, 8, -1.0f, 1), false},
        {"negative radius, four passes", record(8, 8, -0.5f, 1), true},
    };
    std::vector<float> grid(64, 0.25f);
    for (const auto& c : cases) {
        EXPECT_FALSE(c.four ? FastBlur4_Process(&c.p, grid.data()) : FastBlur_Process(&c.p, grid.data())) << c.name;
    }
    const auto p = record(8, 8, 1.0f, 1);
    EXPECT_FALSE(FastBlur_Process(nullptr, grid.data()));
    EXPECT_FALSE(FastBlur4_Process(nullptr, grid.data()));
    EXPECT_FALSE(FastBlur_Process(&p, nullptr));
    EXPECT_FALSE(FastBlur4_Process(&p, nullptr));
    // No refused call, including the null ones, may write to the grid.
    for (float v : grid) ASSERT_EQ(v, 0.25f);
    // Recorder 0 is empty, so refusal comes before the memory report. A zero-pass call does
    // report.
    EXPECT_TRUE(tb::recorder(0).calls.empty());
    velun::native_bridge.store(velun::do_nothing_bridge);

    EXPECT_TRUE(fastblur::accepts(record(16384, 32768, 1.0f, 1), 1.0f));  // exactly 2^29 cells
    // A 2 x 2 grid with radius 0 sits at the lower limits and is still accepted.
    EXPECT_TRUE(fastblur::accepts(record(2, 2, 0.0f, 1), 1e30f));
}

}  // namespace
