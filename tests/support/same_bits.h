// Bit-for-bit comparison of float grids for tests, reporting the first differing element (or cell).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/field.h"

namespace test_grids {

// Compares raw bit patterns with memcmp instead of ==, so 0.0 and -0.0 count as different and a
// NaN equals an identical NaN; the message names the first differing index.
inline ::testing::AssertionResult same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    // A size mismatch fails before any element is read, so the loop never reads past the shorter
    // vector.
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_bits(const Field& a, const Field& b) {
    // Fields with equal cell counts but different shapes, such as 4x2 and 2x4, fail here instead
    // of comparing as flat vectors.
    if (a.W != b.W || a.H != b.H)
        return ::testing::AssertionFailure() << "sizes " << a.W << "x" << a.H << " and " << b.W << "x" << b.H;
    // Row-major order, so the first difference reported is the first in storage, given as a (y, x)
    // cell.
    for (int y = 0; y < a.H; ++y)
        for (int x = 0; x < a.W; ++x)
            if (std::memcmp(&a.v[size_t(y) * a.W + x], &b.v[size_t(y) * b.W + x], sizeof(float)) != 0)
                return ::testing::AssertionFailure()
                       << "cell (y " << y << ", x " << x << "): " << a.at(y, x) << " vs " << b.at(y, x);
    return ::testing::AssertionSuccess();
}

}  // namespace test_grids
