// Device rules of Velun.oneAPI: every device type of every backend, judged by availability,
// memory and kernel execution, with a driver-age rule for Intel's OpenCL integrated GPUs.
#pragma once

#include <sycl/sycl.hpp>

namespace velun::oneapi {

// Available, 1 GiB of global memory, and device USM on a device that executes kernels (Level Zero
// devices need not list kernel execution). Stops at the first false.
bool is_usable_device(const sycl::device& device);

// False only for an Intel OpenCL GPU that shares host memory and whose driver's third and fourth
// dotted fields are below 101.4313. Throws std::invalid_argument / std::out_of_range when it must
// read those fields and cannot.
bool is_driver_recent_enough(const sycl::device& device);

// The trial queue's handler: the first error of a batch fails the attempt.
void rethrow_first_error(sycl::exception_list errors);

}  // namespace velun::oneapi
