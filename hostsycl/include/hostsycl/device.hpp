// Devices, platforms, contexts, their information descriptors and the standard selectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostsycl/exception.hpp"

namespace hostsycl::detail {
struct device_impl;
}

namespace sycl {

// The enumerators of both SYCL runtimes' families; a build uses the ones its flavour reports. The
// DPC++ ones keep that runtime's values (opencl 1, Level Zero 2, CUDA 3, all 4, HIP 6, native CPU 7).
enum class backend : char {
    opencl = 1,
    ext_oneapi_level_zero = 2,
    ext_oneapi_cuda = 3,
    all = 4,
    ext_intel_esimd_emulator = 5,
    ext_oneapi_hip = 6,
    ext_oneapi_native_cpu = 7,
    // AdaptiveCpp
    cuda = 16,
    hip,
    level_zero,
    ocl,
    omp,
};

// Queried per device through device::has and platform::has. aspect_selector builds scores from
// these.
enum class aspect {
    cpu,
    gpu,
    accelerator,
    custom,
    emulated,
    host_debuggable,
    fp16,
    fp64,
    atomic64,
    image,
    online_compiler,
    online_linker,
    queue_profiling,
    usm_device_allocations,
    usm_host_allocations,
    usm_atomic_host_allocations,
    usm_shared_allocations,
    usm_atomic_shared_allocations,
    usm_system_allocations,
};

class device;
class platform;

namespace info {
enum class device_type : unsigned { cpu, gpu, accelerator, custom, automatic, host, all };
enum class execution_capability : unsigned { exec_kernel, exec_native_kernel };

namespace device {
// clang-format off
struct device_type { using return_type = info::device_type; };
struct vendor_id { using return_type = std::uint32_t; };
struct max_compute_units { using return_type = std::uint32_t; };
struct max_work_group_size { using return_type = std::size_t; };
struct max_mem_alloc_size { using return_type = std::uint64_t; };
struct global_mem_size { using return_type = std::uint64_t; };
struct local_mem_size { using return_type = std::uint64_t; };
struct host_unified_memory { using return_type = bool; };
struct is_available { using return_type = bool; };
struct execution_capabilities { using return_type = std::vector<info::execution_capability>; };
struct sub_group_sizes { using return_type = std::vector<std::size_t>; };
struct name { using return_type = std::string; };
struct vendor { using return_type = std::string; };
struct driver_version { using return_type = std::string; };
struct version { using return_type = std::string; };
struct backend_version { using return_type = std::string; };
struct platform { using return_type = sycl::platform; };
// clang-format on
}  // namespace device

namespace platform {
// clang-format off
struct name { using return_type = std::string; };
struct vendor { using return_type = std::string; };
struct version { using return_type = std::string; };
// clang-format on
}  // namespace platform
}  // namespace info

// A device is a shared_ptr to its device_impl. Copies refer to the same device, and equality
// compares these pointers.
class device {
public:
    // The default device: the first device of the catalogue that the default selector prefers.
    device();
    // Enabled only for callables that accept const device&. The callable is wrapped in
    // std::function and handed to select as the scoring function.
    template <typename Selector, typename = decltype(std::declval<const Selector&>()(std::declval<const device&>()))>
    explicit device(const Selector& selector) : device(select(std::function<int(const device&)>(selector))) {}

    bool is_cpu() const;
    bool is_gpu() const;
    bool is_accelerator() const;
    backend get_backend() const;
    platform get_platform() const;
    bool has(aspect a) const;

    template <typename Param>
    typename Param::return_type get_info() const;

    // With the default type all, every device of the catalogue is listed.
    static std::vector<device> get_devices(info::device_type type = info::device_type::all);

    friend bool operator==(const device& a, const device& b) { return a.impl_ == b.impl_; }
    friend bool operator!=(const device& a, const device& b) { return !(a == b); }

    // Runtime internals.
    explicit device(std::shared_ptr<hostsycl::detail::device_impl> impl) : impl_(std::move(impl)) {}
    const std::shared_ptr<hostsycl::detail::device_impl>& hostsycl_impl() const { return impl_; }

private:
    static device select(const std::function<int(const device&)>& selector);
    friend class queue;

