// Moving naive fields in and out of device buffers for the kernel tests.
#pragma once

#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include <cstring>
#include <vector>

#include "gpu_thermal/naive_thermal.h"
#include "support/same_bits.h"

namespace thermal_test {

// Builds a 2-D buffer indexed (row y, column x), so range[0] is H and range[1] is W. The
// write-only host accessor fills every cell before the buffer is returned.
inline sycl::buffer<float, 2> to_buffer(const naive::Field& f) {
    sycl::buffer<float, 2> b{sycl::range<2>(size_t(f.H), size_t(f.W))};
    sycl::host_accessor a{b, sycl::write_only};
    for (int y = 0; y < f.H; ++y)
        for (int x = 0; x < f.W; ++x) a[sycl::id<2>(size_t(y), size_t(x))] = f.at(y, x);
    return b;
}

// Reverses to_buffer. The field gets W = range[1] and H = range[0]. The read-only host accessor
// waits for any submitted kernel still writing b, so callers need no explicit queue wait.
inline naive::Field from_buffer(sycl::buffer<float, 2>& b) {
    naive::Field f(int(b.get_range()[1]), int(b.get_range()[0]));
    sycl::host_accessor a{b, sycl::read_only};
    for (int y = 0; y < f.H; ++y)
        for (int x = 0; x < f.W; ++x) f.at(y, x) = a[sycl::id<2>(size_t(y), size_t(x))];
    return f;
}

// Bit-for-bit equality, reporting the first differing cell.
inline ::testing::AssertionResult same_bits(const naive::Field& a, const naive::Field& b) {
    // Fields of different shape fail before any cell is compared.
    if (a.W != b.W || a.H != b.H)
        return ::testing::AssertionFailure() << "sizes " << a.W << "x" << a.H << " and " << b.W << "x" << b.H;
    // memcmp compares raw bits, so a NaN matches an identical NaN, while 0.0 and -0.0 count as
    // different.
    for (int y = 0; y < a.H; ++y)
        for (int x = 0; x < a.W; ++x)
            if (std::memcmp(&a.v[size_t(y) * a.W + x], &b.v[size_t(y) * b.W + x], sizeof(float)) != 0)
                return ::testing::AssertionFailure()
                       << "cell (y " << y << ", x " << x << "): " << a.at(y, x) << " vs " << b.at(y, x);
    return ::testing::AssertionSuccess();
}

using test_grids::same_bits;

}  // namespace thermal_test
