// Compiled once per flavour library: the flavour a binary gets is fixed when it is linked.
#include <hostsycl/testing.hpp>

#ifndef HOSTSYCL_FLAVOUR
#error "HOSTSYCL_FLAVOUR names the flavour of this library"
#endif

// The flavour libraries ask the linker for this symbol, so the archive member is always taken.
extern "C" {
int hostsycl_linked_flavour_anchor = 0;
}

namespace hostsycl::testing {
flavour linked_flavour() { return flavour::HOSTSYCL_FLAVOUR; }
}  // namespace hostsycl::testing