    std::shared_ptr<hostsycl::detail::device_impl> impl_;
};

// Declares one explicit specialisation of device::get_info per descriptor. The #undef that follows
// keeps the macro local to this header.
#define HOSTSYCL_DEVICE_INFO(P) \
    template <>                 \
    P::return_type device::get_info<P>() const;
HOSTSYCL_DEVICE_INFO(info::device::device_type)
HOSTSYCL_DEVICE_INFO(info::device::vendor_id)
HOSTSYCL_DEVICE_INFO(info::device::max_compute_units)
HOSTSYCL_DEVICE_INFO(info::device::max_work_group_size)
HOSTSYCL_DEVICE_INFO(info::device::max_mem_alloc_size)
HOSTSYCL_DEVICE_INFO(info::device::global_mem_size)
HOSTSYCL_DEVICE_INFO(info::device::local_mem_size)
HOSTSYCL_DEVICE_INFO(info::device::host_unified_memory)
HOSTSYCL_DEVICE_INFO(info::device::is_available)
HOSTSYCL_DEVICE_INFO(info::device::execution_capabilities)
HOSTSYCL_DEVICE_INFO(info::device::sub_group_sizes)
HOSTSYCL_DEVICE_INFO(info::device::name)
HOSTSYCL_DEVICE_INFO(info::device::vendor)
HOSTSYCL_DEVICE_INFO(info::device::driver_version)
HOSTSYCL_DEVICE_INFO(info::device::version)
HOSTSYCL_DEVICE_INFO(info::device::backend_version)
HOSTSYCL_DEVICE_INFO(info::device::platform)
#undef HOSTSYCL_DEVICE_INFO

class platform {
public:
    platform();
    template <typename Selector, typename = decltype(std::declval<const Selector&>()(std::declval<const device&>()))>
    explicit platform(const Selector& selector) : platform(device(selector).get_platform()) {}

    backend get_backend() const noexcept { return backend_; }
    std::vector<device> get_devices(info::device_type type = info::device_type::all) const;
    bool has(aspect a) const;
    template <typename Param>
    typename Param::return_type get_info() const;

    static std::vector<platform> get_platforms();

    // Platforms compare by backend and name only. Two platforms differing only in vendor compare
    // equal.
    friend bool operator==(const platform& a, const platform& b) { return a.backend_ == b.backend_ && a.name_ == b.name_; }
    friend bool operator!=(const platform& a, const platform& b) { return !(a == b); }

    // Runtime internals.
    platform(backend b, std::string name, std::string vendor) : backend_(b), name_(std::move(name)), vendor_(std::move(vendor)) {}

private:
    // A default-constructed platform reports the omp backend until runtime code fills it in.
    backend backend_ = backend::omp;
    std::string name_, vendor_;
};

template <>
std::string platform::get_info<info::platform::name>() const;
template <>
std::string platform::get_info<info::platform::vendor>() const;
template <>
std::string platform::get_info<info::platform::version>() const;

class context {
public:
    context();
    explicit context(const device& d) : devices_{d} {}
    explicit context(const std::vector<device>& ds) : devices_(ds) {}
    // Takes the platform's complete device list at construction. Later catalogue changes do not
    // reach this context.
    explicit context(const platform& p) : devices_(p.get_devices()) {}
    context(const device& d, async_handler h) : devices_{d}, handler_(std::move(h)) {}

    std::vector<device> get_devices() const { return devices_; }
    // With no devices, get_platform falls back to a default platform and get_backend to omp.
    platform get_platform() const { return devices_.empty() ? platform() : devices_.front().get_platform(); }
    backend get_backend() const noexcept { return devices_.empty() ? backend::omp : devices_.front().get_backend(); }

    // Compares device lists element by element in order, and the async handler is ignored. The
    // same devices listed in another order compare unequal.
    friend bool operator==(const context& a, const context& b) { return a.devices_ == b.devices_; }
    friend bool operator!=(const context& a, const context& b) { return !(a == b); }

private:
    std::vector<device> devices_;
    async_handler handler_;
};

// The standard selectors: a negative score never selects; the first device with the highest score wins.
int default_selector_v(const device& d);
int cpu_selector_v(const device& d);
int gpu_selector_v(const device& d);
int accelerator_selector_v(const device& d);

// Scores 1 when every required aspect is present and none of the denied ones is, otherwise -1. For
// example, require {fp64} with deny {gpu} gives 1 for a CPU with fp64 and -1 for any GPU. Every
// passing device ties, so the first one wins.
inline auto aspect_selector(std::vector<aspect> require, std::vector<aspect> deny = {}) {
    return [require = std::move(require), deny = std::move(deny)](const device& d) {
        for (aspect a : require)
            if (!d.has(a)) return -1;
        for (aspect a : deny)
            if (d.has(a)) return -1;
        return 1;
    };
}

}  // namespace sycl
