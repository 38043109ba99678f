// Flow seeding, shuffles, directions and the batch plan against hand draws and the twin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "color_transport/seeding.h"
#include "flow/flow.h"
#include "gpu_flow/naive_flow.h"

namespace {

using naive_ct::Field;

using naive_ct::bits;

// The library's seeding with the flow's mask rule, as the driver calls it.
std::vector<sycl::float2> library_points(int W, int H, uint32_t seed, const Field* mask) {
    // The keep test is !(u >= m) rather than u < m, so a NaN mask value, which fails every
    // comparison, keeps its cell, just as the twin's skip on v >= m does. Passing mask != nullptr
    // lets the library leave out the per-cell mask draw when there is no mask.
    return color_transport::seed_points(W, H, seed, mask != nullptr,
                                        [&](int32_t y, int32_t x, float u) { return !(u >= mask->at(y, x)); });
}

TEST(FlowSeeding, FourByFourWithAndWithoutMask) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Field mask(4, 4);
    // With a width of 4, i % 4 gives each column one value, so columns 0 to 3 hold 0, -1, 1.5 and
    // NaN in every row.
    const float values[] = {0.0f, -1.0f, 1.5f, nan};
    for (size_t i = 0; i < mask.cells(); ++i) mask.v[i] = values[i % 4];
    for (uint32_t seed : {0u, 1u}) {
        SCOPED_TRACE(seed);
        // Both the unmasked and the masked path run, because the mask adds one draw per cell and
        // so shifts every later draw.
        for (const Field* m : {static_cast<const Field*>(nullptr), static_cast<const Field*>(&mask)}) {
            const auto lib = library_points(4, 4, seed, m);
            const auto twin = naive_flow::seed_points(4, 4, seed, m);
            ASSERT_EQ(lib.size(), twin.size());
            for (size_t i = 0; i < lib.size(); ++i) {
                // Comparing bit patterns keeps a difference in the last float bit, or in the sign,
                // from passing as equal.
                EXPECT_EQ(bits(lib[i].x()), bits(twin[i].x));
                EXPECT_EQ(bits(lib[i].y()), bits(twin[i].y));
            }
        }
        // 0 and -1 never seed; 1.5 and NaN always do: columns 2 and 3 of every row.
        const auto lib = library_points(4, 4, seed, &mask);
        // Four rows times the two seeding columns give 8 points, against 16 when there is no mask.
        ASSERT_EQ(lib.size(), 8u);
        // A point lies at its cell corner plus 0.1 plus a scaled draw, so truncating x gives back
        // the column.
        for (const auto& p : lib) EXPECT_GE(int(p.x()), 2);
        EXPECT_EQ(library_points(4, 4, seed, nullptr).size(), 16u);
    }
    // Seed 1 by hand: the first draw is the row of cell (0, 0).
    const uint32_t r1 = naive_ct::xs(1u), r2 = naive_ct::xs(r1);
    const auto first = library_points(4, 4, 1u, nullptr)[0];
    // Without a mask, cell (0, 0) makes exactly two draws from seed 1: the first for y and the
    // second for x. Each is scaled by the spread and offset by 0.1 from the corner in one fused
    // step, which is why std::fma is needed to match bit for bit.
    EXPECT_EQ(bits(first.y()), bits(std::fma(float(r1 * 0x2545F381u - 1u), 1.8626452e-10f, 0.1f)));
    EXPECT_EQ(bits(first.x()), bits(std::fma(float(r2 * 0x2545F381u - 1u), 1.8626452e-10f, 0.1f)));
}

TEST(FlowDirections, EntriesEightSixteenAndTwentyFourBitForBit) {
    // The unshuffled table, recovered through the shuffle's own permutation of seed + 14.
    for (uint32_t seed : {0u, 9u}) {
        const auto table = color_transport::shuffled_directions(seed);
        const auto order = erosion_common::shuffled_direction_order(32, int32_t(seed + 14u));
        for (size_t t = 0; t < 32; ++t) {
            const float angle = float(order[t]) * 0.19634955f;
            EXPECT_EQ(bits(table[t].x()), bits(std::cos(angle)));
            EXPECT_EQ(bits(table[t].y()), bits(std::sin(angle)));
            // Entries 8, 16 and 24 pin exact bits, including their small nonzero components, so
            // the table must come from these float cos and sin calls rather than from rounded
            // exact values.
            if (order[t] == 8) {
                EXPECT_EQ(bits(table[t].x()), bits(-4.3711388e-08f));
                EXPECT_EQ(table[t].y(), 1.0f);
            }
            if (order[t] == 16) {
                EXPECT_EQ(table[t].x(), -1.0f);
                EXPECT_EQ(bits(table[t].y()), bits(-8.742278e-08f));
            }
            if (order[t] == 24) {
                EXPECT_EQ(bits(table[t].x()), bits(1.1924881e-08f));
                EXPECT_EQ(table[t].y(), -1.0f);
            }
        }
    }
}

