// One pass of a separable box blur of fractional radius on a square device grid.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

namespace blur::detail {

// Filters every row of `in` (n rows of n cells, row-major, device memory) with a box of
// `radius` cells (fractional: the two cells just outside the whole radius weigh its fraction),
// cells beyond the row's ends repeating the end cells, and writes row y to row y of `out`, or
// with `Transpose` to column y. `out` must not overlap `in`. Submits one kernel and returns
// without waiting; successive passes rely on the in-order queue. Rows shorter than twice the
// radius are filtered by the same clamped definition and read nothing outside the row.
// `radius` must be finite and not negative.
template <bool ClampEdges, bool Transpose>
void fastblur_half_pass(sycl::queue& queue, const float* in, float* out, int32_t n, float radius);

extern template void fastblur_half_pass<true, false>(sycl::queue&, const float*, float*, int32_t, float);
extern template void fastblur_half_pass<true, true>(sycl::queue&, const float*, float*, int32_t, float);

}  // namespace blur::detail
