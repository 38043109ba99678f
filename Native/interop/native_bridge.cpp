/*
 * Defines the process-wide bridge copy; constinit makes it statically initialised before any
 * export runs.
 */
#include "interop/native_bridge.h"

namespace velun {

constinit BridgeCopy native_bridge;

}  // namespace velun
