// The pyramid level and pit filling on the device, against hand cases and the plain twin.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/resampling.h"
#include "gpu_color_transport/device_grids.h"
#include "support/library_halving.h"

namespace {

using ct_test::Field;
using ct_test::from_buffer;
using ct_test::same_bits;
using ct_test::Simulation;
using ct_test::to_buffer;
using color_transport::LaplacianLevel;
using test_grids::library_halving;

class ColorTransportPyramid : public gpu_test::DeviceTest {};

// Down one level and straight back up, with nothing raised, gives the grid back.
TEST_F(ColorTransportPyramid, CreateThenReconstructRestoresTheGrid) {
    for (auto [W, H] : {std::pair{16, 16}, {8, 6}, {1, 1}, {12, 2}}) {
        SCOPED_TRACE(testing::Message() << W << "x" << H);
        sycl::queue q;
        const Field input = naive_ct::random_field(W, H, 4u, -3.0f, 9.0f);
        auto values = to_buffer(input);
        ColorTransportParameters p = ct_test::record(W, H);
        {
            LaplacianLevel root(values, q);
            auto child = root.create_subsequent_level(p);
            EXPECT_EQ(child->finer, &root);
            EXPECT_EQ(child->extent, resampling::halved_range(root.extent));
            EXPECT_TRUE(same_bits(from_buffer(child->raised).v, std::vector<float>(child->extent.size(), 0.0f)));
            child->reconstruct(p);
        }
        const Field back = from_buffer(values);
        for (size_t i = 0; i < input.cells(); ++i) EXPECT_NEAR(back.v[i], input.v[i], 2e-5f) << i;
    }
}

// Fine rows 4 and 5 of six take coarse row 2 and neighbour rows 1 and (clamped) 2; cell (0, 0)
// takes all of coarse cell (0, 0).
TEST_F(ColorTransportPyramid, UpsamplingTapsOfASixRowGrid) {
    sycl::queue q;
    Field coarse(2, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x) coarse.at(y, x) = float(10 * y + x);
    Field fine(4, 6, 0.0f);
    auto fine_values = to_buffer(fine);
    auto coarse_values = to_buffer(coarse);
    LaplacianLevel root(fine_values, q);
    {
        // Zero detail, then rebuild from the hand-made coarse grid.
        sycl::host_accessor d(root.detail, sycl::write_only);
        for (size_t y = 0; y < 6; ++y)
            for (size_t x = 0; x < 4; ++x) d[sycl::id<2>(y, x)] = 0.0f;
    }
    LaplacianLevel child(coarse_values, q, &root);
    child.reconstruct(ct_test::record(4, 6));
    const Field out = from_buffer(fine_values);
    EXPECT_FLOAT_EQ(out.at(0, 0), coarse.at(0, 0));
    // Row 5: cy 2, ny clamps to 2. Row 4: cy 2, ny 1. Column 0: cx 0, nx clamps to 0.
    EXPECT_FLOAT_EQ(out.at(5, 0), (9 * 20.0f + 3 * 20.0f + 3 * 20.0f + 20.0f) / 16);
    EXPECT_FLOAT_EQ(out.at(4, 0), (9 * 20.0f + 3 * 10.0f + 3 * 20.0f + 10.0f) / 16);
    EXPECT_FLOAT_EQ(out.at(4, 1), (9 * 20.0f + 3 * 10.0f + 3 * 21.0f + 11.0f) / 16);
}

// The reconstruction drops the detail wherever a raised coarse cell is among the four taps.
TEST_F(ColorTransportPyramid, RaisedCoarseCellsDropTheDetail) {
    sycl::queue q;
    const Field input = naive_ct::random_field(8, 8, 5u, 0.0f, 1.0f);
    auto values = to_buffer(input);
    LaplacianLevel root(values, q);
    ColorTransportParameters p = ct_test::record(8, 8);
    auto child = root.create_subsequent_level(p);
    Field coarse = from_buffer(child->values);
    {
        sycl::host_accessor r(child->raised, sycl::write_only);
        r[sycl::id<2>(1, 1)] = 1.0f;
    }
    child->reconstruct(p);
    const Field out = from_buffer(values);
    Field raised(4, 4, 0.0f);
    raised.at(1, 1) = 1.0f;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const auto t = naive_ct::taps(y, x, coarse);
            const bool touched = naive_ct::tap_sum(raised, t) > 0.0f;
            const float smooth = naive_ct::tap_sum(coarse, t) * 0.0625f;
            if (touched)
                EXPECT_EQ(out.at(y, x), smooth) << y << " " << x;
            else
                EXPECT_NEAR(out.at(y, x), input.at(y, x), 2e-6f) << y << " " << x;
        }
}

Field one_pass(const Field& in, Field& raised) {
    Simulation sim(Field(4, 4, 0.0f), Field(4, 4, 0.0f));
    auto values = to_buffer(in);
    auto marks = to_buffer(raised);
    sycl::buffer<float, 2> scratch(values.get_range());
    sim.object->fill_pits(values, scratch, marks);
    raised = from_buffer(marks);
    return from_buffer(values);
}

