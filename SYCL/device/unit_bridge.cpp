/*
 * Forwards each text to one of the bridge copy's log functions, and defines the device layer's
 * copy as constinit. The copy therefore holds its constant initial state before any dynamic
 * initialisation can read it.
 */
#include "device/unit_bridge.h"

#include <utility>

namespace velun {

void report_error(const BridgeCopy& unit_bridge, std::string&& text) {
    const std::string owned = std::move(text);
    unit_bridge.load().log_error(owned.c_str());
}

void report_info(const BridgeCopy& unit_bridge, std::string&& text) {
    const std::string owned = std::move(text);
    unit_bridge.load().log_info(owned.c_str());
}

void report_memory_error(const BridgeCopy& unit_bridge, std::string&& text) {
    const std::string owned = std::move(text);
    unit_bridge.load().log_memory_error(owned.c_str());
}

namespace device_layer {

constinit BridgeCopy unit_bridge;

}  // namespace device_layer

}  // namespace velun
