// Engine controls used by the test interface.
#pragma once

#include <cstddef>

namespace hostsycl::detail {
void set_threads(std::size_t n);
void barrier_wait();
}  // namespace hostsycl::detail
