// The device filter and queue search of Velun.AdaptiveCpp: CUDA GPUs and the OpenMP host
// device (HIP devices belong to the HIP build).
#include <string>

#include "device/adaptivecpp/device_rules.h"
#include "device/selection.h"
#include "device/sycl_adapter.h"

namespace velun {

namespace {

bool is_hip(const sycl::device& device) {
    return sycl_adapter::backend_of(device) == sycl_adapter::device_backend::hip;
}

// CUDA needs "sm_" followed by at least 60; Level Zero, OpenCL and the host pass.
bool is_supported_architecture(const sycl::device& device) {
    if (sycl_adapter::backend_of(device) != sycl_adapter::device_backend::cuda) return true;
    const std::string arch = sycl_adapter::architecture_text(device);
    if (arch.rfind("sm_", 0) != 0) return false;
    return read_decimal(arch.substr(3)) >= 60;
}

std::optional<DeviceRecord> examine(const sycl::device& device) {
    return adaptivecpp_family::examine(device, is_supported_architecture);
}

}  // namespace

const char* const scan_build_name = "AdaptiveCpp";

std::vector<DeviceRecord> filter_devices(const std::vector<sycl::device>& devices) {
    return scan_devices(devices, ScanRules{is_hip, examine});
}

bool accepts_id(const WantedDevice& wanted) { return wanted.backend != "HIP"; }

}  // namespace velun
