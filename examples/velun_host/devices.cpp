/*
 * Builds and compares the text ids by which this host names a device of the GPU library. device_id
 * joins a kind word and four record fields with "/". device_id_matches compares two ids field by
 * field after dropping trailing spaces. device_id_is_ambiguous flags records whose own fields hold
 * "/". name_hash and kind_word serve the first field, and kind_label serves only the listings.
 */
#include "devices.h"

#include <cstring>
#include <vector>

namespace velun_host {

uint32_t name_hash(const char* text) {
    // Each step multiplies by 33 and adds the byte, wrapping modulo 2^32, so "A" gives 5385 * 33 +
    // 65 = 177770. Bytes above 127 pass through signed char and so add a negative amount.
    uint32_t h = 5385;
    for (const char* c = text; *c; ++c)
        h = h * 33u + uint32_t(int32_t(static_cast<signed char>(*c)));
    return h;
}

const char* kind_word(DeviceKind kind) {
    switch (kind) {
        case VELUN_DEVICE_KIND_CPU:
            return "Cpu";
        // No plain word has the hash the library expects for this kind; this one was searched
        // out for it.
        case VELUN_DEVICE_KIND_OTHER_CPU:
            return "OtherCpuehidptm";
        case VELUN_DEVICE_KIND_INTEGRATED_GPU:
            return "GpuIntegrated";
        case VELUN_DEVICE_KIND_DISCRETE_GPU:
            return "GpuDiscrete";
        case VELUN_DEVICE_KIND_ACCELERATOR:
            return "Accelerator";
        default:
            // A kind outside this list gets an empty first field, so its id starts with "/".
            return "";
    }
}

const char* kind_label(DeviceKind kind) {
    switch (kind) {
        case VELUN_DEVICE_KIND_CPU:
            return "host CPU";
        case VELUN_DEVICE_KIND_OTHER_CPU:
            return "CPU";
        case VELUN_DEVICE_KIND_INTEGRATED_GPU:
            return "integrated GPU";
        case VELUN_DEVICE_KIND_DISCRETE_GPU:
            return "discrete GPU";
        case VELUN_DEVICE_KIND_ACCELERATOR:
            return "accelerator";
        default:
            return "unknown";
    }
}

namespace {
const char* text_or_empty(const char* text) {
    return text ? text : "";
}
}  // namespace

std::string device_id(const DeviceInfo& device) {
    std::string id = kind_word(device.kind);
    for (const char* field : {device.backend, device.vendor, device.name, device.vendor_id}) {
        id += '/';
        // A null field becomes empty but keeps its slash, so every id holds at least four slashes.
        id += text_or_empty(field);
    }
    return id;
}

namespace {
std::vector<std::string> id_fields(const std::string& id) {
    // The split starts with one field, so an id without "/" yields one field and "a//b" yields
    // three.
    std::vector<std::string> fields(1);
    for (char c : id) {
        if (c == '/')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    for (auto& field : fields)
        field.erase(field.find_last_not_of(' ') + 1);
    return fields;
}
}  // namespace

bool device_id_matches(const std::string& listed, const std::string& given) {
    // Exact equality is checked first. Otherwise both ids are split and trimmed, and they must
    // have the same number of fields, each equal.
    return listed == given || id_fields(listed) == id_fields(given);
}

bool device_id_is_ambiguous(const DeviceInfo& device) {
    // A "/" inside any field gives the joined id more than five fields.
    for (const char* field : {device.backend, device.vendor, device.name, device.vendor_id})
        if (std::strchr(text_or_empty(field), '/')) return true;
    return false;
}

}  // namespace velun_host
