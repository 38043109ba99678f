// When a run asks the host whether to stop besides its progress reports. Header-only and free
// of SYCL types, so both libraries share it.
#ifndef VELUN_COMMON_CANCEL_CLOCK_H
#define VELUN_COMMON_CANCEL_CLOCK_H

#include <chrono>

namespace velun {

// Reports come at fixed shares of the work, which on a long run can be minutes apart. A run
// also asks at its own boundaries (a round, a batch, an iteration) once this long has passed
// since it last asked, so a cancel takes effect within about a second; a short run never gets
// that far and keeps exactly its reported sequence of calls.
inline constexpr std::chrono::milliseconds cancel_ask_interval{250};

class CancelClock {
public:
    CancelClock() : last_ask_(std::chrono::steady_clock::now()) {}

    // True once the interval has passed since construction or the last restart.
    bool due() const { return std::chrono::steady_clock::now() - last_ask_ >= cancel_ask_interval; }
    // Called at every ask, the reports' own included.
    void restart() { last_ask_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point last_ask_;
};

}  // namespace velun

#endif
