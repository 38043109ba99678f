/*
 * Wraps a host float array in a 1-D or 2-D SYCL buffer, both overloads sharing one template. A
 * null pointer yields a one-cell placeholder; on a CPU device use_host_ptr makes the runtime work
 * in the host array.
 */
#include "common/create_buffer.h"

namespace velun {

namespace {

template <int N>
sycl::buffer<float, N> wrap_host_grid(float* host, sycl::range<N> range, sycl::queue& queue, bool write_back) {
    if (host == nullptr) {
        if constexpr (N == 1)
            return sycl::buffer<float, 1>(sycl::range<1>(1));
        else
            return sycl::buffer<float, 2>(sycl::range<2>(1, 1));
    }
    sycl::buffer<float, N> buffer =
        queue.get_device().is_cpu()
            ? sycl::buffer<float, N>(host, range, sycl::property_list{sycl::property::buffer::use_host_ptr()})
            : sycl::buffer<float, N>(host, range);
    // A buffer built over host memory copies its contents back when destroyed unless write-back is
    // turned off here.
    if (!write_back) buffer.set_write_back(false);
    return buffer;
}

}  // namespace

sycl::buffer<float, 2> create_buffer(float* host, sycl::range<2> range, sycl::queue& queue, bool write_back) {
    return wrap_host_grid<2>(host, range, queue, write_back);
}

sycl::buffer<float, 1> create_buffer(float* host, size_t count, sycl::queue& queue, bool write_back) {
    return wrap_host_grid<1>(host, sycl::range<1>(count), queue, write_back);
}

}  // namespace velun
