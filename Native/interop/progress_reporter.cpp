/*
 * Wraps the host bridge with defaults, reports 0 % and stores the bridge globally on construction,
 * then reports each time finished work crosses the next 2 % threshold, clamped to 100.
 */
#include "interop/progress_reporter.h"

#include <algorithm>

#include "interop/native_bridge.h"

ProgressReporter::ProgressReporter(const InteropBridge& bridge)
    : bridge_(velun::with_defaults(bridge)), progress(bridge_.progress) {
    progress(0.0);
    velun::native_bridge.store(bridge);
}

void ProgressReporter::add_work(double units) {
    work_total += units;
    // The threshold restarts at one step of the new total, e.g. 10 for a total of 500, whatever
    // work is already done.
    next_report = work_total * progress_step;
}

void ProgressReporter::report() {
    next_report += work_total * progress_step;
    // Announced work is an estimate; the host is promised percentages up to 100.
    progress(std::min(100.0, 100.0 * work_done / work_total));
}

bool ProgressReporter::poll_cancelled() {
    cancelled = bridge_.is_cancelled();
    cancel_clock_.restart();
    return cancelled;
}
