// Peak resident memory of a stretch of work beyond what was resident when it began: the kernel's
// high-water mark is reset at the start (clear_refs 5) and read at the end. Blocks of 256 KiB and
// more are mapped and unmapped one by one, so memory freed by one run and reused by the next
// still counts. Benchmarks only; a kernel without the reset reports the lifetime peak.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace bench_memory {

inline int64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    int64_t value = 0;
    while (status >> key) {
        if (key == field) {
            status >> value;
            return value;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

class peak_meter {
public:
    peak_meter() {
        mallopt(M_MMAP_THRESHOLD, 256 * 1024);
        mallopt(M_TRIM_THRESHOLD, 256 * 1024);
        std::ofstream("/proc/self/clear_refs") << "5";
        resident_ = status_kib("VmRSS:");
    }
    // Bytes above the starting resident size at the peak so far.
    int64_t extra_bytes() const { return (status_kib("VmHWM:") - resident_) * 1024; }

private:
    int64_t resident_;
};

}  // namespace bench_memory
