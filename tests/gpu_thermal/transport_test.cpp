// Talus transport and weathering on small hand-made fixtures whose outcome is known.
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <numeric>

#include "gpu_thermal/naive_thermal.h"
#include "support/field_buffers.h"
#include "support/same_bits.h"
#include "thermal/kernels.h"
#include "thermal/rounds.h"

namespace {

using naive::Field;
using test_grids::from_buffer;
using test_grids::to_buffer;

struct Step {
    Field heights, loose, outflow;
};

// Kernels 2 and 3 with a given slope grid.
Step plain_transport(const Field& heights, const Field& loose, const Field& slope, float threshold, float removal,
                     const Field* removal_mask = nullptr) {
    sycl::queue q;
    auto bh = to_buffer(heights), bl = to_buffer(loose), bs = to_buffer(slope);
    auto bm = to_buffer(removal_mask ? *removal_mask : Field(1, 1, 1.0f));
    sycl::buffer<float, 2> out{bh.get_range()}, nl{bh.get_range()}, nh{bh.get_range()};
    thermal::submit_outflow(q, bh, bl, bs, out, nl, threshold);
    thermal::submit_gather(q, bl, bs, bh, bm, out, nl, nh, threshold, removal, removal_mask != nullptr, false);
    return {from_buffer(nh), from_buffer(nl), from_buffer(out)};
}

double total(const Field& f) { return std::accumulate(f.v.begin(), f.v.end(), 0.0); }

// One whole plain round (kernels 1, 2, 3) on a 5 x 5 peak with loose material on it.
TEST(Transport, WorkedPlainRoundOnAPeak) {
    Field heights(5, 5), loose(5, 5);
    heights.at(2, 2) = 1.0f;
    loose.at(2, 2) = 0.5f;
    ThermalParameters p{};
    p.width = p.height = 5;
    p.extent = 5.0f;
    p.height_scale = 1.0f;
    p.talus_angle = 10.0f;  // threshold 0.17 against the peak's slope 0.7
    p.weathering_rate = 0.0f;
    const auto v = thermal::derive_round_values(p, 5, 1.0f, 1);

    sycl::queue q;
    auto bh = to_buffer(heights), bl = to_buffer(loose), bw = to_buffer(Field(5, 5)), bm = to_buffer(Field(1, 1, 1));
    sycl::buffer<float, 2> slope{bh.get_range()}, out{bh.get_range()}, nl{bh.get_range()}, nh{bh.get_range()};
    const thermal::WeatheringValues w{v.slope_scale, v.talus_slope, v.convexity_weight, v.slope_weight,
                                      v.cell_scale,  0.0f,          false};
    thermal::submit_weathering(q, bh, bl, bw, bm, slope, w);
    thermal::submit_outflow(q, bh, bl, slope, out, nl, v.talus_threshold);
    thermal::submit_gather(q, bl, slope, bh, bm, out, nl, nh, v.talus_threshold, 0.0f, false, false);
    const Field h = from_buffer(nh), l = from_buffer(nl), o = from_buffer(out), s = from_buffer(slope);

    EXPECT_NEAR(s.at(2, 2), 0.7f, 1e-6f);
    EXPECT_NEAR(o.at(2, 2), 6.8284f, 1e-6f);
    EXPECT_NEAR(h.at(2, 2), 0.9f, 1e-6f);
    EXPECT_NEAR(l.at(2, 2), 0.4f, 1e-6f);
    for (auto [y, x] : {std::pair{1, 2}, {3, 2}, {2, 1}, {2, 3}}) {
        EXPECT_NEAR(h.at(y, x), 0.0146447f, 1e-6f);
        EXPECT_NEAR(l.at(y, x), 0.0146447f, 1e-6f);
    }
    for (auto [y, x] : {std::pair{1, 1}, {1, 3}, {3, 1}, {3, 3}}) {
        EXPECT_NEAR(h.at(y, x), 0.0103553f, 1e-6f);
        EXPECT_NEAR(l.at(y, x), 0.0103553f, 1e-6f);
    }
    for (int x = 0; x < 5; ++x) EXPECT_EQ(h.at(0, x), 0.0f);
    EXPECT_NEAR(total(h), 1.0, 1e-6);
    EXPECT_NEAR(total(l), 0.5, 1e-6);
    EXPECT_EQ(total(from_buffer(bw)), 0.0);  // no weathering at rate 0
}

// A cell at (2, 2) whose only lower neighbour is (2, 3), 0.6 below it.
struct OneSlope {
    Field heights{6, 5, 1.0f}, loose{6, 5}, slope{6, 5, 10.0f};
    OneSlope() {
        heights.at(2, 3) = 0.4f;
        heights.at(2, 4) = 0.4f;
        loose.at(2, 2) = 0.3f;
    }
};

TEST(Transport, SingleSteepSlopeMovesItsWholeShare) {
    struct Case {
        const char* name;
        float loose;
        float removal;
        float sender_change;    // height and layer of (2, 2)
        float receiver_change;  // height and layer of (2, 3)
    };
    const Case cases[] = {
        {"ordinary", 0.3f, 0.0f, -0.06f, 0.06f},
        {"more than the drop", 0.9f, 0.0f, -0.12f, 0.12f},  // sends at most its outflow 0.6
        {"arrivals removed", 0.3f, 1.0f, -0.06f, 0.0f},
        {"half removed", 0.3f, 0.5f, -0.06f, 0.03f},
        {"no loose material", 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneSlope f;
        f.loose.at(2, 2) = c.loose;
        const Step s = plain_transport(f.heights, f.loose, f.slope, 0.5f, c.removal);
        EXPECT_NEAR(s.outflow.at(2, 2), 0.6f, 1e-6f);
        EXPECT_NEAR(s.heights.at(2, 2), 1.0f + c.sender_change, 1e-6f);
        EXPECT_NEAR(s.loose.at(2, 2), c.loose + c.sender_change, 1e-6f);
        EXPECT_NEAR(s.heights.at(2, 3), 0.4f + c.receiver_change, 1e-6f);
        EXPECT_NEAR(s.loose.at(2, 3), c.receiver_change, 1e-6f);
        // Nobody else had material to give.
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x)
                if (!((y == 2 && x == 2) || (y == 2 && x == 3))) {
                    EXPECT_EQ(s.heights.at(y, x), f.heights.at(y, x)) << y << "," << x;
                    EXPECT_EQ(s.loose.at(y, x), 0.0f) << y << "," << x;
                }
    }
}

// A removal mask scales the removal per receiving cell; a mask of 0 keeps everything.
TEST(Transport, RemovalMaskScalesTheRemoval) {
    OneSlope f;
    Field mask(6, 5, 1.0f);
    mask.at(2, 3) = 0.0f;
    const Step kept = plain_transport(f.heights, f.loose, f.slope, 0.5f, 1.0f, &mask);
    EXPECT_NEAR(kept.loose.at(2, 3), 0.06f, 1e-6f);
    mask.at(2, 3) = 0.5f;
    const Step halved = plain_transport(f.heights, f.loose, f.slope, 0.5f, 1.0f, &mask);
    EXPECT_NEAR(halved.loose.at(2, 3), 0.03f, 1e-6f);
}

// Slopes at or below the threshold move nothing: the next grids equal the current ones.
TEST(Transport, NothingMovesBelowTheThreshold) {
    const Field heights = naive::random_field(12, 10, 3u, 0.0f, 5.0f);
    const Field loose = naive::random_field(12, 10, 4u, 0.0f, 1.0f);
    Field slope = naive::random_field(12, 10, 5u, 0.0f, 0.5f);
    slope.at(4, 4) = 0.5f;  // exactly at the threshold still counts as below
    const Step s = plain_transport(heights, loose, slope, 0.5f, 0.0f);
    EXPECT_TRUE(test_grids::same_bits(s.heights, heights));
    EXPECT_TRUE(test_grids::same_bits(s.loose, loose));
    EXPECT_EQ(total(s.outflow), 0.0);
}

// Material sent towards the border leaves the level; border cells keep heights and layer.
TEST(Transport, BorderIsASink) {
    const int W = 6, H = 6;
    Field heights(W, H, 0.0f), loose(W, H, 0.2f), slope(W, H, 10.0f);
    for (int y = 1; y < H - 1; ++y)
        for (int x = 1; x < W - 1; ++x) heights.at(y, x) = 1.0f + 0.1f * float(x + y);
    const Step s = plain_transport(heights, loose, slope, 0.5f, 0.0f);
    double interior_lost = 0.0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (naive::interior(heights, y, x)) {
                interior_lost += double(heights.at(y, x)) - s.heights.at(y, x);
            } else {
                EXPECT_EQ(s.heights.at(y, x), heights.at(y, x)) << y << "," << x;
                EXPECT_EQ(s.loose.at(y, x), loose.at(y, x)) << y << "," << x;
            }
        }
    // Interior exchanges cancel out, so the level loses exactly the shares sent to border
    // cells: 0.2 * sum of drop * min(layer, outflow) / outflow over interior-to-border pairs.
    double to_border = 0.0;
    for (int y = 1; y < H - 1; ++y)
        for (int x = 1; x < W - 1; ++x) {
            const double sent = s.outflow.at(y, x), share = std::min(0.2, sent) / sent;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    if (naive::interior(heights, y + dy, x + dx)) continue;
                    const double drop = double(heights.at(y, x)) - heights.at(y + dy, x + dx);
                    to_border += (dx && dy ? 0.7071 : 1.0) * drop * share;
                }
        }
    EXPECT_GT(interior_lost, 0.01);
    EXPECT_NEAR(interior_lost, 0.2 * to_border, 1e-5);
}

