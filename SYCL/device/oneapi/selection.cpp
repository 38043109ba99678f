// The device filter and queue search of Velun.oneAPI: every device the runtime lists may be
// listed and opened; there is no backend or kind restriction.
#include "device/oneapi/device_rules.h"
#include "device/selection.h"

namespace velun {

namespace {

bool passed_over(const sycl::device&) { return false; }

std::optional<DeviceRecord> examine(const sycl::device& device) {
    if (!oneapi::is_usable_device(device)) return std::nullopt;
    DeviceRecord record = make_device_info(device);
    // Listed untested so the host can tell the user to update; CreateSyclQueue refuses it.
    if (record.info().driver_outdated) return record;
    if (!test_device(device, oneapi::rethrow_first_error)) return std::nullopt;
    return record;
}

}  // namespace

const char* const scan_build_name = "oneAPI";

std::vector<DeviceRecord> filter_devices(const std::vector<sycl::device>& devices) {
    return scan_devices(devices, ScanRules{passed_over, examine});
}

bool accepts_id(const WantedDevice&) { return true; }

}  // namespace velun
