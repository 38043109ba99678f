#pragma once

#include <velun/interop_bridge.h>

// Head of the CPU algorithm objects: reports progress at every 2 % of the announced work.
class ProgressReporter {
public:
    explicit ProgressReporter(const InteropBridge& bridge);

    // Grows the announced work; the next threshold is recomputed from the new total.
    void add_work(double units);
    // Counts finished work and reports when the threshold is reached.
    void advance(double units);
    // Stores and returns the host's answer to is_cancelled.
    bool poll_cancelled();

    const InteropBridge& bridge() const { return bridge_; }

    InteropBridge bridge_;
    double work_done = 0.0;
    double work_total = 0.0;
    double next_report = 0.0;
    double progress_step = 0.02;
    void (*progress)(double) = nullptr;
    bool cancelled = false;
};
