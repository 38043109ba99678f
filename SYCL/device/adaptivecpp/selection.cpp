// The device filter and queue search of Velun.AdaptiveCpp: CUDA GPUs and the OpenMP host
// device (HIP devices belong to the HIP build).
#include <cstring>
#include <string>
#include <unordered_set>

#include <velun/devices.h>

#include "device/device_id.h"
#include "device/device_info.h"
#include "device/queues.h"
#include "device/sycl_adapter.h"

namespace velun {

namespace {

bool is_hip(const sycl::device& device) {
    return sycl_adapter::backend_of(device) == sycl_adapter::device_backend::hip;
}

std::vector<DeviceRecord> filter_devices(const std::vector<sycl::device>& devices) {
    std::vector<DeviceRecord> listed;
    listed.reserve(20);
    // A device rejected once is not examined again when another entry names it.
    std::unordered_set<std::string> rejected_device_keys;
    for (const sycl::device& device : devices) {
        try {
            if (is_hip(device)) continue;
            const std::string key = device_key(device);
            if (rejected_device_keys.count(key)) continue;
            if (device.get_info<sycl::info::device::global_mem_size>() < min_global_mem_bytes ||
                !device.has(sycl::aspect::usm_device_allocations)) {
                rejected_device_keys.insert(key);
                continue;
            }
            DeviceRecord record = make_device_info(device);
            // Listed so the host can tell the user to update; CreateSyclQueue refuses it.
            if (!record.info().driver_outdated) {
                if (!is_supported_architecture(device) || !test_device(device)) {
                    rejected_device_keys.insert(key);
                    continue;
                }
            }
            listed.push_back(std::move(record));
        } catch (...) {
            // A device that cannot be examined is left out, and not remembered as rejected.
        }
    }
    return listed;
}

std::unique_ptr<sycl::queue> find_device_queue(const char* id) {
    const std::vector<std::string> fields = split_device_id(id);
    WantedDevice wanted;
    if (!WantedDevice::from_fields(fields, wanted)) return nullptr;
    if (wanted.backend == "HIP") return nullptr;
    for (const sycl::device& device : sycl::device::get_devices()) {
        const DeviceRecord record = make_device_info(device);
        if (!wanted.matches(record.info())) continue;
        if (record.info().driver_outdated) return nullptr;
        return make_device_queue(device);
    }
    return nullptr;
}

}  // namespace

}  // namespace velun

VELUN_API void GetDevices(DeviceInfo** devices, int32_t* count) {
    velun::run_device_scan(devices, count, "AdaptiveCpp", velun::filter_devices);
}

VELUN_API VelunSyclQueue* CreateSyclQueue(const char* device_id, const InteropBridge* bridge) {
    if (!bridge) return nullptr;
    try {
        velun::begin_queue_creation(*bridge);
        if (!device_id) return nullptr;
        if (std::strcmp(device_id, "cpu") == 0) return velun::make_cpu_queue().release();
        return velun::find_device_queue(device_id).release();
    } catch (...) {
        // SYCL errors while selecting or creating, and records that cannot be built during
        // the search (a driver text that is not a number), all refuse the id alike.
        return nullptr;
    }
}
