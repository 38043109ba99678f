// The dune kernels on small fixtures: against the plain twin (one worker thread, so the
// gathered sums arrive in the twin's order) and against the cases the definitions fix.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include "dunes/kernels.h"
#include "gpu_dunes/device_fields.h"
#include "gpu_dunes/naive_dunes.h"
#include "support/gpu_devices.h"

namespace {

namespace hst = hostsycl::testing;
using dunes_test::Field;
using dunes_test::from_device;
using dunes_test::Grid;
using dunes_test::same_bits;
using dunes_test::to_device;
using gpu_test::device_case;

sycl::range<2> range_of(const Field& f) { return {size_t(f.H), size_t(f.W)}; }

struct WindOut {
    Field x, y, exposure;
};

// The wind-field kernel alone, over a given smoothed surface.
WindOut device_wind(sycl::queue& q, const Field& smoothed, const Field& heights, float c) {
    Grid s = to_device(q, smoothed), h = to_device(q, heights);
    Grid wx(range_of(heights), q), wy(range_of(heights), q), e(range_of(heights), q);
    arrakis::submit_wind_field(q, range_of(heights), c, 1.0f / c, s.get(), h.get(), wx.get(), wy.get(), e.get());
    return {from_device(wx), from_device(wy), from_device(e)};
}

class DuneKernels : public gpu_test::DeviceTestWithParam<device_case> {
protected:
    void SetUp() override {
        DeviceTestWithParam::SetUp();
        hst::set_thread_count(1);
        queue = gpu_test::open_queue(GetParam());
    }
    std::unique_ptr<sycl::queue> queue;
};

// Smoothing, directions and exposure on a rough terrain match the twin bit for bit.
TEST_P(DuneKernels, WindFieldMatchesTheTwin) {
    const Field heights = naive_dunes::random_field(40, 40, 3u, 0.0f, 30.0f);
    const naive_dunes::Units u{2.5f, 1.0f / 2.5f, 1.0f};
    sycl::queue& q = *queue;
    Grid h = to_device(q, heights);
    Grid scratch(range_of(heights), q), smoothed(range_of(heights), q);
    Grid wx(range_of(heights), q), wy(range_of(heights), q), e(range_of(heights), q);
    arrakis::submit_smoothing(q, 40, h.get(), scratch.get(), smoothed.get());
    arrakis::submit_wind_field(q, range_of(heights), u.c, u.inverse, smoothed.get(), h.get(), wx.get(), wy.get(),
                               e.get());
    const naive_dunes::Wind twin = naive_dunes::wind_field(heights, u);
    EXPECT_TRUE(same_bits(from_device(smoothed), naive_dunes::smooth(heights)));
    EXPECT_TRUE(same_bits(from_device(wx), twin.x));
    EXPECT_TRUE(same_bits(from_device(wy), twin.y));
    const Field exposure = from_device(e);
    EXPECT_TRUE(same_bits(exposure, twin.exposure));
    // The fixture reaches all three exposure regimes.
    std::set<int> regimes;
    for (float v : exposure.v) regimes.insert(v == 0.0f ? 0 : (v == 1.0f ? 2 : 1));
    EXPECT_EQ(regimes.size(), 3u);
}

// Flat ground: free-stream wind and full exposure. Planes rising along +x turn the wind
// back past slope 1; across the wind the deflection stops growing at 6 slope units.
TEST_P(DuneKernels, DirectionsOnPlanes) {
    const float c = 0.5f;
    struct Case {
        const char* name;
        float slope_x, slope_y;
        float wind_x, wind_y;
    };
    const float limit = 1.0f / std::sqrt(37.0f);
    const Case cases[] = {{"flat", 0.0f, 0.0f, 1.0f, 0.0f},
                          {"gentle along x", 0.5f, 0.0f, 1.0f, 0.0f},
                          {"steep along x", 2.0f, 0.0f, -1.0f, 0.0f},
                          {"across, below the limit", 0.0f, 3.0f, 1.0f / std::sqrt(10.0f), -3.0f / std::sqrt(10.0f)},
                          {"across, at 10", 0.0f, 10.0f, limit, -6.0f * limit},
                          {"across, at 40", 0.0f, 40.0f, limit, -6.0f * limit}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Field plane(16, 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) plane.at(x, y) = c * (k.slope_x * float(x) + k.slope_y * float(y));
        const WindOut w = device_wind(*queue, plane, Field(16, 16), c);
        for (int y = 1; y < 15; ++y)
            for (int x = 1; x < 15; ++x) {
                ASSERT_NEAR(w.x.at(x, y), k.wind_x, 1e-5f) << x << "," << y;
                ASSERT_NEAR(w.y.at(x, y), k.wind_y, 1e-5f) << x << "," << y;
            }
        if (k.slope_x == 0.0f && k.slope_y == 0.0f) {
            for (float e : w.exposure.v) ASSERT_EQ(e, 1.0f);
        }
    }
}

// Exposure from the terrain upwind (free-stream wind): a rise of 0.27 c one cell upwind
// shelters fully, rises of 0.1 c per step leave the cell fully exposed, and the walk wraps
// from the first column to the last.
TEST_P(DuneKernels, ExposureLimits) {
    const float c = 10.0f;
    Field heights(32, 32);
    heights.at(9, 3) = 2.7f;  // shelters (10, 3)
    heights.at(9, 6) = 2.69f;  // nearly shelters (10, 6)
    for (int k = 1; k <= 16; ++k) heights.at(20 - k, 9) = float(k);  // 0.1 c per step ahead of (20, 9)
    heights.at(31, 12) = 2.7f;  // upwind of (0, 12), across the edge
    heights.at(8, 15) = 2 * 1.85f;  // two steps upwind of (10, 15): horizon 1.85
    const WindOut w = device_wind(*queue, Field(32, 32), heights, c);
    EXPECT_EQ(w.exposure.at(10, 3), 0.0f);
    EXPECT_GT(w.exposure.at(10, 6), 0.0f);
    EXPECT_LT(w.exposure.at(10, 6), 0.01f);
    EXPECT_EQ(w.exposure.at(20, 9), 1.0f);
    EXPECT_EQ(w.exposure.at(0, 12), 0.0f);
    EXPECT_NEAR(w.exposure.at(10, 15), 0.5f, 1e-6f);
    EXPECT_EQ(w.exposure.at(5, 20), 1.0f);
    // The wall itself looks up at nothing.
    EXPECT_EQ(w.exposure.at(9, 3), 1.0f);
}

struct SandGrids {
    Field sand, exposure, wind_x, wind_y;
};

Field saltate(sycl::queue& q, const SandGrids& g, float c, uint32_t iteration) {
    Grid s = to_device(q, g.sand), e = to_device(q, g.exposure), wx = to_device(q, g.wind_x),
         wy = to_device(q, g.wind_y), change = to_device(q, Field(g.sand.W, g.sand.H));
    arrakis::submit_saltation(q, range_of(g.sand), c, iteration, s.get(), e.get(), wx.get(), wy.get(), change.get());
    return from_device(change);
}

naive_dunes::Wind as_wind(const SandGrids& g) { return {g.wind_x, g.wind_y, g.exposure}; }

// Random sand, wind and exposure (with exact zeros and ones): the same gains and losses as
// the twin, and every released grain lands somewhere.
TEST_P(DuneKernels, SaltationMatchesTheTwinAndConservesSand) {
    const int W = 40, H = 40;
    SandGrids g{naive_dunes::random_field(W, H, 5u, 0.0f, 2.0f), naive_dunes::random_field(W, H, 6u, -0.3f, 1.3f),
                Field(W, H), Field(W, H)};
    for (float& e : g.exposure.v) e = std::clamp(e, 0.0f, 1.0f);
    g.sand.at(3, 3) = 0.0f;
    const Field angle = naive_dunes::random_field(W, H, 7u, -1.2f, 1.2f);
    for (size_t i = 0; i < angle.v.size(); ++i) {
        g.wind_x.v[i] = std::cos(angle.v[i]);
        g.wind_y.v[i] = std::sin(angle.v[i]);
    }
    for (uint32_t iteration : {0u, 7u}) {
        SCOPED_TRACE(iteration);
        const Field change = saltate(*queue, g, 1.0f, iteration);
        naive_dunes::State twin{Field(W, H), g.sand, Field(W, H), Field(W, H)};
        naive_dunes::saltation(twin, as_wind(g), 1.0f, iteration);
        EXPECT_TRUE(same_bits(change, twin.sand_change));
        EXPECT_NEAR(change.sum(), 0.0, 1e-4);
        EXPECT_GT(change.at(3, 3), -1e-9f) << "a bare cell releases nothing";
    }
}

// One grain on flat, fully exposed ground travels 16 hops: 2.4 to 20 cells along x and at most
// 4 cells sideways. Bare and sheltered cells release nothing.
TEST_P(DuneKernels, SaltationHopsOnFlatGround) {
    const int W = 64, H = 64;
    SandGrids g{Field(W, H), Field(W, H, 1.0f), Field(W, H, 1.0f), Field(W, H)};
    g.sand.at(10, 30) = 5.0f;
    g.exposure.at(40, 30) = 0.0f;  // sheltered, with sand
    g.sand.at(40, 30) = 5.0f;
    const float c = 2.0f;  // releases 0.5 * c = 1 from a fully exposed cell
    for (uint32_t iteration = 0; iteration < 6; ++iteration) {
        const Field change = saltate(*queue, g, c, iteration);
        double landed = 0.0, mx = 0.0, my = 0.0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                if (x == 10 && y == 30) continue;
                const float v = change.at(x, y);
                if (v == 0.0f) continue;
                ASSERT_GT(v, 0.0f);
                ASSERT_GE(x, 11);
                ASSERT_LE(x, 31);
                ASSERT_LE(std::abs(y - 30), 5);
                landed += v;
                mx += v * (x + 0.5);
                my += v * (y + 0.5);
            }
        EXPECT_NEAR(landed, 1.0, 1e-5);
        EXPECT_NEAR(change.at(10, 30), -1.0f, 1e-6f);
        // The landing point is the splat's centre of mass (no clamping this far from an edge).
        EXPECT_GE(mx / landed, 10.0 + 2.4 - 1e-3);
        EXPECT_LE(mx / landed, 11.0 + 20.0 + 1e-3);
        EXPECT_LE(std::abs(my / landed - 30.5), 4.5);
        EXPECT_EQ(change.at(40, 30), 0.0f) << "the sheltered cell released";
    }
}

