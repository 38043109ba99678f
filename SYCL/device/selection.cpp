#include "device/selection.h"

#include <string>
#include <unordered_set>

#include "device/queues.h"

namespace velun {

std::vector<DeviceRecord> scan_devices(const std::vector<sycl::device>& devices, const ScanRules& rules) {
    std::vector<DeviceRecord> listed;
    listed.reserve(20);
    // A device rejected once is not examined again when another entry names it.
    std::unordered_set<std::string> rejected_device_keys;
    for (const sycl::device& device : devices) {
        try {
            if (rules.passed_over(device)) continue;
            const std::string key = device_key(device);
            if (rejected_device_keys.count(key)) continue;
            std::optional<DeviceRecord> record = rules.examine(device);
            if (record)
                listed.push_back(std::move(*record));
            else
                rejected_device_keys.insert(key);
        } catch (...) {
            // A device that cannot be examined is left out, and not remembered as rejected.
        }
    }
    return listed;
}

namespace {

// Any failure to build a record (a query, a driver text that is not a number) means "not this one".
std::optional<DeviceRecord> record_or_nothing(const sycl::device& device) noexcept {
    try {
        return make_device_info(device);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::unique_ptr<sycl::queue> open_matching_device(const WantedDevice& wanted) {
    for (const sycl::device& device : sycl::device::get_devices()) {
        const std::optional<DeviceRecord> record = record_or_nothing(device);
        if (!record || !wanted.matches(record->info())) continue;
        if (record->info().driver_outdated) return nullptr;
        return make_device_queue(device);
    }
    return nullptr;
}

}  // namespace velun
