// Per-unit copies of the host's InteropBridge in the GPU library.
//
// Every translation unit that holds a GPU export keeps its own copy, stored by its export and
// read only by its own code, so each export's texts reach the bridge that export was given:
//
//   static constinit velun::BridgeCopy unit_bridge;   // at namespace scope of the unit
//   ...
//   velun::report_error(unit_bridge, std::move(text));
#pragma once

#include <string>

#include <velun/bridge_copy.hpp>

namespace velun {

// log_error of the unit's copy with the text; the text is gone when this returns.
void report_error(const BridgeCopy& unit_bridge, std::string&& text);
// log_info of the unit's copy with the text; the text is gone when this returns.
void report_info(const BridgeCopy& unit_bridge, std::string&& text);
// log_memory_error of the unit's copy with the text; the text is gone when this returns.
void report_memory_error(const BridgeCopy& unit_bridge, std::string&& text);

namespace device_layer {

// The device layer's copy: stored by every CreateSyclQueue, read by the device scan, the
// asynchronous-error handler and GetDeviceInfo.
extern BridgeCopy unit_bridge;

inline void report_error(std::string&& text) { velun::report_error(unit_bridge, std::move(text)); }

}  // namespace device_layer

}  // namespace velun
