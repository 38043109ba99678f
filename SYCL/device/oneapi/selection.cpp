// The device filter and queue search of Velun.oneAPI: every device the runtime lists may be
// listed and opened; there is no backend or kind restriction.
#include <velun/devices.h>

#include "device/oneapi/device_rules.h"
#include "device/queues.h"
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

std::vector<DeviceRecord> filter_devices(const std::vector<sycl::device>& devices) {
    return scan_devices(devices, ScanRules{passed_over, examine});
}

bool accepts(const WantedDevice&) { return true; }

}  // namespace

}  // namespace velun

VELUN_API void GetDevices(DeviceInfo** devices, int32_t* count) {
    velun::run_device_scan(devices, count, "oneAPI", velun::filter_devices);
}

VELUN_API VelunSyclQueue* CreateSyclQueue(const char* device_id, const InteropBridge* bridge) {
    return velun::create_queue(device_id, bridge, velun::accepts);
}
