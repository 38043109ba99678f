// The few device queries that AdaptiveCpp and DPC++ spell differently, answered in one place so
// the rest of the library uses standard SYCL 2020 names only.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

// Which spellings of the backend enumerators the runtime has.
#if defined(SYCL_IMPLEMENTATION_ONEAPI)
#define VELUN_DPCPP_BACKENDS 1
#else
#define VELUN_ACPP_BACKENDS 1
#if defined(__has_include)
#if __has_include(<hostsycl/testing.hpp>)
// The in-tree host runtime has both families, answering as the runtime it imitates.
#define VELUN_DPCPP_BACKENDS 1
#endif
#endif
#endif

namespace velun::sycl_adapter {

enum class device_backend { cuda, hip, level_zero, opencl, host, other };

inline device_backend backend_of(sycl::backend backend) {
    switch (backend) {
#ifdef VELUN_ACPP_BACKENDS
        case sycl::backend::cuda: return device_backend::cuda;
        case sycl::backend::hip: return device_backend::hip;
        case sycl::backend::level_zero: return device_backend::level_zero;
        case sycl::backend::ocl: return device_backend::opencl;
        case sycl::backend::omp: return device_backend::host;
#endif
#ifdef VELUN_DPCPP_BACKENDS
        case sycl::backend::ext_oneapi_cuda: return device_backend::cuda;
        case sycl::backend::ext_oneapi_hip: return device_backend::hip;
        case sycl::backend::ext_oneapi_level_zero: return device_backend::level_zero;
        case sycl::backend::opencl: return device_backend::opencl;
        case sycl::backend::ext_oneapi_native_cpu: return device_backend::host;
#endif
        default: return device_backend::other;
    }
}

inline device_backend backend_of(const sycl::device& device) { return backend_of(device.get_backend()); }

// The backend of the device's platform, the one the oneAPI runtime names its devices by. AdaptiveCpp's
// platforms have no backend query; there the device's own answers.
inline device_backend platform_backend_of(const sycl::device& device) {
#ifdef VELUN_DPCPP_BACKENDS
    return backend_of(device.get_platform().get_backend());
#else
    return backend_of(device.get_backend());
#endif
}

// Whether the runtime can use the device now.
inline bool is_available(const sycl::device& device) { return device.get_info<sycl::info::device::is_available>(); }

// Whether the device lists kernel execution among its execution capabilities.
inline bool can_execute_kernels(const sycl::device& device) {
    const std::vector<sycl::info::execution_capability> capabilities =
        device.get_info<sycl::info::device::execution_capabilities>();
    return std::find(capabilities.begin(), capabilities.end(), sycl::info::execution_capability::exec_kernel) !=
           capabilities.end();
}

// Whether the device shares its memory with the host (integrated GPUs, CPUs).
inline bool has_host_unified_memory(const sycl::device& device) {
    return device.get_info<sycl::info::device::host_unified_memory>();
}

// The device's architecture as the runtime names it ("sm_86" for a CUDA device).
inline std::string architecture_text(const sycl::device& device) {
    return device.get_info<sycl::info::device::version>();
}

}  // namespace velun::sycl_adapter
