// Compiled once per GPU build with VELUN_TEST_GPU_BUILD set to it; every GPU test executable of
// that build links this object.
#include "support/gpu_build.h"

#include "device/device_info.h"

namespace gpu_build {

namespace {

Traits make_traits() {
    const std::string brand = velun::cpu_brand_string();
    switch (build::VELUN_TEST_GPU_BUILD) {
        case build::adaptivecpp:
            return {build::adaptivecpp, "Velun.AdaptiveCpp", "AdaptiveCpp", true, false, true,
                    "AdaptiveCpp OpenMP host device", {1, "Native", brand, velun::cpu_vendor_string()}};
        case build::hip:
            return {build::hip, "Velun.AdaptiveCpp.HIP", "AdaptiveCpp", false, true, true,
                    "AdaptiveCpp OpenMP host device", {1, "Native", brand, velun::cpu_vendor_string()}};
        case build::oneapi:
            return {build::oneapi, "Velun.oneAPI", "oneAPI", true, false, false, brand,
                    {2, "OpenCL", brand, "Intel(R) Corporation"}};
    }
    return {};
}

}  // namespace

const Traits& current() {
    static const Traits traits = make_traits();
    return traits;
}

}  // namespace gpu_build
