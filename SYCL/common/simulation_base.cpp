#include "simulation_base.h"

#include <velun/bridge_copy.hpp>

namespace {

// Pools installed on this thread so far.
thread_local uint64_t pools_installed = 0;

}  // namespace

SimulationBase::SimulationBase(const InteropBridge& bridge_record, sycl::queue& caller_queue)
    : bridge(velun::with_defaults(bridge_record)), progress_fn(bridge.progress), queue_copy(caller_queue) {
    progress_fn(0.0);
    queue = &caller_queue;
    // The previous pool of this thread, if any, goes (with its blocks) before the new one comes.
    pinned_memory_pool.reset();
    pinned_memory_pool = std::make_unique<HostPinnedMemoryPool>(caller_queue);
    installed_pool_ = ++pools_installed;
}

SimulationBase::~SimulationBase() {
    // A later object on this thread may have replaced the pool; that one is not ours to free.
    if (pools_installed == installed_pool_) pinned_memory_pool.reset();
}

void SimulationBase::report() {
    // Nothing announced yet: there is no percentage to report.
    if (!(work_total > 0.0)) return;
    next_report += work_total * progress_step;
    queue->wait();
    queue_copy.throw_asynchronous();
    progress_fn(100.0 * work_done / work_total);
    if (bridge.is_cancelled()) cancelled = true;
    cancel_clock_.restart();
}

void SimulationBase::ask_cancelled() {
    // The host thread may be far ahead of the device; a cancel must not wait behind a backlog
    // of submitted work, so the device catches up at every ask.
    queue->wait();
    if (bridge.is_cancelled()) cancelled = true;
    cancel_clock_.restart();
}
