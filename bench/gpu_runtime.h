// What a GPU benchmark asks of the SYCL runtime beyond SYCL 2020: the worker count of the host
// device's kernels, and devices whose allocations are counted. The in-tree runtime provides both
// (CMake defines VELUN_BENCH_HOSTSYCL for it); under another runtime a row that needs them is
// skipped or leaves the figure out, with the reason, rather than report a figure it did not measure.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include <sycl/sycl.hpp>

#ifdef VELUN_BENCH_HOSTSYCL
#include <hostsycl/testing.hpp>
#endif

namespace bench_runtime {

inline constexpr const char* no_thread_count =
    "this SYCL runtime's worker count cannot be set from the benchmark; only default-thread rows run";
inline constexpr const char* no_counted_memory =
    "peak device memory needs the in-tree runtime's simulated devices; not measured with this SYCL runtime";

enum class counted_device { cpu, discrete_gpu };

#ifdef VELUN_BENCH_HOSTSYCL

// 0 is the runtime's own choice. Returns false (the row is skipped) where a count cannot be set.
inline bool set_thread_count(benchmark::State&, std::size_t n) {
    hostsycl::testing::set_thread_count(n);
    return true;
}
// Back to the runtime's own choice after a row.
inline void use_default_thread_count() { hostsycl::testing::set_thread_count(0); }
// 0 where the runtime does not say how many workers it uses.
inline std::size_t thread_count() { return hostsycl::testing::thread_count(); }
// Drops the simulated devices and counters of earlier rows.
inline void reset() { hostsycl::testing::reset(); }

// A device whose allocations the runtime counts; the simulated CPU works in the host's memory like
// the host device does.
inline std::optional<sycl::device> add_counted_device(counted_device kind) {
    hostsycl::testing::simulated_device model;
    if (kind == counted_device::cpu) {
        model.kind = hostsycl::testing::device_kind::cpu;
        model.backend = sycl::backend::omp;
    } else {
        model.kind = hostsycl::testing::device_kind::discrete_gpu;
    }
    return hostsycl::testing::add_device(model);
}
inline std::optional<double> peak_memory(const sycl::device& d) { return double(hostsycl::testing::peak_memory(d)); }

#else

inline bool set_thread_count(benchmark::State& state, std::size_t n) {
    if (n == 0) return true;
    state.SkipWithError(no_thread_count);
    return false;
}
inline void use_default_thread_count() {}
inline std::size_t thread_count() { return 0; }
inline void reset() {}
inline std::optional<sycl::device> add_counted_device(counted_device) { return std::nullopt; }
inline std::optional<double> peak_memory(const sycl::device&) { return std::nullopt; }

#endif

}  // namespace bench_runtime
