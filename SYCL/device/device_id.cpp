/*
 * Parses the host's "/"-joined device id into fields and a wanted device, and compares that
 * against a DeviceInfo. Parsing only splits the text; matching compares each text field exactly,
 * with the kind and the reserved byte.
 */
#include "device/device_id.h"

#include <cstring>

#include "device/device_info.h"

namespace velun {

// "a//b" gives "a", "", "b"; an empty id gives one empty field, and a trailing "/" adds a final
// empty field.
std::vector<std::string> split_device_id(std::string_view id) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t slash = id.find('/', start);
        if (slash == std::string_view::npos) {
            fields.emplace_back(id.substr(start));
            return fields;
        }
        fields.emplace_back(id.substr(start, slash - start));
        start = slash + 1;
    }
}

DeviceKind kind_from_word(std::string_view word) {
    // An empty word is None before any hashing.
    if (word.empty()) return DeviceKind::None;
    // Only the hash is compared, so any word with the same name_hash maps to that kind.
    switch (name_hash(std::string(word).c_str())) {
        case 193597521u: return DeviceKind::Cpu;
        case 1347039006u: return DeviceKind::OtherCpu;
        case 1422089308u: return DeviceKind::IntegratedGpu;
        case 353179560u: return DeviceKind::DiscreteGpu;
        case 3412120110u: return DeviceKind::Accelerator;
        default: return DeviceKind::None;
    }
}

bool WantedDevice::from_fields(const std::vector<std::string>& fields, WantedDevice& out) {
    // With fewer than five fields, out is left unchanged.
    if (fields.size() < 5) return false;
    out.kind = kind_from_word(fields[0]);
    out.backend = fields[1];
    out.vendor = fields[2];
    out.name = fields[3];
    out.vendor_id = fields[4];
    return true;
}

bool WantedDevice::matches(const DeviceInfo& record) const {
    // A null text in the record never matches, not even an empty wanted string.
    auto same = [](const char* text, const std::string& wanted) { return text && wanted == text; };
    // The wanted label is always empty and its reserved byte always 0.
    return same(record.label, "") && same(record.backend, backend) && same(record.vendor, vendor) &&
           same(record.name, name) && same(record.vendor_id, vendor_id) && record.reserved == 0 &&
           record.kind == kind;
}

}  // namespace velun
