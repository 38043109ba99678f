// Engine controls used by the test interface.
#pragma once

#include <cstddef>

namespace hostsycl::detail {
void set_threads(std::size_t n);
// CPUs in the process's affinity mask: the default worker count, and the host device's compute units.
std::size_t hardware_threads();
void barrier_wait();
}  // namespace hostsycl::detail