// Where a grain at (5, 31) lands after one hop along +y (exposure 0.5: no second hop), from
// the generator's draws for that cell.
float landing_row(uint32_t iteration, int W, int H) {
    naive_dunes::Rng rng(5u + 31u * uint32_t(W) + iteration * uint32_t(W) * uint32_t(H));
    const float m = float(rng.next()) * 1.3969839e-10f + 0.4f;
    const float vy = rng.uniform() - 0.5f, vx = rng.uniform() - 0.5f;
    const float jy = 0.25f * vy / std::sqrt(vx * vx + vy * vy);
    rng.next();
    const float y = 31.0f + float(rng.next()) * 2.3050234e-10f;
    return std::fmod(y + (m * 1.0f + jy) + float(H), float(H));
}

double row_sum(const Field& f, int y) {
    double s = 0.0;
    for (int x = 0; x < f.W; ++x) s += f.at(x, y);
    return s;
}

// Sand that hops across the right edge comes in at the left; the deposit does not wrap: a
// landing point within half a cell of an edge puts its whole share on the edge row.
TEST_P(DuneKernels, SaltationWrapsThePathButNotTheDeposit) {
    const int W = 32, H = 32;
    SandGrids g{Field(W, H), Field(W, H, 1.0f), Field(W, H, 1.0f), Field(W, H)};
    g.sand.at(31, 16) = 1.0f;
    const Field change = saltate(*queue, g, 2.0f, 0);
    double left = 0.0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < 24; ++x) left += change.at(x, y);
    EXPECT_NEAR(left, 1.0, 1e-5) << "a grain from column 31 travels at least 2.4 cells: it wraps";

    SandGrids edge{Field(W, H), Field(W, H, 0.5f), Field(W, H, 0.0f), Field(W, H, 1.0f)};
    edge.sand.at(5, 31) = 1.0f;
    int below_bottom = -1, past_wrap = -1;
    for (uint32_t i = 0; i < 200 && (below_bottom < 0 || past_wrap < 0); ++i) {
        const float y = landing_row(i, W, H);
        if (y >= 31.5f) below_bottom = int(i);
        if (y < 0.5f) past_wrap = int(i);
    }
    ASSERT_GE(below_bottom, 0);
    ASSERT_GE(past_wrap, 0);
    // Exposure 0.5 with c = 4 releases the whole unit of sand.
    const Field stays = saltate(*queue, edge, 4.0f, uint32_t(below_bottom));
    EXPECT_EQ(row_sum(stays, 0), 0.0) << "no share wraps to the top row";
    EXPECT_NEAR(row_sum(stays, 31), 0.0, 1e-6) << "released and landed in the bottom row";
    const Field wrapped = saltate(*queue, edge, 4.0f, uint32_t(past_wrap));
    EXPECT_NEAR(row_sum(wrapped, 0), 1.0, 1e-6);
    EXPECT_EQ(row_sum(wrapped, 1), 0.0);
    EXPECT_NEAR(row_sum(wrapped, 31), -1.0, 1e-6) << "only the release stays in the bottom row";
}

