/*
 * Tests Map as a view over host memory it does not own, as an owner filled with a value, and its
 * 64-bit index arithmetic. It also covers Resolution halving and float2 helpers. Cells are
 * row-major, so at(x, y) is data + x + y × width: (2, 1) on a 3-wide map is offset 5.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "interop/map.h"

TEST(Map, HandleOverHostMemoryLeavesItUntouched) {
    std::vector<float> host(6, 7.0f);
    {
        Map<float> m(Resolution{3, 2}, host.data());
        EXPECT_FALSE(m.owns_data);
        EXPECT_EQ(m.at(2, 1), host.data() + 5);
        EXPECT_EQ(m.at(int2(1, 1)), host.data() + 4);
    }
    for (float v : host) EXPECT_EQ(v, 7.0f);
}

// A zero fill clears bytes, so −0.0 is stored as +0.0. Other values, NaN included, are stored as
// given.
TEST(Map, ValuedConstructorClearsBytesForBothZeros) {
    for (float zero : {0.0f, -0.0f}) {
        Map<float> m(Resolution{4, 3}, zero);
        for (int64_t i = 0; i < m.cells(); ++i) EXPECT_FALSE(std::signbit(m.data[i])) << zero;
    }
    Map<float> nan(Resolution{2, 2}, NAN);
    for (int64_t i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(nan.data[i]));
    Map<int32_t> ints(Resolution{2, 2}, 5);
    for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(ints.data[i], 5);
}

TEST(Map, IndicesAreSixtyFourBit) {
    // Only address arithmetic: no memory behind it is touched.
    Map<float> m(Resolution{65536, 65536}, static_cast<float*>(nullptr));
    // 65536² = 2^32 would wrap a 32-bit count to 0.
    EXPECT_EQ(m.cells(), int64_t(1) << 32);
    EXPECT_EQ(m.at(0, 40000) - m.data, int64_t(40000) * 65536);
}

TEST(Map, NegativeSizeThrowsAllocationError) {
    // A negative width surfaces as an allocation failure rather than an empty map.
    EXPECT_THROW(Map<float>(Resolution{-1, 4}), std::bad_alloc);
}

TEST(Map, Float2Fill) {
    Map<float2> m(Resolution{5, 3});
    m.fill(float2(0.0f, 0.5f));
    for (int64_t i = 0; i < m.cells(); ++i) {
        EXPECT_EQ(m.data[i].x, 0.0f);
        EXPECT_EQ(m.data[i].y, 0.5f);
    }
    m.fill(float2(0.0f));
    for (int64_t i = 0; i < m.cells(); ++i) EXPECT_EQ(m.data[i].y, 0.0f);
    Map<float2> empty(Resolution{0, 0});
    empty.fill(float2(1.0f));
}

TEST(Map, ResolutionHalvingAndVectors) {
    // Halving floors each side: 513 becomes 256.
    EXPECT_EQ(Resolution({513, 257}) >> 1, Resolution({256, 128}));
    float2 n = normalize_by_max_component(float2(3.0f, -6.0f));
    EXPECT_EQ(n.x, 0.5f);
    EXPECT_EQ(n.y, -1.0f);
    // Each component is divided by the largest magnitude, so (3, −6) becomes (0.5, −1). The zero
    // vector divides 0 by 0 and gives NaN.
    float2 z = normalize_by_max_component(float2(0.0f, 0.0f));
    EXPECT_TRUE(std::isnan(z.x) && std::isnan(z.y));
    float2 s = float2(1.0f, 2.0f) * 2.0f + float2(0.5f);
    EXPECT_EQ(s.x, 2.5f);
    EXPECT_EQ(s.y, 4.5f);
}
