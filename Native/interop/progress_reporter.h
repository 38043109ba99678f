#pragma once

#include <velun/interop_bridge.h>

#include "common/cancel_clock.h"

// Head of the CPU algorithm objects: reports progress at every 2 % of the announced work.
class ProgressReporter {
public:
    explicit ProgressReporter(const InteropBridge& bridge);

    // Grows the announced work; the next threshold is recomputed from the new total.
    void add_work(double units);
    // Counts finished work and reports when the threshold is reached. Inline: the flood
    // calls it once per cell.
    void advance(double units) {
        work_done += units;
        // Before any work is announced there is no percentage to report.
        if (work_total > 0.0 && work_done >= next_report) report();
    }
    // Stores and returns the host's answer to is_cancelled.
    bool poll_cancelled();
    // Inside a long step of the algorithm: asks as poll_cancelled does once
    // velun::cancel_ask_interval has passed since the last ask, else returns the stored answer.
    bool poll_cancelled_when_due() { return cancel_clock_.due() ? poll_cancelled() : cancelled; }

    const InteropBridge& bridge() const { return bridge_; }

    InteropBridge bridge_;
    double work_done = 0.0;
    double work_total = 0.0;
    double next_report = 0.0;
    double progress_step = 0.02;
    void (*progress)(double) = nullptr;
    bool cancelled = false;

private:
    void report();

    velun::CancelClock cancel_clock_;
};