TEST(FlowBatchPlan, TheTableOfBatches) {
    struct Row {
        int32_t N;
        int batches;
        int32_t short_walkers, full_walkers;
    };
    // Traced through the twin's plan: for N = 100 the batch is (100 + 31) / 32 = 4 and the full
    // count is 100 / 32 = 3, so the first batch has 1 short and 3 full walkers, over 25 batches.
    // For N = 1000000 the batch is 31250 and the full count is 262144 / 32 = 8192, which leaves
    // 23058 short walkers, over 32 batches.
    for (const Row& r : {Row{10, 10, 1, 0}, Row{100, 25, 1, 3}, Row{1000000, 32, 23058, 8192}}) {
        SCOPED_TRACE(r.N);
        FlowParameters p{};
        p.width = p.height = 1000;
        p.path_length = 0.3f;
        // The plan's step counts are overwritten by the flow's own rule before any batch is split:
        // full steps come from the record and short steps are capped at 16.
        auto plan = color_transport::plan_batches(r.N, p.width, p.height, 0.0f);
        plan.full_steps = flow::full_steps(p);
        plan.short_steps = std::fmin(plan.full_steps, 16.0f);
        const auto twin = naive_flow::batches(r.N, p);
        int count = 0;
        // Batches advance by the plan's batch size, so this loop counts them the same way the
        // twin's loop does.
        for (int64_t start = 0; start < r.N; start += plan.batch, ++count) {
            const auto s = color_transport::split_batch(plan, start);
            if (count == 0) {
                EXPECT_EQ(s.short_walkers, r.short_walkers);
                EXPECT_EQ(s.full_walkers, r.full_walkers);
            }
            // Stops before indexing past the end of the twin if the library yields more batches.
            ASSERT_LT(size_t(count), twin.size());
            EXPECT_EQ(s.short_walkers, twin[count].c1);
            EXPECT_EQ(s.full_walkers, twin[count].c2);
            EXPECT_EQ(bits(color_transport::blend_factor(plan, s.short_walkers)), bits(twin[count].f));
        }
        EXPECT_EQ(count, r.batches);
    }
}

TEST(FlowBatchPlan, TraceLengthOfOddRecords) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    FlowParameters p{};
    p.width = 100;
    for (float bad : {nan, -1.0f, -std::numeric_limits<float>::infinity()}) {
        p.path_length = bad;
        // NaN, negative and negative-infinite lengths all count as zero, which leaves only the 2
        // fixed steps.
        EXPECT_EQ(flow::full_steps(p), 2.0f);
    }
    p.path_length = 1e30f;
    // A huge length hits the cap, and the cap survives the int64-then-uint32 conversion that the
    // run applies.
    EXPECT_EQ(flow::full_steps(p), 4294967040.0f);
    EXPECT_EQ(uint32_t(int64_t(flow::full_steps(p))), 4294967040u);
    p.path_length = 0.255f;
    // Width times length plus 2 is formed in one fused step, as the twin does.
    EXPECT_EQ(flow::full_steps(p), std::fma(100.0f, 0.255f, 2.0f));
}

// A full trace of exactly 131072 steps runs; one step more, or any overflowing length, is refused.
TEST(FlowBatchPlan, TraceStepLimit) {
    struct Row {
        float path_length;
        bool accepted;
    };
    // One four-float array is passed as both grid arguments, so only the record changes between
    // rows.
    float grid[4] = {};
    // At a width of 16, 8191.875 gives 16 × 8191.875 + 2 = 131072 steps, which is the limit. Two
    // floats higher exceeds it. 1e30 hits the cap and is refused. −1e30 counts as zero length and
    // gives 2 steps.
    for (const Row r : {Row{8191.875f, true}, Row{std::nextafter(std::nextafter(8191.875f, 1e9f), 1e9f), false},
                        Row{8192.0f, false}, Row{1e30f, false}, Row{-1e30f, true}}) {
        SCOPED_TRACE(r.path_length);
        FlowParameters p{};
        p.width = 16;
        p.height = 16;
        p.path_length = r.path_length;
        if (r.accepted)
            EXPECT_NO_THROW(flow::check_run(p, grid, grid));
        else
            EXPECT_THROW(flow::check_run(p, grid, grid), std::invalid_argument);
    }
}

}  // namespace
