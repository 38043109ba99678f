// An InteropBridge whose callbacks record what the library sends, for tests.
// Callbacks are plain function pointers, so the record is process-wide: call reset() first.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <velun/interop_bridge.h>

namespace testing_bridge {

struct Call {
    std::string slot;  // "progress", "is_cancelled", "info", "memory_error", "error", "allocated", "released"
    std::string text;
    double value = 0.0;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    bool cancel = false;              // the answer of is_cancelled
    int cancel_after_progress = -1;   // answer true once this many progress calls were seen
    int progress_calls = 0;

    void add(Call c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }
    std::vector<Call> of(const std::string& slot) {
        std::lock_guard lock(mutex);
        std::vector<Call> out;
        for (auto& c : calls)
            if (c.slot == slot) out.push_back(c);
        return out;
    }
    std::vector<std::string> slots() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& c : calls) out.push_back(c.slot);
        return out;
    }
};

// Two independent recorders, so a test can tell which bridge a message reached.
inline Recorder& recorder(int which = 0) {
    static Recorder r[2];
    return r[which];
}

inline void reset() {
    for (int i = 0; i < 2; ++i) {
        auto& r = recorder(i);
        std::lock_guard lock(r.mutex);
        r.calls.clear();
        r.cancel = false;
        r.cancel_after_progress = -1;
        r.progress_calls = 0;
    }
}

template <int N>
struct Callbacks {
    static void progress(double p) {
        auto& r = recorder(N);
        {
            std::lock_guard lock(r.mutex);
            ++r.progress_calls;
        }
        r.add({"progress", "", p});
    }
    static bool is_cancelled() {
        auto& r = recorder(N);
        r.add({"is_cancelled", "", 0});
        std::lock_guard lock(r.mutex);
        return r.cancel || (r.cancel_after_progress >= 0 && r.progress_calls >= r.cancel_after_progress);
    }
    static void info(const char* t) { recorder(N).add({"info", t, 0}); }
    static void memory_error(const char* t) { recorder(N).add({"memory_error", t, 0}); }
    static void error(const char* t) { recorder(N).add({"error", t, 0}); }
    static void allocated(int64_t b) { recorder(N).add({"allocated", "", double(b)}); }
    static void released(int64_t b) { recorder(N).add({"released", "", double(b)}); }
};

template <int N = 0>
InteropBridge make_bridge() {
    using C = Callbacks<N>;
    return InteropBridge{C::progress,  C::is_cancelled, C::info,    C::memory_error,
                         C::error,     C::allocated,    C::released, nullptr};
}

}  // namespace testing_bridge