// In a directed round level ground still sheds material along the direction vector.
TEST(Transport, DirectedRoundMovesMaterialOnLevelGround) {
    const int W = 7, H = 7;
    Field heights(W, H, 2.0f), loose(W, H), dir_x(W, H), dir_y(W, H);
    loose.at(3, 3) = 1.0f;
    dir_x.at(3, 3) = 1.0f;  // towards increasing columns
    sycl::queue q;
    auto bh = to_buffer(heights), bl = to_buffer(loose), bx = to_buffer(dir_x), by = to_buffer(dir_y),
         bm = to_buffer(Field(1, 1, 1.0f));
    sycl::buffer<float, 2> out{bh.get_range()}, nl{bh.get_range()}, nh{bh.get_range()};
    thermal::submit_directed_outflow(q, bh, bl, bx, by, out, nl);
    thermal::submit_directed_gather(q, bl, bh, out, bx, by, bm, nl, nh, 0.0f, false, true);
    const Field l = from_buffer(nl), o = from_buffer(out);

    const float outflow = 1.0f + 2.0f * 0.7071f;
    EXPECT_NEAR(o.at(3, 3), outflow, 1e-6f);
    EXPECT_NEAR(l.at(3, 3), 1.0f - 0.14f, 1e-6f);
    EXPECT_NEAR(l.at(3, 4), 0.14f / outflow, 1e-6f);
    EXPECT_NEAR(l.at(2, 4), 0.14f * 0.7071f / outflow, 1e-6f);
    EXPECT_NEAR(l.at(4, 4), 0.14f * 0.7071f / outflow, 1e-6f);
    for (auto [y, x] : {std::pair{3, 2}, {2, 3}, {4, 3}, {2, 2}, {4, 2}}) EXPECT_EQ(l.at(y, x), 0.0f);
    EXPECT_NEAR(total(l), 1.0, 1e-6);
}

