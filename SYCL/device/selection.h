// What each GPU build's selection unit (device/adaptivecpp, device/hip, device/oneapi) defines, and
// the scan and search skeletons it fills in. The device exports (GetDevices, CreateSyclQueue, ...)
// are shared code that calls these and never asks which build it is in; each library links exactly
// one selection.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <sycl/sycl.hpp>

#include <velun/devices.h>

#include "device/device_id.h"
#include "device/device_info.h"

namespace velun {

// ---- Defined once per build ----------------------------------------------------------------------

// The build's record of one device, texts owned by it. Throws what the runtime queries throw, and
// std::invalid_argument / std::out_of_range for a driver text the build must read and cannot.
DeviceRecord make_device_info(const sycl::device& device);

// The discrete-GPU rule behind the simulation exports' fixed 64 MiB memory figure.
bool is_discrete_gpu(const sycl::device& device);

// The build's name in "Device scan started (<name>)".
extern const char* const scan_build_name;

// GetDevices' filter: the records of the listed devices, in the runtime's order (scan_devices with
// the build's rules).
std::vector<DeviceRecord> filter_devices(const std::vector<sycl::device>& devices);

// Whether CreateSyclQueue searches the runtime for an id's wanted record at all.
bool accepts_id(const WantedDevice& wanted);

// ---- Shared skeletons ----------------------------------------------------------------------------

// How one build examines a device during GetDevices.
struct ScanRules {
    // Devices the build never looks at: no key, no trace.
    bool (*passed_over)(const sycl::device& device);
    // The record to list, or nullopt to reject the device's key. Throwing skips the device
    // without remembering it.
    std::optional<DeviceRecord> (*examine)(const sycl::device& device);
};

// The scan loop: runtime order, up to one rejection per key, 20 records reserved.
std::vector<DeviceRecord> scan_devices(const std::vector<sycl::device>& devices, const ScanRules& rules);

// The queue search after "cpu": the first device whose record equals `wanted` opens, unless its
// driver is outdated (null). A device whose record cannot be built never equals, so one unreadable
// device does not hide the devices after it. Listing and queue errors propagate.
std::unique_ptr<sycl::queue> open_matching_device(const WantedDevice& wanted);


}  // namespace velun
