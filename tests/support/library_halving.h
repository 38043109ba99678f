// The library's own halving of a field. Twins build their pyramids with it: its order of
// additions is not theirs, and a level off by one rounding would spoil every bitwise compare.
#pragma once

#include <sycl/sycl.hpp>

#include "common/resampling.h"
#include "support/field_buffers.h"

namespace test_grids {

inline Field library_halving(const Field& f) {
    sycl::queue q;
    auto source = to_buffer(f);
    auto half = resampling::downsample_magic(source, q);
    return from_buffer(half);
}

}  // namespace test_grids
