// The InteropBridge this host hands to the libraries: a progress bar, log texts with their
// severity, a running memory balance, and Ctrl-C as the cancel answer.
#pragma once

#include <cstdint>
#include <string>

#include <velun/interop_bridge.h>

namespace velun_host {

// Ctrl-C sets the cancel flag; a second Ctrl-C ends the process at once.
void install_interrupt_handler();
bool interrupted();

// Callbacks are plain functions over process-wide state: the libraries call them on the
// thread that called the export.
InteropBridge make_bridge();

// Starts and ends the progress display of one pipeline step.
void begin_progress(const std::string& step);
// Seconds since begin_progress; finishes the bar's line, and the line-per-25 % display of a
// finished step with a last line at 100 %.
double end_progress(bool finished);

// A line of the host's own output that does not tear a progress bar.
void print_line(const std::string& text);

struct MemoryBalance {
    int64_t outstanding = 0;  // allocated minus released so far
    int64_t peak = 0;         // largest outstanding figure seen
    int64_t allocated = 0;    // sum of every memory_allocated figure
    int64_t allocations = 0;  // memory_allocated calls
    int64_t releases = 0;     // memory_released calls
};
MemoryBalance memory_balance();

// Texts received through log_error and log_memory_error so far: the only failure signal of an
// export that returns nothing.
int64_t logged_errors();

}  // namespace velun_host