Field avalanche(sycl::queue& q, const Field& heights, const Field& sand, float threshold, bool halve) {
    Grid h = to_device(q, heights), s = to_device(q, sand), change = to_device(q, Field(heights.W, heights.H));
    arrakis::submit_avalanche(q, range_of(heights), threshold, halve, h.get(), s.get(), change.get());
    return from_device(change);
}

// Flows from one sand-covered cell: one lower side neighbour gets half its flow (a quarter
// with halving), q equal flows share q f / (q + 1), bare ground never moves, and nothing
// crosses an edge.
TEST_P(DuneKernels, AvalancheFlows) {
    const float T = 0.3f, d = 2.0f;
    const float f = 0.6f * d + 0.4f * (d - T);
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> lower;  // side neighbours of (2, 2) lower by d
        float sand;
        bool halve;
        float expected_moved;
    };
    const Case cases[] = {{"one side neighbour", {{3, 2}}, 10.0f, false, f / 2},
                          {"one side neighbour, halved", {{3, 2}}, 10.0f, true, f / 4},
                          {"three equal flows", {{3, 2}, {1, 2}, {2, 1}}, 10.0f, false, 3 * f / 4},
                          {"four equal flows", {{3, 2}, {1, 2}, {2, 1}, {2, 3}}, 10.0f, false, 4 * f / 5},
                          {"limited by the sand", {{3, 2}}, 0.25f, false, 0.25f},
                          {"bare ground", {{3, 2}, {1, 2}}, 0.0f, false, 0.0f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Field heights(5, 5, 10.0f), sand(5, 5);
        sand.at(2, 2) = k.sand;
        for (auto [x, y] : k.lower) heights.at(x, y) = 10.0f - d;
        const Field change = avalanche(*queue, heights, sand, T, k.halve);
        EXPECT_NEAR(change.at(2, 2), -k.expected_moved, 1e-5f);
        for (auto [x, y] : k.lower) EXPECT_NEAR(change.at(x, y), k.expected_moved / float(k.lower.size()), 1e-5f);
        EXPECT_NEAR(change.sum(), 0.0, 1e-5);
    }
    // A corner cell high above the rest sends only to its three neighbours inside the grid.
    Field heights(5, 5), sand(5, 5);
    heights.at(0, 0) = 5.0f;
    sand.at(0, 0) = 100.0f;
    const Field change = avalanche(*queue, heights, sand, T, false);
    EXPECT_LT(change.at(0, 0), 0.0f);
    EXPECT_GT(change.at(1, 0), 0.0f);
    EXPECT_GT(change.at(0, 1), 0.0f);
    EXPECT_GT(change.at(1, 1), 0.0f);
    EXPECT_NEAR(change.sum(), 0.0, 1e-5);
}

