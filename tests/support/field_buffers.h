// Fields in and out of two-dimensional SYCL buffers (rows, columns), for kernel tests.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>

#include "support/field.h"

namespace test_grids {

inline sycl::buffer<float, 2> to_buffer(const Field& f) {
    sycl::buffer<float, 2> b{sycl::range<2>(size_t(f.H), size_t(f.W))};
    sycl::host_accessor a{b, sycl::write_only};
    for (int y = 0; y < f.H; ++y)
        for (int x = 0; x < f.W; ++x) a[sycl::id<2>(size_t(y), size_t(x))] = f.at(y, x);
    return b;
}

inline Field from_buffer(sycl::buffer<float, 2>& b) {
    Field f(int(b.get_range()[1]), int(b.get_range()[0]));
    sycl::host_accessor a{b, sycl::read_only};
    for (int y = 0; y < f.H; ++y)
        for (int x = 0; x < f.W; ++x) f.at(y, x) = a[sycl::id<2>(size_t(y), size_t(x))];
    return f;
}

}  // namespace test_grids
