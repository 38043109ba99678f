// Flow pit-filling passes on the small grids of their definition, and the pyramid by width,
// odd sizes and short grids included.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gpu_flow/flow_grids.h"
#include "support/library_halving.h"

namespace {

using flow_test::Field;
using flow_test::from_buffer;
using flow_test::same_bits;
using flow_test::Simulation;
using flow_test::to_buffer;
using test_grids::library_halving;

// Values are listed row by row, W per row.
Field grid(int W, int H, std::vector<float> v) {
    Field f(W, H);
    f.v = std::move(v);
    return f;
}

struct PassCase {
    std::string name;
    Field heights, mask_before;
    // The number of fill passes run on both the device and the twin.
    int passes;
    // What the case is about, by hand; the whole grids are also compared with the twin.
    std::function<void(const Field& heights, const Field& mask)> check;
};

class FlowPits : public gpu_test::DeviceTest {};

TEST_F(FlowPits, PassesOnSmallGrids) {
    // Heights equal the column index, so column 0 is the lowest in every row.
    Field ramp(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) ramp.at(y, x) = float(x);
    // Read together, the cases show that a cell at or below the second-lowest of its neighbours
    // rises to that value and is flagged. The pit's neighbours sort as 4, 5, so its 1 rises to 5.
    // A single lower neighbour of 1 still lets 5 rise to 9. Two equal lowest neighbours of 2 leave
    // the 5 alone.
    const std::vector<PassCase> cases = {
        {"pit", grid(3, 3, {5, 5, 5, 5, 1, 4, 5, 5, 5}), Field(3, 3, 0.0f), 1,
         [](const Field& h, const Field& m) {
             EXPECT_EQ(h.at(1, 1), 5.0f);
             EXPECT_EQ(m.at(1, 1), 1.0f);
         }},
        {"peak", grid(3, 3, {1, 1, 1, 1, 9, 1, 1, 1, 1}), Field(3, 3, 0.0f), 1,
         [](const Field& h, const Field& m) {
             EXPECT_EQ(h.at(1, 1), 9.0f);
             EXPECT_EQ(m.at(1, 1), 0.0f);
         }},
        {"one lower neighbour", grid(3, 3, {9, 9, 9, 9, 5, 9, 1, 9, 9}), Field(3, 3, 0.0f), 1,
         [](const Field& h, const Field& m) {
             EXPECT_EQ(h.at(1, 1), 9.0f);
             EXPECT_EQ(m.at(1, 1), 1.0f);
         }},
        {"two equal lowest", grid(3, 3, {2, 2, 9, 9, 5, 9, 9, 9, 9}), Field(3, 3, 0.0f), 1,
         [](const Field& h, const Field& m) {
             EXPECT_EQ(h.at(1, 1), 5.0f);
             EXPECT_EQ(m.at(1, 1), 0.0f);
         }},
        {"flat", Field(4, 2, 3.0f), Field(4, 2, 0.0f), 1,
         [](const Field& h, const Field& m) {
             // Every flat cell equals its second-lowest neighbour, so nothing moves but every cell
             // is flagged.
             EXPECT_TRUE(same_bits(h.v, Field(4, 2, 3.0f).v));
             EXPECT_TRUE(same_bits(m.v, Field(4, 2, 1.0f).v));
         }},
        {"column-index ramp, one pass", ramp, Field(4, 3, 0.0f), 1,
         [](const Field& h, const Field& m) {
             // After one pass, the top and bottom cells of column 0 take 1. The middle cell has
             // two neighbours at 0, so it stays at 0 and is only flagged.
             EXPECT_EQ(h.at(0, 0), 1.0f);
             EXPECT_EQ(h.at(2, 0), 1.0f);
             EXPECT_EQ(h.at(1, 0), 0.0f);
             EXPECT_EQ(m.at(1, 0), 1.0f);
             for (int y = 0; y < 3; ++y)
                 for (int x = 1; x < 4; ++x) EXPECT_EQ(h.at(y, x), float(x));
         }},
        {"column-index ramp, two passes", ramp, Field(4, 3, 0.0f), 2,
         [](const Field& h, const Field&) {
             // The second pass lifts the middle cell as well, because its column-0 neighbours are
             // now at 1.
             for (int y = 0; y < 3; ++y) EXPECT_EQ(h.at(y, 0), 1.0f);
             for (int y = 0; y < 3; ++y)
                 for (int x = 1; x < 4; ++x) EXPECT_EQ(h.at(y, x), float(x));
         }},
        {"one row: an end cell takes its single neighbour", grid(4, 1, {0, 5, 6, 2}), Field(4, 1, 0.0f), 1,
         [](const Field& h, const Field&) {
             // An end cell has a single neighbour, whose value it takes: 0 rises to 5 and 2 rises
             // to 6.
             EXPECT_EQ(h.at(0, 0), 5.0f);
             EXPECT_EQ(h.at(0, 3), 6.0f);
         }},
        {"flags persist", grid(3, 1, {1, 2, 3}), Field(3, 1, 1.0f), 1,
         [](const Field&, const Field& m) { EXPECT_TRUE(same_bits(m.v, Field(3, 1, 1.0f).v)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The simulation's own field is only 4×4; fill_pits works on the buffers handed to it,
        // whatever the case's size.
        Simulation sim(Field(4, 4, 0.0f));
        auto heights = to_buffer(c.heights);
        auto mask = to_buffer(c.mask_before);
        sycl::buffer<float, 2> scratch(heights.get_range());
        Field twin = c.heights, twin_mask = c.mask_before;
        for (int i = 0; i < c.passes; ++i) {
            // Device and twin advance pass by pass, so the two-pass case compares the state after
            // both passes.
            sim.object->fill_pits(heights, scratch, mask);
            naive_ct::fill_pass(twin, twin_mask);
        }
        const Field out = from_buffer(heights), out_mask = from_buffer(mask);
        EXPECT_TRUE(same_bits(out.v, twin.v));
        EXPECT_TRUE(same_bits(out_mask.v, twin_mask.v));
        c.check(out, out_mask);
    }
}

Field multilevel(const Field& h) {
    Simulation sim(h);
    {
        // The write-only accessor closes at the brace, before the fill reads working_heights.
        sycl::host_accessor a(sim.object->working_heights, sycl::write_only);
        for (int y = 0; y < h.H; ++y)
            for (int x = 0; x < h.W; ++x) a[sycl::id<2>(size_t(y), size_t(x))] = h.at(y, x);
    }
    sim.object->fill_pits_multilevel();
    return from_buffer(sim.object->working_heights);
}

// Below 512 columns nothing changes; a flat grid stays flat; other widths match the twin,
// odd sizes and grids with fewer rows than levels included.
TEST_F(FlowPits, PyramidByWidth) {
    const Field narrow = naive_ct::terrain(511, 9, 2u, 10.0f);
    // At 511 columns the output stays bit-identical to the input.
    EXPECT_TRUE(same_bits(multilevel(narrow).v, narrow.v));
    const Field flat(512, 512, 0.75f);
    // The flat grid is checked to within 1e-6 rather than bit for bit.
    for (float v : multilevel(flat).v) ASSERT_NEAR(v, 0.75f, 1e-6f);
    // These shapes use 10, 7, 3 and 1 rows, with widths from 512 to 2048, including an odd width.
    for (auto [W, H] : {std::pair{512, 10}, {1030, 7}, {1024, 3}, {2048, 1}}) {
        SCOPED_TRACE(testing::Message() << W << "x" << H);
        const Field h = naive_ct::terrain(W, H, 7u, 10.0f);
        const Field out = multilevel(h);
        EXPECT_TRUE(same_bits(out.v, naive_ct::fill_pits_multilevel(h, W, library_halving, false).v));
    }
    // Odd on every level: the rebuild stays inside each coarse grid and keeps the heights finite.
    const Field odd = naive_ct::terrain(513, 1030, 8u, 10.0f);
    const Field out = multilevel(odd);
    for (float v : out.v) ASSERT_TRUE(std::isfinite(v));
    // The odd grid must actually change, so the finiteness check cannot pass on an untouched copy.
    EXPECT_FALSE(same_bits(out.v, odd.v));
}

}  // namespace
