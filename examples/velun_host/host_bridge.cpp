/*
 * Implements the bridge callbacks over process-wide state: a SIGINT flag read as the cancel
 * answer, a display guarded by a mutex for one step's progress, a memory balance guarded by its
 * own mutex, and an atomic error count. A step runs as begin_progress, then any number of progress
 * and log callbacks, then end_progress. print_line and every log text first erase a drawn bar, so
 * their line does not land on top of it. The getters copy the counters out for the caller's
 * before-and-after comparisons.
 */
#include "host_bridge.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace velun_host {
namespace {

// The signal handler writes this flag, which is why it is sig_atomic_t. Both the cancel callback
// and interrupted() read it.
volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
    g_interrupted = 1;
}

struct Display {
    std::mutex mutex;
    std::string step;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool terminal = false;
    bool bar_drawn = false;
    // This threshold rises in steps of 25 after each printed line, starting from 0, so the first
    // report always prints.
    int next_line_percent = 0;  // without a terminal: a line at the start, then per 25 %
};

Display& display() {
    static Display d;
    return d;
}

std::mutex g_memory_mutex;
MemoryBalance g_memory;
std::atomic<int64_t> g_errors{0};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Caller holds the display mutex.
void clear_bar(Display& d) {
    if (d.terminal && d.bar_drawn) {
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        d.bar_drawn = false;
    }
}

void on_progress(double percent) {
    auto& d = display();
    std::lock_guard lock(d.mutex);
    // A NaN fails this comparison and is drawn as 0.
    if (!(percent >= 0.0)) percent = 0.0;
    if (percent > 100.0) percent = 100.0;
    const double elapsed = seconds_since(d.start);
    if (d.terminal) {
        constexpr int width = 30;
        // The bar rounds to the nearest of 30 marks: 50 % gives int(15 + 0.5) = 15, and 52 % gives
        // int(15.6 + 0.5) = 16.
        const int filled = int(percent / 100.0 * width + 0.5);
        char bar[width + 1];
        for (int i = 0; i < width; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[width] = '\0';
        // The carriage return and the erase-line escape redraw the bar over itself on the same
        // line.
        std::printf("\r\033[K  %-10s [%s] %5.1f %%  %6.1f s", d.step.c_str(), bar, percent, elapsed);
        std::fflush(stdout);
        d.bar_drawn = true;
    } else if (percent >= d.next_line_percent) {
        std::printf("  %-10s %5.1f %%  %6.1f s\n", d.step.c_str(), percent, elapsed);
        std::fflush(stdout);
        // The threshold moves past the percent just printed. A report of 60 % with a threshold of
        // 25 prints once and leaves 75, so a jump over several thresholds prints one line.
        while (d.next_line_percent <= percent)
            d.next_line_percent += 25;
    }
}

bool on_is_cancelled() {
    return g_interrupted != 0;
}

void log_text(const char* severity, const char* text) {
    auto& d = display();
    std::lock_guard lock(d.mutex);
    clear_bar(d);
    // Output already printed reaches the terminal before the log line whenever stdout and stderr
    // share one.
    std::fflush(stdout);
    std::fprintf(stderr, "  [%s] %s\n", severity, text ? text : "(null)");
    std::fflush(stderr);
}

void on_log_info(const char* text) {
    log_text("info", text);
}
void on_log_memory_error(const char* text) {
    // Only error and memory-error texts are counted; info texts are not.
    g_errors += 1;
    log_text("memory error", text);
}
void on_log_error(const char* text) {
    g_errors += 1;
    log_text("error", text);
}

void on_memory_allocated(int64_t bytes) {
    std::lock_guard lock(g_memory_mutex);
    g_memory.outstanding += bytes;
    g_memory.allocated += bytes;
    g_memory.allocations += 1;
    // The peak is taken after each allocation, the only moment outstanding can rise.
    if (g_memory.outstanding > g_memory.peak) g_memory.peak = g_memory.outstanding;
}

void on_memory_released(int64_t bytes) {
    std::lock_guard lock(g_memory_mutex);
    // A release lowers only outstanding, so allocated stays a running sum from which per-step
    // deltas are taken.
    g_memory.outstanding -= bytes;
    g_memory.releases += 1;
}

}  // namespace

void install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // The first Ctrl-C asks the running export to stop; the handler then resets, so a second
    // one ends a host that is not listening.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
}

bool interrupted() {
    return g_interrupted != 0;
}

InteropBridge make_bridge() {
    InteropBridge bridge{};
    bridge.progress = on_progress;
    bridge.is_cancelled = on_is_cancelled;
    bridge.log_info = on_log_info;
    bridge.log_memory_error = on_log_memory_error;
    bridge.log_error = on_log_error;
    bridge.memory_allocated = on_memory_allocated;
    bridge.memory_released = on_memory_released;
    bridge.reserved = nullptr;
    return bridge;
}

void begin_progress(const std::string& step) {
    auto& d = display();
    std::lock_guard lock(d.mutex);
    d.step = step;
    d.start = std::chrono::steady_clock::now();
    // Whether stdout is a terminal is checked again at each step's start.
    d.terminal = isatty(STDOUT_FILENO) != 0;
    d.bar_drawn = false;
    d.next_line_percent = 0;
}

double end_progress(bool finished) {
    auto& d = display();
    std::lock_guard lock(d.mutex);
    clear_bar(d);
    // next_line_percent stays at or below 100 only when no line at 100 % was printed. After a last
    // report of 80 % it is 100, so the closing line is added.
    const double seconds = seconds_since(d.start);
    // The libraries' work estimates may end their reports short of 100 %.
    if (finished && !d.terminal && d.next_line_percent <= 100) {
        std::printf("  %-10s %5.1f %%  %6.1f s\n", d.step.c_str(), 100.0, seconds);
        std::fflush(stdout);
    }
    return seconds;
}

void print_line(const std::string& text) {
    auto& d = display();
    std::lock_guard lock(d.mutex);
    clear_bar(d);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

int64_t logged_errors() {
    return g_errors.load();
}

MemoryBalance memory_balance() {
    std::lock_guard lock(g_memory_mutex);
    // The copy is taken under the lock, so a caller compares two consistent snapshots.
    return g_memory;
}

}  // namespace velun_host
