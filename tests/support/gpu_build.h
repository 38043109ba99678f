// What the GPU tests expect of the build they are linked with: one row per build, chosen when the
// test executable is linked (velun_gpu_test). Tests that hold in every build read their
// build-specific answers from here instead of being copied per build.
#pragma once

#include <cstdint>
#include <string>

namespace gpu_build {

enum class build { adaptivecpp, hip, oneapi };

struct HostRecord {
    int32_t kind;
    std::string backend;
    std::string name;
    std::string vendor;
};

struct Traits {
    build id;
    const char* library;    // the shared library's file stem
    const char* scan_name;  // "Device scan started (<scan_name>)"
    bool host_listed;       // the runtime's host CPU device appears in GetDevices
    bool sequential_host;   // kernels on "cpu" run on the calling thread
    bool graphics_never_discrete;  // a GPU named "...Graphics" is not discrete for the memory figure
    // What the runtime's host device reports as its name, and the record the library makes of it.
    std::string host_device_name;
    HostRecord host_record;
};

const Traits& current();
}  // namespace gpu_build
