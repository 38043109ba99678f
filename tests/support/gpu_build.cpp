// Compiled into each GPU test executable with VELUN_TEST_GPU_BUILD set to its build.
#include "support/gpu_build.h"

#include "device/device_info.h"

namespace gpu_build {

namespace ht = hostsycl::testing;

namespace {

Traits make_traits() {
    const std::string brand = velun::cpu_brand_string();
    switch (build::VELUN_TEST_GPU_BUILD) {
        case build::adaptivecpp:
            return {build::adaptivecpp, "Velun.AdaptiveCpp", "AdaptiveCpp", true, false,
                    "AdaptiveCpp OpenMP host device", {1, "Native", brand, velun::cpu_vendor_string()}};
        case build::hip:
            return {build::hip, "Velun.AdaptiveCpp.HIP", "AdaptiveCpp", false, true,
                    "AdaptiveCpp OpenMP host device", {1, "Native", brand, velun::cpu_vendor_string()}};
        case build::oneapi:
            return {build::oneapi, "Velun.oneAPI", "oneAPI", true, false, brand,
                    {2, "OpenCL", brand, "Intel(R) Corporation"}};
    }
    return {};
}

}  // namespace

const Traits& current() {
    static const Traits traits = make_traits();
    return traits;
}

ht::simulated_device listable_gpu(const std::string& name) {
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

namespace {

// The GPU whose driver text the build reads, with the given text.
ht::simulated_device gpu_with_driver(const std::string& name, const char* driver) {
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

}  // namespace

ht::simulated_device outdated_driver_gpu(const std::string& name) {
    switch (current().id) {
        case build::adaptivecpp: return gpu_with_driver(name, "12039");
        case build::hip: return gpu_with_driver(name, "60033230");
        case build::oneapi: return gpu_with_driver(name, "31.0.101.4312");
    }
    return {};
}

ht::simulated_device unreadable_driver_gpu(const std::string& name) { return gpu_with_driver(name, "n/a"); }

}  // namespace gpu_build
