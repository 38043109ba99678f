// The libraries' own copies of the host's InteropBridge (C++ only; hosts do not need this).
#pragma once

#include <mutex>

#include "interop_bridge.h"

namespace velun {

namespace bridge_defaults {
inline void progress(double) {}
inline bool is_cancelled() { return false; }
inline void log_text(const char*) {}
inline void memory(int64_t) {}
}  // namespace bridge_defaults

// What every copy holds until an export stores the host's record.
inline constexpr InteropBridge do_nothing_bridge = {
    bridge_defaults::progress, bridge_defaults::is_cancelled, bridge_defaults::log_text,
    bridge_defaults::log_text, bridge_defaults::log_text,     bridge_defaults::memory,
    bridge_defaults::memory,   nullptr,
};

// The host's record with every null slot replaced by its do-nothing default, so no caller
// needs its own null check. `reserved` is copied as it is: nothing calls it.
constexpr InteropBridge with_defaults(const InteropBridge& bridge) {
    InteropBridge sound = bridge;
    if (!sound.progress) sound.progress = do_nothing_bridge.progress;
    if (!sound.is_cancelled) sound.is_cancelled = do_nothing_bridge.is_cancelled;
    if (!sound.log_info) sound.log_info = do_nothing_bridge.log_info;
    if (!sound.log_memory_error) sound.log_memory_error = do_nothing_bridge.log_memory_error;
    if (!sound.log_error) sound.log_error = do_nothing_bridge.log_error;
    if (!sound.memory_allocated) sound.memory_allocated = do_nothing_bridge.memory_allocated;
    if (!sound.memory_released) sound.memory_released = do_nothing_bridge.memory_released;
    return sound;
}

// A process-wide copy that host threads may store and read at once. Readers take a
// snapshot, so a callback never sees half of one record and half of another; the routing
// (the latest store wins) is unchanged.
class BridgeCopy {
public:
    constexpr BridgeCopy() = default;
    BridgeCopy(const BridgeCopy&) = delete;
    BridgeCopy& operator=(const BridgeCopy&) = delete;

    void store(const InteropBridge& bridge) {
        const InteropBridge sound = with_defaults(bridge);
        std::lock_guard lock(mutex_);
        record_ = sound;
    }
    InteropBridge load() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

private:
    mutable std::mutex mutex_;
    InteropBridge record_ = do_nothing_bridge;
};

}  // namespace velun