// A sand plane rising along x exactly at the threshold holds in the full sweeps and moves
// in the halving sweeps at threshold 0.
TEST_P(DuneKernels, AvalancheAtTheThreshold) {
    const float T = 0.5f;
    Field heights(8, 8), sand(8, 8, 4.0f);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) heights.at(x, y) = T * float(x);
    const Field full = avalanche(*queue, heights, sand, T, false);
    for (float v : full.v) EXPECT_EQ(v, 0.0f);
    const Field halving = avalanche(*queue, heights, sand, 0.0f, true);
    EXPECT_LT(halving.at(7, 4), 0.0f) << "the top column loses sand";
    EXPECT_GT(halving.at(0, 4), 0.0f) << "the bottom column gains";
    EXPECT_NEAR(halving.sum(), 0.0, 1e-4);
}

// Random sand over random ground: one full sweep and one halving sweep, each with its apply,
// against the twin.
TEST_P(DuneKernels, AvalancheAndApplyMatchTheTwin) {
    const int W = 32, H = 32;
    const Field ground = naive_dunes::random_field(W, H, 8u, 0.0f, 3.0f);
    Field sand = naive_dunes::random_field(W, H, 9u, -1.0f, 2.0f);
    for (float& s : sand.v) s = std::max(s, 0.0f);
    naive_dunes::State twin = naive_dunes::initialise(ground, sand);

    sycl::queue& q = *queue;
    Grid h = to_device(q, ground), s = to_device(q, sand), bedrock(range_of(ground), q);
    Grid lines(range_of(ground), q), change(range_of(ground), q);
    arrakis::submit_initialise(q, range_of(ground), h.get(), s.get(), bedrock.get(), lines.get(), change.get());
    for (bool halve : {false, true}) {
        const float T = halve ? 0.0f : 0.4f;
        arrakis::submit_avalanche(q, range_of(ground), T, halve, h.get(), s.get(), change.get());
        arrakis::submit_apply(q, range_of(ground), s.get(), h.get(), bedrock.get(), change.get());
        naive_dunes::avalanche(twin, T, halve);
        naive_dunes::apply(twin);
    }
    EXPECT_TRUE(same_bits(from_device(h), twin.heights));
    EXPECT_TRUE(same_bits(from_device(s), twin.sand));
    EXPECT_TRUE(same_bits(from_device(bedrock), ground));
    EXPECT_TRUE(same_bits(from_device(change), Field(W, H)));
    EXPECT_TRUE(same_bits(from_device(lines), Field(W, H)));
    EXPECT_NEAR(twin.sand.sum(), sand.sum(), 1e-3);
}