// Hand cases of one pass: what rises, what is marked, how many neighbours count.
TEST_F(ColorTransportPyramid, OnePassOfPitFilling) {
    {
        SCOPED_TRACE("single pit rises to its second-lowest neighbour");
        Field h(3, 3, 5.0f);
        h.at(0, 0) = 2.0f;
        h.at(0, 1) = 3.0f;
        h.at(1, 1) = 1.0f;
        Field raised(3, 3, 0.0f);
        const Field out = one_pass(h, raised);
        EXPECT_EQ(out.at(1, 1), 3.0f);
        EXPECT_EQ(raised.at(1, 1), 1.0f);
        // The lowest corner: neighbours 3, 5, 1 -> second lowest 3 >= 2: raised to 3.
        EXPECT_EQ(out.at(0, 0), 3.0f);
        // Cell (0, 1) has 2 and 1 below it: unchanged and unmarked.
        EXPECT_EQ(out.at(0, 1), 3.0f);
        EXPECT_EQ(raised.at(0, 1), 0.0f);
    }
    {
        SCOPED_TRACE("flat ground is marked without change");
        Field h(4, 3, 2.5f);
        Field raised(4, 3, 0.0f);
        const Field out = one_pass(h, raised);
        EXPECT_TRUE(same_bits(out.v, h.v));
        EXPECT_TRUE(same_bits(raised.v, std::vector<float>(12, 1.0f)));
    }
    {
        SCOPED_TRACE("one column: a single neighbour is the second lowest");
        Field h(1, 2);
        h.at(0, 0) = 1.0f;
        h.at(1, 0) = 4.0f;
        Field raised(1, 2, 0.0f);
        const Field out = one_pass(h, raised);
        EXPECT_EQ(out.at(0, 0), 4.0f);
        EXPECT_EQ(out.at(1, 0), 4.0f);  // 1 < 4: not raised, not marked
        EXPECT_EQ(raised.at(1, 0), 0.0f);
    }
    {
        SCOPED_TRACE("marks persist: a pass never clears");
        Field h = naive_ct::random_field(6, 5, 8u, 0.0f, 1.0f);
        Field raised(6, 5, 1.0f);
        one_pass(h, raised);
        EXPECT_TRUE(same_bits(raised.v, std::vector<float>(30, 1.0f)));
    }
    {
        SCOPED_TRACE("random grids against the twin");
        // 1 x 1: no neighbour, so the cell rises to the search's starting value.
        for (auto [W, H] : {std::pair{13, 9}, {1, 1}, {1, 4}}) {
            const Field h = naive_ct::random_field(W, H, 9u, 0.0f, 1.0f);
            Field raised(W, H, 0.0f), twin_raised(W, H, 0.0f);
            Field twin = h;
            naive_ct::fill_pass(twin, twin_raised);
            const Field out = one_pass(h, raised);
            EXPECT_TRUE(same_bits(out.v, twin.v)) << W << " x " << H;
            EXPECT_TRUE(same_bits(raised.v, twin_raised.v)) << W << " x " << H;
        }
        Field raised(1, 1, 0.0f);
        EXPECT_EQ(one_pass(Field(1, 1, 0.5f), raised).at(0, 0), 3.40282347e+38f);
    }
}

// The two-grid pass keeps the larger of the cell and its second-lowest neighbour.
TEST_F(ColorTransportPyramid, TwoGridPassTakesTheMaximum) {
    const Field h = naive_ct::random_field(7, 6, 12u, 0.0f, 1.0f);
    Simulation sim(Field(4, 4, 0.0f), Field(4, 4, 0.0f));
    auto values = to_buffer(h);
    sycl::buffer<float, 2> scratch(values.get_range());
    sim.object->fill_pits(values, scratch);
    const Field out = from_buffer(values);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x) EXPECT_EQ(out.at(y, x), std::max(naive_ct::second_lowest(h, y, x), h.at(y, x)));
}

Field multilevel(const Field& h) {
    Simulation sim(h, Field(h.W, h.H, 0.0f));
    {
        sycl::host_accessor a(sim.object->filled_heights, sycl::write_only);
        for (int y = 0; y < h.H; ++y)
            for (int x = 0; x < h.W; ++x) a[sycl::id<2>(size_t(y), size_t(x))] = h.at(y, x);
    }
    sim.object->fill_pits_multilevel();
    return from_buffer(sim.object->filled_heights);
}

// Below 512 columns there is no child: the heights stay exactly as they were. From 512 up the
// pyramid matches the twin; short grids stop making children at the first odd level.
TEST_F(ColorTransportPyramid, MultilevelFillingByWidth) {
    const Field narrow = naive_ct::terrain(300, 20, 3u, 10.0f);
    EXPECT_TRUE(same_bits(multilevel(narrow).v, narrow.v));

    for (auto [W, H] : {std::pair{512, 8}, {1024, 16}, {1024, 6}, {1030, 4}}) {
        SCOPED_TRACE(testing::Message() << W << "x" << H);
        const Field h = naive_ct::terrain(W, H, 4u, 10.0f);
        const Field out = multilevel(h);
        const Field twin = naive_ct::fill_pits_multilevel(h, W, library_halving);
        EXPECT_TRUE(same_bits(out.v, twin.v));
        EXPECT_FALSE(same_bits(out.v, h.v)) << "the filling changed nothing";
    }
    // A flat grid stays flat through the whole pyramid.
    const Field flat(512, 4, 1.25f);
    const Field out = multilevel(flat);
    for (float v : out.v) EXPECT_NEAR(v, 1.25f, 1e-6f);
}

}  // namespace
