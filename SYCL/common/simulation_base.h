// Head of every GPU simulation object: the host's bridge, work counting with a progress report
// every 5 % of the announced work, the host's cancel answer, and the pinned staging pool of
// the run.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/interop_bridge.h>

#include "common/cancel_clock.h"
#include "device/pinned_memory_pool.h"

class SimulationBase {
public:
    // Reports progress 0 and installs a fresh pinned pool for `queue` on this thread.
    SimulationBase(const InteropBridge& bridge, sycl::queue& queue);
    // Removes the pool it installed (the derived object's grids are already written back).
    ~SimulationBase();
    SimulationBase(const SimulationBase&) = delete;
    SimulationBase& operator=(const SimulationBase&) = delete;

    // Announces more work; the next report is due at 5 % of the new total.
    void add_work(uint64_t units) {
        work_total += double(units);
        next_report = work_total * progress_step;
    }

    // Counts finished work; every loop calls it at its own boundary (a round, a batch, an
    // iteration). When a report is due: waits for the queue, delivers asynchronous errors,
    // calls progress with the percentage done, then asks is_cancelled. Between reports it asks
    // is_cancelled alone once velun::cancel_ask_interval has passed since the last ask.
    void advance(uint64_t units) {
        work_done += double(units);
        if (work_done >= next_report)
            report();
        else if (cancel_clock_.due())
            ask_cancelled();
    }

    InteropBridge bridge;
    double work_done = 0.0;
    double work_total = 0.0;
    double progress_step = 0.05;
    double next_report = 0.0;
    void (*progress_fn)(double) = nullptr;
    sycl::queue queue_copy;
    sycl::queue* queue = nullptr;
    bool cancelled = false;

private:
    void report();
    void ask_cancelled();

    velun::CancelClock cancel_clock_;

    // Which pool of this thread this object installed (pool addresses may be reused).
    uint64_t installed_pool_ = 0;
};
