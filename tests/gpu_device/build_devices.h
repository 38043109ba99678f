// Simulated GPUs as each build's rules see them, for the device-layer tests (in-tree runtime only).
#pragma once

#include <string>

#include <hostsycl/testing.hpp>

#include "support/gpu_build.h"

namespace gpu_build {

namespace ht = hostsycl::testing;

// A GPU this build's scan lists (enough memory, supported architecture, current driver).
inline ht::simulated_device listable_gpu(const std::string& name) {
    ht::simulated_device gpu;
    gpu.name = name;
    if (current().id == build::hip) {
        gpu.backend = sycl::backend::hip;
        gpu.vendor = "AMD Corporation";
        gpu.vendor_id = 4098;
        gpu.driver_version = "60033231";
        gpu.architecture = "gfx1030";
    } else {
        gpu.vendor = "NVIDIA Corporation";
        gpu.vendor_id = 4318;
    }
    return gpu;
}

namespace detail {

// The GPU whose driver text the build reads, with the given text.
inline ht::simulated_device gpu_with_driver(const std::string& name, const char* driver) {
    ht::simulated_device gpu = listable_gpu(name);
    gpu.driver_version = driver;
    if (current().id == build::oneapi) {
        // Only Intel's OpenCL integrated GPUs have their driver read.
        gpu.kind = ht::device_kind::integrated_gpu;
        gpu.backend = sycl::backend::opencl;
        gpu.vendor = "Intel(R) Corporation";
        gpu.vendor_id = 32902;
    }
    return gpu;
}

}  // namespace detail

// A GPU of this build listed with driver_outdated 1.
inline ht::simulated_device outdated_driver_gpu(const std::string& name) {
    switch (current().id) {
        case build::adaptivecpp: return detail::gpu_with_driver(name, "12039");
        case build::hip: return detail::gpu_with_driver(name, "60033230");
        case build::oneapi: return detail::gpu_with_driver(name, "31.0.101.4312");
    }
    return {};
}

// A GPU of this build whose driver text the build must read and cannot ("n/a").
inline ht::simulated_device unreadable_driver_gpu(const std::string& name) { return detail::gpu_with_driver(name, "n/a"); }

}  // namespace gpu_build
