/*
 * Tests the flood's heap and its drainage pass. heap_push and heap_pop are checked against
 * std::push_heap and std::pop_heap with greater_height, a min-heap on height, including the order
 * of tied entries. The flood is compared with the naive_flood twin cell by cell on visit state,
 * parent and flow direction, and on the total pop count, which is also read from work_done.
 * Further tests cover a sloped grid, a border cell queued from inside, and the 64-bit-index flood.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "hydrology/hydrology.h"
#include "hydrology_test_support.h"
#include "naive_flood.h"
#include "interop/native_bridge.h"

using hydrology::HeapEntry;
using hydrology::Hydrology;
using hydrology::Level;

using naive_flood_twin::greater_height;
using naive_flood_twin::naive_flood;
using naive_flood_twin::NaiveFlood;

TEST(FloodHeap, EqualHeightsLeaveInTheStandardHeapOrder) {
    // Four equal heights pushed a, b, c, d pop as a, c, b, d.
    std::vector<HeapEntry> heap;
    // Entries are {height, x, y}; x serves as the entry's id.
    for (int i = 0; i < 4; ++i) Hydrology::heap_push(heap, {1.0f, i, 0});
    std::vector<int> order;
    while (!heap.empty()) order.push_back(Hydrology::heap_pop(heap).x);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 1, 3}));
}

// Heights 0 to 3 give constant ties. A pop happens on roughly one step in three when the heap is
// not empty, and each popped id and height must match the standard heap's.
TEST(FloodHeap, MatchesStandardHeapOperationsOnRandomTies) {
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> height(0, 3), op(0, 2);
    std::vector<HeapEntry> ours, reference;
    int id = 0;
    for (int step = 0; step < 20000; ++step) {
        if (ours.empty() || op(rng) != 0) {
            const HeapEntry e{float(height(rng)), id++, 0};
            Hydrology::heap_push(ours, e);
            reference.push_back(e);
            std::push_heap(reference.begin(), reference.end(), greater_height);
        } else {
            const HeapEntry a = Hydrology::heap_pop(ours);
            std::pop_heap(reference.begin(), reference.end(), greater_height);
            const HeapEntry b = reference.back();
            reference.pop_back();
            ASSERT_EQ(a.x, b.x) << "step " << step;
            ASSERT_EQ(a.height, b.height);
        }
    }
}

class FloodGrids : public ::testing::TestWithParam<int32_t> {};

TEST_P(FloodGrids, MatchesTheNaiveFloodOnQuantisedRandomTerrain) {
    const int32_t n = GetParam();
    auto h = hydrology_test::random_grid(n, n, 100u + uint32_t(n));
    // Flooring the values times 6 leaves integers 0 to 5.
    for (auto& v : h) v = std::floor(v * 6.0f);  // many ties
    auto host = h;
    Hydrology context(velun::do_nothing_bridge);
    context.noise_enabled = true;
    Level& root = context.build_root(n, host.data());
    context.add_work(1e12);
    Hydrology::seed_border(root);
    context.flood(root, true);
    const NaiveFlood expected = naive_flood(h, n);

    EXPECT_EQ(context.flood_pass, 0);
    EXPECT_TRUE(root.heap.empty());
    // One unit of work is recorded per heap pop, repeats included, so the totals must match the
    // naive pop count.
    EXPECT_EQ(int64_t(context.work_done), expected.pops);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) {
            const size_t i = size_t(x + y * n);
            ASSERT_EQ(*root.visit_state->at(x, y), 2) << x << "," << y;
            // The naive twin leaves parent (0, 0) on a border cell that was seeded and never
            // queued by a neighbour. Those cells' parents are not compared.
            const bool seeded_only = expected.state[i] == 2 && (x == 0 || y == 0 || x == n - 1 || y == n - 1) &&
                                     expected.parent[i].x == 0 && expected.parent[i].y == 0;
            if (!seeded_only) {
                ASSERT_EQ(root.parent->at(x, y)->x, expected.parent[i].x) << x << "," << y;
                ASSERT_EQ(root.parent->at(x, y)->y, expected.parent[i].y) << x << "," << y;
            }
            ASSERT_EQ(root.flow_direction->at(x, y)->x, expected.flow[i].x) << x << "," << y;
            ASSERT_EQ(root.flow_direction->at(x, y)->y, expected.flow[i].y) << x << "," << y;
        }
    EXPECT_EQ(host, h);  // the flood never changes heights
}

INSTANTIATE_TEST_SUITE_P(Sizes, FloodGrids, ::testing::Values(1, 2, 3, 17, 64));

// Follows every interior cell's parent chain to the border. Each step must go to an 8-neighbour
// that is not higher, and the chain must end on the x = 0 edge.
TEST(Flood, MonotoneSlopeDrainsToItsLowEdge) {
    // Falls by 1 per column towards x = 0; a shallow valley keeps the rim rows from being
    // lower than the cells beside them.
    const int32_t n = 24;
    std::vector<float> h(size_t(n) * size_t(n));
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) h[size_t(x + y * n)] = float(x) - 0.01f * float(std::min(y, n - 1 - y));
    Hydrology context(velun::do_nothing_bridge);
    Level& root = context.build_root(n, h.data());
    Hydrology::seed_border(root);
    context.flood(root, false);
    for (int32_t y = 1; y < n - 1; ++y)
        for (int32_t x = 1; x < n - 1; ++x) {
            int2 q(x, y);
            int steps = 0;
            while (q.x != 0 && q.y != 0 && q.x != n - 1 && q.y != n - 1) {
                const int2 p = *root.parent->at(q);
                ASSERT_LE(std::abs(p.x - q.x), 1);
                ASSERT_LE(std::abs(p.y - q.y), 1);
                ASSERT_LE(h[size_t(p.x + p.y * n)], h[size_t(q.x + q.y * n)]) << "uphill step";
                q = p;
                // Caps the walk at n * n steps so a parent cycle fails the test instead of hanging
                // it.
                ASSERT_LT(++steps, n * n);
            }
            EXPECT_EQ(q.x, 0) << "chain from " << x << "," << y << " ended at " << q.x << "," << q.y;
        }
}

TEST(Flood, BorderCellQueuedByAnInnerCellTakesItAsParentAndIsProcessedOnce) {
    // 4 x 4: a low notch at (0, 1) lets the interior drain before the high rim pops.
    std::vector<float> h = {10, 10, 10, 10,  //
                            0,  1,  2,  10,  //
                            10, 3,  4,  10,  //
                            10, 10, 10, 10};
    Hydrology context(velun::do_nothing_bridge);
    Level& root = context.build_root(4, h.data());
    context.add_work(1e9);
    Hydrology::seed_border(root);
    context.flood(root, false);
    // The rim cell (1, 0) was reached from interior cell (1, 1); (1, 1) drains to the notch
    // column, and (2, 1) drains to (1, 1).
    EXPECT_EQ(root.parent->at(1, 0)->x, 1);  // the rim above (1, 1) was queued by it
    EXPECT_EQ(root.parent->at(1, 0)->y, 1);
    EXPECT_EQ(root.parent->at(1, 1)->x, 0);
    EXPECT_EQ(root.parent->at(2, 1)->x, 1);
    // 12 seeds, 4 interior cells and every rim cell queued again once: one unit per pop.
    EXPECT_EQ(context.work_done, 12.0 + 4.0 + 11.0);
}

TEST(Flood, SixtyFourBitCellIndicesFloodLikeTheNaiveTwin) {
    // Levels past 2^32 cells index their heap with 64 bits; the same body on small grids.
    for (int32_t n : {3, 17, 40}) {
        auto h = hydrology_test::random_grid(n, n, 300u + uint32_t(n));
        for (auto& v : h) v = std::floor(v * 5.0f);
        Hydrology context(velun::do_nothing_bridge);
        context.noise_enabled = true;
        Level& root = context.build_root(n, h.data());
        context.add_work(1e12);
        Hydrology::seed_border(root);
        // The same flood body instantiated with 64-bit cell indices.
        context.flood_cells<uint64_t>(root, true);
        const NaiveFlood expected = naive_flood(h, n);
        EXPECT_TRUE(root.heap.empty());
        EXPECT_EQ(int64_t(context.work_done), expected.pops) << n;
        for (int32_t y = 0; y < n; ++y)
            for (int32_t x = 0; x < n; ++x) {
                const size_t i = size_t(x + y * n);
                ASSERT_EQ(*root.visit_state->at(x, y), 2);
                // Border cells nobody queued keep no parent.
                if (expected.state[i] == 2 && !(expected.parent[i].x == 0 && expected.parent[i].y == 0)) {
                    ASSERT_EQ(root.parent->at(x, y)->x, expected.parent[i].x) << n << ": " << x << "," << y;
                    ASSERT_EQ(root.parent->at(x, y)->y, expected.parent[i].y) << n << ": " << x << "," << y;
                }
                ASSERT_EQ(root.flow_direction->at(x, y)->x, expected.flow[i].x) << n << ": " << x << "," << y;
                ASSERT_EQ(root.flow_direction->at(x, y)->y, expected.flow[i].y) << n << ": " << x << "," << y;
            }
    }
}
