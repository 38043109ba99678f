// What every GPU build's CreateSyclQueue and GetDevices share; each build's selection
// (device filter and queue search) composes them into its exports.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <sycl/sycl.hpp>

#include <velun/devices.h>

#include "device/device_info.h"

namespace velun {

// First steps of every CreateSyclQueue: store the host's bridge as the device layer's copy and
// point std::cerr at the null device.
void begin_queue_creation(const InteropBridge& bridge);

// An in-order queue with queue_async_handler on the first CPU device (cpu_selector_v).
// Throws the selector's SYCL error when no CPU exists.
std::unique_ptr<sycl::queue> make_cpu_queue();
// An in-order queue with queue_async_handler on one device.
std::unique_ptr<sycl::queue> make_device_queue(const sycl::device& device);

// One build's device filter: the records of the usable devices, in the runtime's order.
using DeviceFilter = std::vector<DeviceRecord> (*)(const std::vector<sycl::device>& devices);

// GetDevices of one build: writes null and 0, sends "Device scan started (<build>)", lists
// the runtime's devices through `filter`, writes the array and its count, sends "Device scan
// finished". A listing failure leaves null and 0 and sends nothing more. Never throws.
void run_device_scan(DeviceInfo** out, int32_t* count, const char* build_name, DeviceFilter filter) noexcept;

}  // namespace velun
