// The device filter and queue search of Velun.AdaptiveCpp.HIP: HIP GPUs of the six architectures
// this build carries code for; the host device opens only as "cpu".
#include <array>
#include <string>
#include <string_view>

#include "device/adaptivecpp/device_rules.h"
#include "device/selection.h"
#include "device/sycl_adapter.h"

namespace velun {

namespace {

bool passed_over(const sycl::device& device) {
    return !device.is_gpu() || sycl_adapter::backend_of(device) != sycl_adapter::device_backend::hip;
}

// Exact names: "gfx1030:xnack-" is another target, with no code in this build.
bool is_supported_architecture(const sycl::device& device) {
    constexpr std::array<std::string_view, 6> supported = {"gfx1030", "gfx1031", "gfx1032",
                                                           "gfx1100", "gfx1101", "gfx1102"};
    const std::string arch = sycl_adapter::architecture_text(device);
    for (std::string_view name : supported)
        if (arch == name) return true;
    return false;
}

std::optional<DeviceRecord> examine(const sycl::device& device) {
    return adaptivecpp_family::examine(device, is_supported_architecture);
}

}  // namespace

const char* const scan_build_name = "AdaptiveCpp";

std::vector<DeviceRecord> filter_devices(const std::vector<sycl::device>& devices) {
    return scan_devices(devices, ScanRules{passed_over, examine});
}

// Only GPU ids are searched; any backend word may name one.
bool accepts_id(const WantedDevice& wanted) {
    return wanted.kind == DeviceKind::IntegratedGpu || wanted.kind == DeviceKind::DiscreteGpu;
}

}  // namespace velun
