/*
 * GetDevices goes through run_device_scan, which runs the build's filter over the runtime's
 * devices and hands out a counted array that FreeDevices releases. GetDeviceInfo builds one heap
 * record for a queue's device, and FreeDeviceInfo frees its texts and the record. Log texts go
 * through the device layer's bridge copy, which CreateSyclQueue stores.
 */
#include <exception>
#include <string>

#include <velun/devices.h>

#include "device/device_info.h"
#include "device/queues.h"
#include "device/selection.h"
#include "device/unit_bridge.h"

namespace velun {

namespace {

void send_info(const std::string& text) { device_layer::unit_bridge.load().log_info(text.c_str()); }

void send_error(const std::string& text) { device_layer::unit_bridge.load().log_error(text.c_str()); }

}  // namespace

// Both out pointers are required; if either is null, nothing is written or logged.
void run_device_scan(DeviceInfo** out, int32_t* count, const char* build_name, DeviceFilter filter) noexcept {
    if (!out || !count) return;
    *out = nullptr;
    *count = 0;
    try {
        send_info(std::string("Device scan started (") + build_name + ")");
        std::vector<sycl::device> devices;
        try {
            devices = sycl::device::get_devices();
        } catch (...) {
            // A runtime that cannot list its devices leaves null and 0, with only the start
            // message sent.
            return;
        }
        const std::vector<DeviceRecord> listed = filter(devices);
        // The array is complete before either out value changes, so a bad_alloc leaves null and 0.
        DeviceInfo* array = make_device_array(listed);
        *count = static_cast<int32_t>(listed.size());
        *out = array;
        send_info("Device scan finished");
    } catch (...) {
        // Out of memory while listing: *out and *count still say that nothing was listed.
    }
}

}  // namespace velun

VELUN_API void GetDevices(DeviceInfo** devices, int32_t* count) {
    velun::run_device_scan(devices, count, velun::scan_build_name, velun::filter_devices);
}

VELUN_API void FreeDevices(DeviceInfo* devices) {
    if (!devices) return;
    // make_device_array keeps the record count in the 64-bit word just before the first record, so
    // stepping back one word reaches the block's start and its count.
    uint64_t* block = reinterpret_cast<uint64_t*>(devices) - 1;
    // Each record's texts are freed before the block that holds them.
    for (uint64_t i = block[0]; i-- > 0;) velun::DeviceRecord::free_texts(devices[i]);
    delete[] block;
}

VELUN_API DeviceInfo* GetDeviceInfo(VelunSyclQueue* queue) {
    if (!queue) return nullptr;
    try {
        try {
            velun::DeviceRecord record = velun::make_device_info(queue->get_device());
            DeviceInfo* info = new DeviceInfo(record.info());
            record.info() = DeviceInfo{};  // the texts now belong to the handed-out record
            return info;
        } catch (const std::exception& e) {  // SYCL errors included
            velun::send_error("Exception caught while getting device info: ");
            velun::send_error(e.what());
        } catch (...) {
            velun::send_error("Unknown exception caught while getting device info");
        }
    } catch (...) {
        // A message that could not be built or sent: the null result still tells the host.
    }
    return nullptr;
}

VELUN_API void FreeDeviceInfo(DeviceInfo* info) {
    if (!info) return;
    velun::DeviceRecord::free_texts(*info);
    delete info;
}
