// Device choice for the GPU library: the listing and the device id string.
#pragma once

#include <cstdint>
#include <string>

#include <velun/devices.h>

namespace velun_host {

// The library recognises the first field of a device id by this hash alone.
uint32_t name_hash(const char* text);

// The word this host writes for a kind (empty for kinds the library never lists).
const char* kind_word(DeviceKind kind);

// A human label for listings: "discrete GPU", "host CPU", ...
const char* kind_label(DeviceKind kind);

// Kind word, backend, vendor, device name and vendor id joined by "/".
std::string device_id(const DeviceInfo& device);

// True when `given` is the listed id, or the listed id with trailing spaces of its fields left
// out (processor names often end in spaces that a shell user does not type).
bool device_id_matches(const std::string& listed, const std::string& given);

// True when a field of the record holds "/", which the library would split into more fields.
bool device_id_is_ambiguous(const DeviceInfo& device);

}  // namespace velun_host
