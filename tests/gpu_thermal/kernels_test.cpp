// Every thermal kernel against its plain twin on random grids, bit for bit.
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <ostream>
#include <string>
#include <tuple>

#include "gpu_thermal/naive_thermal.h"
#include "support/field_buffers.h"
#include "support/same_bits.h"
#include "thermal/kernels.h"
#include "thermal/rounds.h"

namespace {

using naive::Field;
using test_grids::from_buffer;
using test_grids::same_bits;
using test_grids::to_buffer;

struct Size {
    int W, H;
};

// Odd, non-square, single-cell and single-row levels alongside ordinary ones.
const Size sizes[] = {{1, 1}, {1, 6}, {7, 1}, {2, 3}, {5, 5}, {17, 9}, {32, 33}};

// A square W-by-W record with fixed extent, height scale, talus angle, rate and removal. Only the
// weathering focus and W vary between cases.
ThermalParameters record(float focus, int W) {
    ThermalParameters p{};
    p.width = W;
    p.height = W;
    p.extent = 40.0f;
    p.height_scale = 1.5f;
    p.talus_angle = 30.0f;
    p.weathering_focus = focus;
    p.weathering_rate = 3.0f;
    p.removal = 0.3f;
    return p;
}

// Positional aggregate initialisation: the field order must match WeatheringValues.
thermal::WeatheringValues values_of(const naive::Derived& d, float rate, bool mask) {
    return thermal::WeatheringValues{d.slope_scale, d.talus_slope, d.convexity, d.slope_weight,
                                     d.cell_scale, rate,          mask};
}

class WeatheringKernels : public ::testing::TestWithParam<std::tuple<Size, float, bool, bool>> {};

TEST_P(WeatheringKernels, MatchTwin) {
    const auto [size, focus, use_mask, settling] = GetParam();
    const int W = size.W, H = size.H;
    const ThermalParameters p = record(focus, W);
    naive::Derived d = naive::derive(p, W);
    // Zeroing happens once, before the loop, so the plain and the directed pass both see the
    // settling values.
    if (settling) d.talus_slope = d.talus_threshold = 0.0f;
    // Heights steep enough that t crosses the talus slope in places; loose thick enough in
    // places to shield the bedrock completely.
    const Field heights = naive::random_field(W, H, 11u + W * 7u + H, 0.0f, 6.0f);
    // Loose thickness up to 40, so the layer is thick in some cells and thin in others.
    const Field loose = naive::random_field(W, H, 12u + W, 0.0f, 40.0f);
    const Field weathering = naive::random_field(W, H, 13u + H, 0.0f, 2.0f);
    // The mask range runs past both 0 and 1, so out-of-range mask values are compared too.
    const Field mask = naive::random_field(W, H, 14u, -0.5f, 1.5f);

    // Each pass builds a fresh queue and fresh buffers because the weathering kernels rewrite bl
    // and bw in place. Reusing them would feed the directed pass the plain pass's output.
    for (bool directed : {false, true}) {
        SCOPED_TRACE(directed ? "directed" : "plain");
        sycl::queue q;
        auto bh = to_buffer(heights), bl = to_buffer(loose), bw = to_buffer(weathering), bm = to_buffer(mask);
        // Only the kind of output being tested is compared: slope in plain passes, dx and dy in
        // directed passes. The unused grids are left unwritten.
        sycl::buffer<float, 2> slope{bh.get_range()}, dx{bh.get_range()}, dy{bh.get_range()};
        const auto v = values_of(d, p.weathering_rate, use_mask);
        if (directed)
            thermal::submit_directed_weathering(q, bh, bl, bw, bm, dx, dy, v);
        else
            thermal::submit_weathering(q, bh, bl, bw, bm, slope, v);

        Field nl = loose, nw = weathering, ns(W, H), ndx(W, H), ndy(W, H);
        naive::weathering_kernel(heights, nl, nw, use_mask ? &mask : nullptr, d, p.weathering_rate, directed, &ns,
                                 &ndx, &ndy);
        EXPECT_TRUE(same_bits(from_buffer(bl), nl));
        EXPECT_TRUE(same_bits(from_buffer(bw), nw));
        // Weathering must not change the heights buffer.
        EXPECT_TRUE(same_bits(from_buffer(bh), heights));
        if (directed) {
            EXPECT_TRUE(same_bits(from_buffer(dx), ndx));
            EXPECT_TRUE(same_bits(from_buffer(dy), ndy));
        } else {
            EXPECT_TRUE(same_bits(from_buffer(slope), ns));
        }
    }
}

// Seven sizes, five focus values, mask on or off, and settling on or off give 140 cases.
INSTANTIATE_TEST_SUITE_P(Grids, WeatheringKernels,
                         ::testing::Combine(::testing::ValuesIn(sizes), ::testing::Values(0.0f, 0.2f, 0.25f, 0.7f, 1.0f),
                                            ::testing::Bool(), ::testing::Bool()));

class TransportKernels : public ::testing::TestWithParam<std::tuple<Size, bool, bool>> {};

TEST_P(TransportKernels, MatchTwin) {
    const auto [size, use_mask, directed] = GetParam();
    const int W = size.W, H = size.H;
    const Field heights = naive::random_field(W, H, 21u + W, 0.0f, 3.0f);
    // Some layers empty, some negative: the formulas pass them through.
    const Field loose = naive::random_field(W, H, 22u + H, -0.1f, 1.0f);
    const Field slope = naive::random_field(W, H, 23u, 0.0f, 2.0f);
    const Field dir_x = naive::random_field(W, H, 24u, -1.0f, 1.0f);
    const Field dir_y = naive::random_field(W, H, 25u, -1.0f, 1.0f);
    const Field mask = naive::random_field(W, H, 26u, 0.0f, 1.2f);
    // Fixed values, so the twin and the kernels get identical threshold and removal.
    const float threshold = 0.8f, removal = 0.35f;

    sycl::queue q;
    auto bh = to_buffer(heights), bl = to_buffer(loose), bs = to_buffer(slope), bx = to_buffer(dir_x),
         by = to_buffer(dir_y), bm = to_buffer(mask);
    sycl::buffer<float, 2> out{bh.get_range()}, next_loose{bh.get_range()}, next_heights{bh.get_range()};
    if (directed) {
        // The directed outflow reads the direction grids instead of the slope, and takes no
        // threshold.
        thermal::submit_directed_outflow(q, bh, bl, bx, by, out, next_loose);
        thermal::submit_directed_gather(q, bl, bh, out, bx, by, bm, next_loose, next_heights, removal, use_mask,
                                        true);
    } else {
        thermal::submit_outflow(q, bh, bl, bs, out, next_loose, threshold);
        // The last false is the gather's directed flag. The threshold is passed again because the
        // plain gather reads the slope as well.
        thermal::submit_gather(q, bl, bs, bh, bm, out, next_loose, next_heights, threshold, removal, use_mask, false);
    }
    // The twin receives the slope and both direction grids; its directed flags choose which it
    // uses.
    const naive::Transport t = naive::transport(heights, loose, &slope, threshold, &dir_x, &dir_y,
                                                use_mask ? &mask : nullptr, removal, directed, directed);
    EXPECT_TRUE(same_bits(from_buffer(out), t.outflow));
    EXPECT_TRUE(same_bits(from_buffer(next_loose), t.loose));
    EXPECT_TRUE(same_bits(from_buffer(next_heights), t.heights));
}

INSTANTIATE_TEST_SUITE_P(Grids, TransportKernels,
                         ::testing::Combine(::testing::ValuesIn(sizes), ::testing::Bool(), ::testing::Bool()));

// The directed flag of the gather only picks the step factor.
TEST(TransportKernels, PlainGatherWithDirectedFlagUsesTheDirectedStep) {
    const int W = 9, H = 8;
    const Field heights = naive::random_field(W, H, 31u, 0.0f, 3.0f);
    const Field loose = naive::random_field(W, H, 32u, 0.0f, 1.0f);
    const Field slope(W, H, 5.0f);
    sycl::queue q;
    // The mask is a single cell: the gather is called with use_mask false, and the twin gets no
    // mask.
    auto bh = to_buffer(heights), bl = to_buffer(loose), bs = to_buffer(slope), bm = to_buffer(Field(1, 1, 1.0f));
    sycl::buffer<float, 2> out{bh.get_range()}, next_loose{bh.get_range()}, next_heights{bh.get_range()};
    thermal::submit_outflow(q, bh, bl, bs, out, next_loose, 0.5f);
    // A plain outflow followed by a gather with directed = true. The twin mirrors this with
    // directed false and its last flag true.
    thermal::submit_gather(q, bl, bs, bh, bm, out, next_loose, next_heights, 0.5f, 0.0f, false, true);
    const auto t = naive::transport(heights, loose, &slope, 0.5f, nullptr, nullptr, nullptr, 0.0f, false, true);
    EXPECT_TRUE(same_bits(from_buffer(next_heights), t.heights));
    EXPECT_TRUE(same_bits(from_buffer(next_loose), t.loose));
}

struct PyramidCase {
    int W, H;
    bool use_mask;
    float removal;
};

void PrintTo(const PyramidCase& c, std::ostream* os) {
    *os << c.W << "x" << c.H << (c.use_mask ? " with mask" : "") << ", removal " << c.removal;
}

class PyramidKernels : public ::testing::TestWithParam<PyramidCase> {};

// Detail on the fine level, reconstruction from a coarse level whose loose layer covers,
// exposes and partly buries the detail, with and without a removal mask.
TEST_P(PyramidKernels, DetailAndReconstructionMatchTwin) {
    const PyramidCase c = GetParam();
    // Halves each side but keeps at least 1. For example, 5x7 gives 2x3, 9x3 gives 4x1, and 2x2
    // gives 1x1.
    const int cw = c.W > 1 ? c.W / 2 : 1, ch = c.H > 1 ? c.H / 2 : 1;
    ThermalParameters p = record(0.5f, cw);
    p.removal = c.removal;
    p.use_removal_mask = c.use_mask;

    const Field fine = naive::random_field(c.W, c.H, 41u + c.W, 0.0f, 4.0f);
    naive::Level coarse;
    coarse.heights = naive::random_field(cw, ch, 42u, 0.0f, 4.0f);
    // Coarse loose runs from -0.3 to 1.5, so it covers the detail in some cells, exposes it in
    // others and is negative in a few.
    coarse.loose = naive::random_field(cw, ch, 43u, -0.3f, 1.5f);
    coarse.weathering = naive::random_field(cw, ch, 44u, 0.0f, 60.0f);
    coarse.removal_mask = naive::random_field(cw, ch, 45u, 0.0f, 1.0f);
    naive::Level f;
    f.removal_mask = naive::random_field(c.W, c.H, 46u, 0.0f, 1.0f);

    sycl::queue q;
    auto b_fine = to_buffer(fine), b_coarse = to_buffer(coarse.heights);
    sycl::buffer<float, 2> b_detail{b_fine.get_range()};
    thermal::submit_detail(q, b_fine, b_coarse, b_detail);
    f.detail = naive::detail(fine, coarse.heights);
    // ASSERT rather than EXPECT, so reconstruction never runs on a wrong detail grid.
    ASSERT_TRUE(same_bits(from_buffer(b_detail), f.detail));

    // The fine level's own grids are overwritten, never read.
    auto fh = to_buffer(Field(c.W, c.H, 7.0f)), fl = to_buffer(Field(c.W, c.H, 7.0f)),
         fw = to_buffer(Field(c.W, c.H, 7.0f)), fm = to_buffer(f.removal_mask);
    auto cl = to_buffer(coarse.loose), cwt = to_buffer(coarse.weathering), cm = to_buffer(coarse.removal_mask);
    // Positional order: fine heights, coarse heights, fine loose, coarse loose, fine weathering,
    // coarse weathering, detail, fine mask, coarse mask.
    const thermal::ReconstructionGrids grids{fh, b_coarse, fl, cl, fw, cwt, b_detail, fm, cm};
    // Scale factor for the coarse level. In the 16x16 case, cw = 8, so s = 40 / (8 × 1.5) ≈ 3.333.
    const float s = p.extent / (float(cw) * p.height_scale);
    thermal::submit_reconstruction(q, grids, s, c.use_mask, p.removal);

    f.heights = Field(c.W, c.H);
    f.loose = Field(c.W, c.H);
    f.weathering = Field(c.W, c.H);
    // The twin writes into f, whose heights, loose and weathering were just reset to fresh fields,
    // and reads the detail and removal mask already stored in f.
    naive::reconstruct(coarse, f, p, c.use_mask);
    EXPECT_TRUE(same_bits(from_buffer(fh), f.heights));
    EXPECT_TRUE(same_bits(from_buffer(fl), f.loose));
    EXPECT_TRUE(same_bits(from_buffer(fw), f.weathering));
}

// Six cases: square and non-square, odd sizes, a 2x2 level with a 1x1 coarse level, full removal
// and zero removal.
INSTANTIATE_TEST_SUITE_P(Levels, PyramidKernels,
                         ::testing::Values(PyramidCase{16, 16, false, 0.4f}, PyramidCase{16, 12, true, 0.4f},
                                           PyramidCase{10, 6, true, 1.0f}, PyramidCase{5, 7, true, 0.6f},
                                           PyramidCase{9, 3, false, 0.0f}, PyramidCase{2, 2, true, 0.5f}));

// With a coarse level that ran nothing (no loose material), reconstruction gives the fine
// heights back up to rounding and clears loose and weathering.
TEST(PyramidKernels, UntouchedCoarseLevelGivesTheFineHeightsBack) {
    for (Size size : {Size{16, 16}, Size{13, 11}}) {
        // Integer halving. For example, 13x11 gives a 6x5 coarse level.
        const int W = size.W, H = size.H, cw = W / 2, ch = H / 2;
        const Field fine = naive::random_field(W, H, 51u, -5.0f, 5.0f);
        sycl::queue q;
        // The coarse heights come from downsampling the fine field itself, so the detail holds
        // only what the coarse level loses.
        auto bf = to_buffer(fine), bc = to_buffer(naive::downsample_magic(fine));
        sycl::buffer<float, 2> detail{bf.get_range()};
        thermal::submit_detail(q, bf, bc, detail);
        auto fh = to_buffer(Field(W, H, 9.0f)), fl = to_buffer(Field(W, H, 9.0f)), fw = to_buffer(Field(W, H, 9.0f));
        // Coarse loose and weathering are all zero. The 1x1 mask fills both mask slots because
        // use_mask is false.
        auto zl = to_buffer(Field(cw, ch)), zw = to_buffer(Field(cw, ch)), m = to_buffer(Field(1, 1, 1.0f));
        thermal::submit_reconstruction(q, {fh, bc, fl, zl, fw, zw, detail, m, m}, 1.0f, false, 0.5f);
        const Field h = from_buffer(fh), l = from_buffer(fl), w = from_buffer(fw);
        for (size_t i = 0; i < fine.cells(); ++i) {
            // The heights only go through the detail subtraction and its re-addition, so with
            // values within ±5 the result must stay within 2e-6 of the input.
            EXPECT_NEAR(h.v[i], fine.v[i], 2e-6f) << i;
            EXPECT_EQ(l.v[i], 0.0f);
            EXPECT_EQ(w.v[i], 0.0f);
        }
    }
}

}  // namespace
