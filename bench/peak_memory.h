// Peak resident memory of one call, for the benchmarks' memory figures (Linux only).
#pragma once

#include <cstring>
#include <fstream>
#include <string>

namespace bench_memory {

// Resident bytes above the level at the start of run(), from the kernel's high-water mark.
template <class Run>
double peak_extra_bytes(Run run) {
    auto status = [](const char* key) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) * 1024.0;
        return 0.0;
    };
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    const double before = status("VmRSS:");
    run();
    return status("VmHWM:") - before;
}

}  // namespace bench_memory
