// Peak resident memory of a stretch of work beyond what was resident when it began: the kernel's
// high-water mark is reset at the start (clear_refs 5) and read at the end. Free heap pages are
// handed back first, so the first run's allocations fault in fresh pages and count; later runs
// reuse them at full speed. Benchmarks only; a kernel without the reset reports the lifetime peak.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

#include <velun/bridge_copy.hpp>

namespace bench_memory {

inline int64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    int64_t value = 0;
    while (status >> key) {
        if (key == field) {
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

class peak_meter {
public:
    peak_meter() {
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        resident_ = status_kib("VmRSS:");
    }
    // Bytes above the starting resident size at the peak so far.
    int64_t extra_bytes() const { return (status_kib("VmHWM:") - resident_) * 1024; }

private:
    int64_t resident_;
};

// The memory an export reports to the host through its bridge: running total and its peak.
struct reported {
    static inline std::atomic<int64_t> now{0};
    static inline std::atomic<int64_t> peak{0};
    static void allocated(int64_t bytes) {
        const int64_t v = now.fetch_add(bytes) + bytes;
        int64_t p = peak.load();
        while (v > p && !peak.compare_exchange_weak(p, v)) {
        }
    }
    static void released(int64_t bytes) { now.fetch_sub(bytes); }
    static void reset() {
        now = 0;
        peak = 0;
    }
};

// A silent bridge that counts the reported memory.
inline InteropBridge counting_bridge() {
    InteropBridge b = velun::do_nothing_bridge;
    b.memory_allocated = reported::allocated;
    b.memory_released = reported::released;
    return b;
}

// Starts both figures; report() puts them side by side in the benchmark's counters.
class figures {
public:
    figures() { reported::reset(); }
    template <class State>
    void report(State& state) const {
        state.counters["peak_MB"] = double(meter_.extra_bytes()) / 1e6;
        state.counters["reported_MB"] = double(reported::peak.load()) / 1e6;
    }

private:
    peak_meter meter_;
};

// Resident bytes above the level at the start of run(), at its peak.
template <class Run>
double peak_extra_bytes(Run run) {
    const peak_meter meter;
    run();
    return double(meter.extra_bytes());
}

}  // namespace bench_memory
