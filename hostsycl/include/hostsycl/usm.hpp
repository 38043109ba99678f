// Unified shared memory: device, host and shared allocations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostsycl/device.hpp"
#include "hostsycl/queue.hpp"

namespace sycl {
namespace usm {
// The four kinds a USM pointer can be classed as.
enum class alloc { host, device, shared, unknown };
}

// Null when the device cannot hold the allocation (as with a real device running out of memory).
void* malloc_device(std::size_t bytes, const device& d, const context& c, const property_list& props = {});
void* malloc_device(std::size_t bytes, const queue& q, const property_list& props = {});
void* malloc_host(std::size_t bytes, const context& c, const property_list& props = {});
void* malloc_host(std::size_t bytes, const queue& q, const property_list& props = {});
void* malloc_shared(std::size_t bytes, const device& d, const context& c, const property_list& props = {});
void* malloc_shared(std::size_t bytes, const queue& q, const property_list& props = {});
void* aligned_alloc_device(std::size_t alignment, std::size_t bytes, const queue& q, const property_list& props = {});
void free(void* ptr, const context& c);
void free(void* ptr, const queue& q);
usm::alloc get_pointer_type(const void* ptr, const context& c);

namespace detail_usm {
// Reports whether count * size would exceed SIZE_MAX, by comparing count with SIZE_MAX / size so
// that the product is never formed. A zero size never overflows. With a 32-bit size_t, size 4
// gives a limit of 1073741823 elements, so count 1073741824 overflows.
inline bool overflows(std::size_t count, std::size_t size) { return size != 0 && count > SIZE_MAX / size; }
}  // namespace detail_usm

// Each typed overload below scales count by sizeof(T) and forwards to the byte-count overload with
// the same arguments. It casts the returned void* to T*.
template <typename T>
T* malloc_device(std::size_t count, const device& d, const context& c, const property_list& props = {}) {
    // An overflowing count returns nullptr before anything is allocated, so callers see it exactly
    // like a device that cannot hold the allocation. Without this check the product would wrap and
    // request a far smaller block.
    if (detail_usm::overflows(count, sizeof(T))) return nullptr;
    return static_cast<T*>(malloc_device(count * sizeof(T), d, c, props));
}
template <typename T>
T* malloc_device(std::size_t count, const queue& q, const property_list& props = {}) {
    if (detail_usm::overflows(count, sizeof(T))) return nullptr;
    return static_cast<T*>(malloc_device(count * sizeof(T), q, props));
}
template <typename T>
T* malloc_host(std::size_t count, const context& c, const property_list& props = {}) {
    if (detail_usm::overflows(count, sizeof(T))) return nullptr;
    return static_cast<T*>(malloc_host(count * sizeof(T), c, props));
}
template <typename T>
T* malloc_host(std::size_t count, const queue& q, const property_list& props = {}) {
    if (detail_usm::overflows(count, sizeof(T))) return nullptr;
    return static_cast<T*>(malloc_host(count * sizeof(T), q, props));
}
template <typename T>
T* malloc_shared(std::size_t count, const device& d, const context& c, const property_list& props = {}) {
    if (detail_usm::overflows(count, sizeof(T))) return nullptr;
    return static_cast<T*>(malloc_shared(count * sizeof(T), d, c, props));
}
template <typename T>
T* malloc_shared(std::size_t count, const queue& q, const property_list& props = {}) {
    if (detail_usm::overflows(count, sizeof(T))) return nullptr;
    return static_cast<T*>(malloc_shared(count * sizeof(T), q, props));
}

}  // namespace sycl
