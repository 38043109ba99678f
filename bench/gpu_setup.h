// What the GPU benchmarks set up alike: inputs made once per grid size and shared by every row
// of that size, and the peak device memory of one simulation object beside the figure its
// export reports to the host.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <optional>
#include <type_traits>

#include <sycl/sycl.hpp>

#include "device/queues.h"
#include "gpu_runtime.h"

namespace bench_setup {

// make(size), made on first use and kept for the rest of the run. Each call site's lambda is
// its own type, so each keeps its own store.
template <class Make>
const auto& per_size(int size, Make make) {
    static std::map<int, std::decay_t<decltype(make(size))>> made;
    auto it = made.find(size);
    if (it == made.end()) it = made.emplace(size, make(size)).first;
    return it->second;
}

// A row's rate on one thread, kept per size so that the many-thread rows of that size, which
// run after it, can report their scaling against it.
inline std::map<int, double>& one_thread_rates() {
    static std::map<int, double> rates;
    return rates;
}

// Records a 1-thread row's rate, or reports a many-thread row's scaling as "x_1_thread".
inline void report_scaling(benchmark::State& state, int size, std::size_t threads, double rate) {
    if (threads == 1) one_thread_rates()[size] = rate;
    else if (const auto it = one_thread_rates().find(size); it != one_thread_rates().end())
        state.counters["x_1_thread"] = rate / it->second;
}

// Every iteration runs run(queue) on a simulated discrete GPU whose storage the runtime counts.
// Without the export frame, so its test allocation does not set the peak.
template <class Run>
void peak_device_memory(benchmark::State& state, double reported_bytes, Run run) {
    const std::optional<sycl::device> gpu = bench_runtime::add_counted_device(bench_runtime::counted_device::discrete_gpu);
    if (!gpu) {
        state.SkipWithError(bench_runtime::no_counted_memory);
        return;
    }
    auto queue = velun::make_device_queue(*gpu);
    for (auto _ : state) run(*queue);
    state.counters["peak_device_bytes"] = *bench_runtime::peak_memory(*gpu);
    state.counters["reported_bytes"] = reported_bytes;
}

}  // namespace bench_setup
