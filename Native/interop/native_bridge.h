#pragma once

#include <velun/bridge_copy.hpp>

namespace velun {

// The one bridge copy of Velun.Native: stored by the exports that take a bridge, read by
// every tool (blur reports its memory through whatever was stored last).
extern BridgeCopy native_bridge;

}  // namespace velun