// Weathering: flat ground never weathers, a lone peak does, a thick layer shields it, a mask of
// 0 stops it, and a cell never weathers more than its slope.
TEST(Weathering, WhereBedrockTurnsLoose) {
    ThermalParameters p{};
    p.width = p.height = 5;
    p.extent = 5.0f;
    p.height_scale = 1.0f;
    p.talus_angle = 10.0f;
    p.weathering_rate = 1.0f;
    struct Case {
        const char* name;
        float peak;
        float layer;
        float mask;
        float rate;
        bool settling;
        bool weathers;
    };
    const Case cases[] = {
        {"flat", 0.0f, 0.0f, 1.0f, 1.0f, false, false},
        {"flat while settling", 0.0f, 0.0f, 1.0f, 1.0f, true, false},
        {"peak", 1.0f, 0.0f, 1.0f, 1.0f, false, true},
        {"shielded peak", 1.0f, 7.0f, 1.0f, 1.0f, false, false},
        {"masked peak", 1.0f, 0.0f, 0.0f, 1.0f, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Field heights(5, 5), loose(5, 5, c.layer);
        heights.at(2, 2) = c.peak;
        auto v = thermal::derive_round_values(p, 5, 1.0f, 1);
        if (c.settling) v.talus_slope = 0.0f;
        sycl::queue q;
        auto bh = to_buffer(heights), bl = to_buffer(loose), bw = to_buffer(Field(5, 5));
        auto bm = to_buffer(Field(5, 5, c.mask));
        sycl::buffer<float, 2> slope{bh.get_range()};
        thermal::submit_weathering(q, bh, bl, bw, bm, slope,
                                   {v.slope_scale, v.talus_slope, v.convexity_weight, v.slope_weight, v.cell_scale,
                                    c.rate, true});
        const Field w = from_buffer(bw), l = from_buffer(bl);
        EXPECT_EQ(w.at(2, 2) > 0.0f, c.weathers);
        EXPECT_EQ(l.at(2, 2), c.layer + w.at(2, 2));
        if (c.peak == 0.0f) {
            EXPECT_EQ(total(w), 0.0);
        }
    }
    // A huge rate is capped by the slope in height units: 0.7 on the peak.
    Field heights(5, 5), loose(5, 5);
    heights.at(2, 2) = 1.0f;
    const auto v = thermal::derive_round_values(p, 5, 1.0f, 1);
    sycl::queue q;
    auto bh = to_buffer(heights), bl = to_buffer(loose), bw = to_buffer(Field(5, 5)), bm = to_buffer(Field(1, 1));
    sycl::buffer<float, 2> slope{bh.get_range()};
    thermal::submit_weathering(q, bh, bl, bw, bm, slope,
                               {v.slope_scale, v.talus_slope, v.convexity_weight, v.slope_weight, v.cell_scale, 1e6f,
                                false});
    EXPECT_NEAR(from_buffer(bw).at(2, 2), 0.7f, 1e-6f);
}

// The directed weathering's direction on a ramp of slope 0.5 along the columns, where the
// gradient is (0.5, 0) and the world slope t is 0.5: stretched below the talus slope,
// shrunk with the cube above it, zero at half of it or less.
TEST(Weathering, DirectionFollowsTheRatioToTheTalusSlope) {
    struct Case {
        float talus_slope;
        float factor;
    };
    const Case cases[] = {
        {0.5f, 1.0f},     // t equals the talus slope
        {1.0f, 0.0f},     // t is exactly half of it
        {2.0f, 0.0f},     // below half
        {0.75f, 1.5f},    // between: q = 1.5
        {0.25f, 0.125f},  // above: q^3 = 0.125
    };
    const int W = 7, H = 5;
    Field heights(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) heights.at(y, x) = 0.5f * float(x);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.talus_slope);
        sycl::queue q;
        auto bh = to_buffer(heights), bl = to_buffer(Field(W, H)), bw = to_buffer(Field(W, H)),
             bm = to_buffer(Field(1, 1));
        sycl::buffer<float, 2> dx{bh.get_range()}, dy{bh.get_range()};
        thermal::submit_directed_weathering(q, bh, bl, bw, bm, dx, dy, {1.0f, c.talus_slope, 0.0f, 0.0f, 1.0f, 0.0f, false});
        const Field fx = from_buffer(dx), fy = from_buffer(dy);
        for (int y = 1; y < H - 1; ++y)
            for (int x = 1; x < W - 1; ++x) {
                EXPECT_EQ(fx.at(y, x), 0.5f * c.factor) << y << "," << x;
                EXPECT_EQ(fy.at(y, x), 0.0f) << y << "," << x;
            }
    }
}

}  // namespace
