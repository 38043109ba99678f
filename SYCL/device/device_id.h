// The device id string the host builds from a DeviceInfo: kind word, backend, vendor, name and
// vendor id joined by "/".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <velun/devices.h>

namespace velun {

// Every "/" separates two fields; empty fields count.
std::vector<std::string> split_device_id(std::string_view id);

// The kind a word names, recognised only by its name_hash; None for any other word.
DeviceKind kind_from_word(std::string_view word);

// The fields a queue search compares: label and reserved always match, driver_outdated is not
// compared.
struct WantedDevice {
    DeviceKind kind;
    std::string backend;
    std::string vendor;
    std::string name;
    std::string vendor_id;

    // False for fewer than five fields; fields after the fifth are ignored.
    static bool from_fields(const std::vector<std::string>& fields, WantedDevice& out);
    bool matches(const DeviceInfo& record) const;
};

}  // namespace velun
