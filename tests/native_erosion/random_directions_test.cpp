#include "common/random_directions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using erosion_common::create_random_directions;
using erosion_common::shuffled_direction_order;

struct OrderCase {
    int seed;
    std::vector<std::uint32_t> order;
};

// Worked out independently of this code: mt19937 from its published recurrence, then the
// front-to-back swap with the rejection rule of the draw.
const OrderCase kOrders[] = {
    {0, {17, 27, 30, 7, 24, 11, 15, 16, 13, 31, 5, 18, 3, 10, 26, 1,
         9, 4, 12, 0, 14, 22, 25, 23, 28, 6, 19, 8, 2, 20, 21, 29}},
    {1, {18, 28, 23, 30, 24, 8, 6, 4, 14, 26, 3, 1, 21, 15, 16, 10,
         11, 25, 31, 2, 5, 17, 22, 19, 0, 13, 27, 9, 20, 29, 7, 12}},
    {42, {9, 27, 12, 16, 30, 8, 13, 29, 18, 14, 20, 24, 22, 1, 5, 4,
          6, 2, 3, 15, 31, 21, 10, 0, 17, 28, 7, 25, 23, 19, 26, 11}},
    // A negative seed seeds with its two's-complement pattern 0xFFFFFFFF.
    {-1, {5, 6, 0, 16, 13, 27, 28, 21, 30, 17, 19, 15, 7, 4, 26, 1,
          8, 22, 2, 9, 14, 25, 29, 31, 10, 11, 23, 3, 12, 24, 20, 18}},
};

std::uint32_t bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

TEST(RandomDirections, OrderMatchesWorkedExpectationForFixedSeeds) {
    for (const OrderCase& c : kOrders) {
        SCOPED_TRACE(c.seed);
        EXPECT_EQ(shuffled_direction_order(32, c.seed), c.order);
    }
}

TEST(RandomDirections, VectorsAreTheUnitCircleInShuffledOrder) {
    for (const OrderCase& c : kOrders) {
        SCOPED_TRACE(c.seed);
        const auto dirs = create_random_directions(32, c.seed);
        ASSERT_EQ(dirs.size(), 32u);
        for (std::uint32_t t = 0; t < 32; ++t) {
            // Both libraries' angle forms must give the same bits for 32 directions.
            const float i = static_cast<float>(c.order[t]);
            const float gpu_angle = (1.0f / 32.0f) * (6.2831855f * i);
            const float cpu_angle = i * (6.2831855f / 32.0f);
            ASSERT_EQ(bits(gpu_angle), bits(cpu_angle));
            EXPECT_EQ(bits(dirs[t].x), bits(std::cos(cpu_angle))) << t;
            EXPECT_EQ(bits(dirs[t].y), bits(std::sin(cpu_angle))) << t;
            EXPECT_NEAR(std::hypot(dirs[t].x, dirs[t].y), 1.0f, 1e-6f);
        }
    }
}

TEST(RandomDirections, SmallCounts) {
    EXPECT_TRUE(create_random_directions(0, 5).empty());
    const auto one = create_random_directions(1, 12345);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].x, 1.0f);
    EXPECT_EQ(one[0].y, 0.0f);
    EXPECT_EQ(shuffled_direction_order(2, 0), (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(shuffled_direction_order(3, 7), (std::vector<std::uint32_t>{0, 2, 1}));
}

TEST(RandomDirections, EverySeedGivesAPermutation) {
    for (int seed = -50; seed <= 50; ++seed) {
        auto order = shuffled_direction_order(32, seed);
        std::sort(order.begin(), order.end());
        for (std::uint32_t i = 0; i < 32; ++i) {
            ASSERT_EQ(order[i], i) << "seed " << seed;
        }
    }
}

// Replays fixed outputs so the rejection branch, which mt19937 almost never reaches, is hit.
struct ScriptedGenerator {
    std::vector<std::uint32_t> outputs;
    std::size_t next = 0;
    std::uint32_t operator()() { return outputs.at(next++); }
};

TEST(RandomDirections, DrawRejectsTheIncompleteTopBucket) {
    struct Case {
        std::uint32_t bound;
        std::vector<std::uint32_t> outputs;
        std::uint32_t expected;
        std::size_t draws;
    };
    const Case cases[] = {
        // 2^32 - 1 falls in the incomplete last bucket of 3 and is drawn again.
        {3, {4294967295u, 5u}, 2u, 2},
        {3, {4294967294u}, 4294967294u % 3u, 1},
        // Powers of two divide 2^32: nothing is rejected.
        {4, {4294967295u}, 3u, 1},
        {1, {4294967295u}, 0u, 1},
        // 4294967295 / 5 == 858993459 exactly, so the top value is rejected too.
        {5, {4294967295u, 4294967295u, 7u}, 2u, 3},
        {6, {4294967292u, 11u}, 5u, 2},
        {6, {4294967291u}, 4294967291u % 6u, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        ScriptedGenerator g{c.outputs};
        EXPECT_EQ(erosion_common::draw_below(g, c.bound), c.expected);
        EXPECT_EQ(g.next, c.draws);
    }
}

}  // namespace
