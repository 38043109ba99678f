// The one-pass weathering and outflow with the gather that follows it, against one round of
// the plain twin, bit for bit, on 1 and 8 worker threads.
#include <gtest/gtest.h>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include <cstddef>
#include <string>
#include <tuple>

#include "gpu_thermal/naive_thermal.h"
#include "support/field_buffers.h"
#include "support/same_bits.h"
#include "thermal/kernels.h"

namespace {

using naive::Field;
using test_grids::from_buffer;
using test_grids::same_bits;
using test_grids::to_buffer;

// Plain uses the derived talus threshold. Settling zeroes the talus slope and threshold. Directed
// runs the directed kernels and also compares the direction grids.
enum class Round { plain, settling, directed };

struct LevelSize {
    int W, H;
};

// Odd and single-row or single-column levels, and one large enough to split into many chunks.
const LevelSize level_sizes[] = {{1, 1}, {1, 5}, {6, 1}, {3, 4}, {9, 7}, {33, 17}, {131, 67}};

using Param = std::tuple<LevelSize, Round, bool, std::size_t>;

class FusedRound : public ::testing::TestWithParam<Param> {
protected:
    // Restores the worker thread count after every case, so the 1 or 8 set in the test does not
    // carry into later tests.
    void TearDown() override { hostsycl::testing::set_thread_count(0); }
};

TEST_P(FusedRound, MatchesOneRoundOfTheTwin) {
    const auto [size, round, use_masks, threads] = GetParam();
    hostsycl::testing::set_thread_count(threads);
    const int W = size.W, H = size.H;
    ThermalParameters p{};
    p.width = W;
    p.height = H;
    p.extent = 2.0f * float(W);  // cell scale 2: the threshold lies among the slopes below
    p.height_scale = 1.0f;
    p.talus_angle = 30.0f;
    p.weathering_focus = 0.6f;
    p.weathering_rate = 4.0f;
    p.removal = 0.25f;
    naive::Derived d = naive::derive(p, W);
    // The zeroed values go into both the kernel's WeatheringValues and the twin's Derived, so both
    // sides see the same settling setup.
    if (round == Round::settling) d.talus_slope = d.talus_threshold = 0.0f;
    const bool directed = round == Round::directed;

    // Steep enough that some cells pass the threshold and others do not; layers from empty
    // (nothing can leave) to thick (the outflow limits what leaves).
    const Field heights = naive::random_field(W, H, 31u + unsigned(W), 0.0f, 2.0f);
    const Field loose = naive::random_field(W, H, 32u + unsigned(H), 0.0f, 3.0f);
    const Field weathering = naive::random_field(W, H, 33u, 0.0f, 1.0f);
    const Field wmask = naive::random_field(W, H, 34u, 0.0f, 1.5f);
    const Field rmask = naive::random_field(W, H, 35u, 0.0f, 1.0f);

    // No explicit wait is needed: from_buffer's host accessors block until the submitted kernels
    // have finished with each buffer.
    sycl::queue q;
    auto bh = to_buffer(heights), bl = to_buffer(loose), bw = to_buffer(weathering), bwm = to_buffer(wmask),
         brm = to_buffer(rmask);
    const sycl::range<2> r = bh.get_range();
    // out, next_loose and next_heights are always compared. dx and dy are written and compared
    // only in directed rounds.
    sycl::buffer<float, 2> out{r}, next_loose{r}, next_heights{r}, dx{r}, dy{r};
    // Positional aggregate initialisation, so the order must match WeatheringValues. The mask
    // buffers are always passed; use_masks decides whether they are read.
    const thermal::WeatheringValues v{d.slope_scale, d.talus_slope,     d.convexity, d.slope_weight,
                                      d.cell_scale,  p.weathering_rate, use_masks};
    if (directed) {
        // The fused kernel updates bw and bl in place, and the gather then reads bl, so the order
        // of the two submissions matters.
        thermal::submit_directed_weathering_outflow(q, bh, bl, bw, bwm, dx, dy, out, next_loose, v);
        // The final true passes the gather's directed flag, which in kernels_test.cpp is shown to
        // pick only the step factor.
        thermal::submit_directed_gather(q, bl, bh, out, dx, dy, brm, next_loose, next_heights, p.removal, use_masks,
                                        true);
    } else {
        thermal::submit_weathering_outflow(q, bh, bl, bw, bwm, out, next_loose, v, d.talus_threshold);
        thermal::submit_gather_of_outflow(q, bl, bh, brm, out, next_loose, next_heights, p.removal, use_masks);
    }

    // The twin works on copies: nl and nw are changed in place, and slope, ndx and ndy receive its
    // intermediate slope and directions.
    Field nl = loose, nw = weathering, slope(W, H), ndx(W, H), ndy(W, H);
    naive::weathering_kernel(heights, nl, nw, use_masks ? &wmask : nullptr, d, p.weathering_rate, directed, &slope,
                             &ndx, &ndy);
    // Transport gets the twin's post-weathering loose layer nl, matching the fused pass, which
    // computes outflow from the layer it has just weathered.
    const naive::Transport t = naive::transport(heights, nl, &slope, d.talus_threshold, &ndx, &ndy,
                                                use_masks ? &rmask : nullptr, p.removal, directed, directed);

    // bw is compared because the fused kernel rewrites the weathering grid in place.
    EXPECT_TRUE(same_bits(from_buffer(bw), nw));
    EXPECT_TRUE(same_bits(from_buffer(out), t.outflow));
    EXPECT_TRUE(same_bits(from_buffer(next_loose), t.loose));
    EXPECT_TRUE(same_bits(from_buffer(next_heights), t.heights));
    if (directed) {
        EXPECT_TRUE(same_bits(from_buffer(dx), ndx));
        EXPECT_TRUE(same_bits(from_buffer(dy), ndy));
    }
}

// For example, a 9x7 directed case with masks on 8 threads is named "9x7DirectedMasksOn8".
std::string name_of(const ::testing::TestParamInfo<Param>& info) {
    const auto [size, round, masks, threads] = info.param;
    const char* kind = round == Round::plain ? "Plain" : round == Round::settling ? "Settling" : "Directed";
    return std::to_string(size.W) + "x" + std::to_string(size.H) + kind + (masks ? "Masks" : "") + "On" +
           std::to_string(threads);
}

// Seven sizes, three round kinds, masks on and off, and two thread counts give 84 cases.
INSTANTIATE_TEST_SUITE_P(Rounds, FusedRound,
                         ::testing::Combine(::testing::ValuesIn(level_sizes),
                                            ::testing::Values(Round::plain, Round::settling, Round::directed),
                                            ::testing::Bool(), ::testing::Values(std::size_t(1), std::size_t(8))),
                         name_of);

}  // namespace
