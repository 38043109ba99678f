// Host grids seen by kernels as SYCL buffers that put their results back into the host's array
// when the last handle goes.
#pragma once

#include <cstddef>

#include <sycl/sycl.hpp>

namespace velun {

// `host` may be null: then a one-cell buffer with its own storage, which kernels may bind
// without harm and which writes nothing anywhere. Otherwise a buffer over `host` (row-major,
// element (y, x) at x + y * width for range {height, width}); on a CPU device the runtime works
// in the host array itself. With `write_back` false the host array is never written.
// The host array must stay valid and untouched until the buffer is gone.
sycl::buffer<float, 2> create_buffer(float* host, sycl::range<2> range, sycl::queue& queue, bool write_back);
sycl::buffer<float, 1> create_buffer(float* host, size_t count, sycl::queue& queue, bool write_back);

}  // namespace velun
