// Wall-clock seconds of one piece of work, for the ratios a benchmark reports beside its own time.
#pragma once

#include <chrono>

namespace bench_timing {

template <class Run>
double seconds(Run run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_timing