Field device_streamlines(sycl::queue& q, const Field& wind_x, const Field& wind_y) {
    Grid wx = to_device(q, wind_x), wy = to_device(q, wind_y), lines = to_device(q, Field(wind_x.W, wind_x.H));
    arrakis::submit_streamlines(q, range_of(wind_x), wx.get(), wy.get(), lines.get());
    return from_device(lines);
}

// 32 x 32: four lines of two steps, the second of weight 0.7.
TEST_P(DuneKernels, StreamlinesOfTheSmallestMap) {
    const Field lines = device_streamlines(*queue, Field(32, 32, 1.0f), Field(32, 32));
    EXPECT_NEAR(lines.sum(), 2.8, 1e-5);
}

// Uniform wind along +x keeps each line in the two rows around its start; a turning wind
// field matches the twin.
TEST_P(DuneKernels, StreamlinesFollowTheWind) {
    const int W = 64, H = 64;
    const Field lines = device_streamlines(*queue, Field(W, H, 1.0f), Field(W, H));
    std::set<int> rows;
    for (uint32_t s = 0; s < uint32_t(W * H / 256); ++s) {
        naive_dunes::Rng rng(s);
        rng.uniform();
        const float y = rng.uniform() * float(H) - 0.5f;
        const int low = std::clamp(int(std::floor(y)), 0, H - 2);
        rows.insert(low);
        rows.insert(low + 1);
    }
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (lines.at(x, y) != 0.0f) {
                EXPECT_TRUE(rows.count(y)) << "row " << y;
            }
    // Four steps a line: weights 0, 0.35, 0.7, 0.35.
    EXPECT_NEAR(lines.sum(), 16 * 1.4, 1e-4);

    Field wx(W, H), wy(W, H);
    const Field angle = naive_dunes::random_field(W, H, 11u, -3.0f, 3.0f);
    for (size_t i = 0; i < angle.v.size(); ++i) {
        wx.v[i] = std::cos(angle.v[i]);
        wy.v[i] = std::sin(angle.v[i]);
    }
    EXPECT_TRUE(same_bits(device_streamlines(*queue, wx, wy), naive_dunes::streamlines({wx, wy, Field(W, H)})));
}

INSTANTIATE_TEST_SUITE_P(Devices, DuneKernels, ::testing::Values(device_case::host_cpu, device_case::discrete_gpu),
                         [](const auto& info) { return gpu_test::name_of(info.param); });

}  // namespace
