// Gathered float sums and maxima in device memory: compare-and-swap loops on the cell's 32-bit
// pattern, the one atomic form every device family offers for floats.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

namespace velun {

using atomic_bits =
    sycl::atomic_ref<uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                     sycl::access::address_space::global_space>;

inline void atomic_add_float(float& cell, float value) {
    atomic_bits bits(*reinterpret_cast<uint32_t*>(&cell));
    uint32_t expected = bits.load();
    while (!bits.compare_exchange_weak(expected,
                                       sycl::bit_cast<uint32_t>(sycl::bit_cast<float>(expected) + value))) {
    }
}

// Raises the cell to `value`; true when this call stored it (the caller may then write what
// belongs to the new maximum).
inline bool atomic_max_float(float& cell, float value) {
    atomic_bits bits(*reinterpret_cast<uint32_t*>(&cell));
    uint32_t expected = bits.load();
    while (sycl::bit_cast<float>(expected) < value) {
        if (bits.compare_exchange_weak(expected, sycl::bit_cast<uint32_t>(value))) return true;
    }
    return false;
}

}  // namespace velun
