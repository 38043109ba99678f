// Velun.AdaptiveCpp, Velun.AdaptiveCpp.HIP and Velun.oneAPI loaded into one process as a host
// loads them: each names its own build in its scan, and the same filter on "cpu" gives the same
// bytes through all three (the HIP one runs sequentially on the calling thread).
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velun/devices.h>
#include <velun/median_filter.h>

#include "support/grids.h"
#include "support/recording_bridge.h"

namespace {

// The library file together with the name its device scan is expected to report.
struct Library {
    const char* file;
    const char* scan_name;
};

// Both AdaptiveCpp builds report the same scan name and differ only in their file.
const Library libraries[] = {
    {"Velun.AdaptiveCpp.so", "AdaptiveCpp"},
    {"Velun.AdaptiveCpp.HIP.so", "AdaptiveCpp"},
    {"Velun.oneAPI.so", "oneAPI"},
};

// The exports a host resolves by name.
struct Exports {
    void* handle = nullptr;
    decltype(&GetDevices) get_devices = nullptr;
    decltype(&FreeDevices) free_devices = nullptr;
    decltype(&CreateSyclQueue) create_queue = nullptr;
    decltype(&DestroySyclQueue) destroy_queue = nullptr;
    decltype(&MedianFilter) median_filter = nullptr;
};

// A failed ASSERT here returns only from resolve; the test sees it through ASSERT_NO_FATAL_FAILURE
// around load.
template <class F>
void resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(out, nullptr) << name << ": " << dlerror();
}

void load(const Library& library, Exports& e) {
    const std::string path = std::string(VELUN_LIB_DIR) + "/" + library.file;
    // RTLD_NOW resolves every symbol at load, so a missing one fails here. RTLD_LOCAL keeps the
    // libraries' same-named exports from resolving later lookups in other libraries.
    e.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(e.handle, nullptr) << dlerror();
    resolve(e.handle, "GetDevices", e.get_devices);
    resolve(e.handle, "FreeDevices", e.free_devices);
    resolve(e.handle, "CreateSyclQueue", e.create_queue);
    resolve(e.handle, "DestroySyclQueue", e.destroy_queue);
    resolve(e.handle, "MedianFilter", e.median_filter);
}

TEST(GpuLibraries, EachScanNamesItsBuildAndTheFilterAgreesByteForByte) {
    constexpr uint32_t size = 96;
    const std::vector<float> input = test_grids::uniform(size_t(size) * size, 23, -50.0f, 400.0f);
    const MedianFilterParameters parameters{size, 3, 2, 0};
    std::vector<std::vector<float>> outputs;

    for (const Library& library : libraries) {
        SCOPED_TRACE(library.file);
        Exports e;
        ASSERT_NO_FATAL_FAILURE(load(library, e));
        // The recorder is cleared for each library, so the info texts belong to this load.
        testing_bridge::reset();
        const InteropBridge bridge = testing_bridge::make_bridge<0>();
        VelunSyclQueue* queue = e.create_queue("cpu", &bridge);
        ASSERT_NE(queue, nullptr);

        DeviceInfo* devices = nullptr;
        int32_t count = -1;
        e.get_devices(&devices, &count);
        ASSERT_NE(devices, nullptr);
        e.free_devices(devices);
        const auto info = testing_bridge::recorder(0).of("info");
        // The scan gives exactly two info texts, and the first names the build.
        ASSERT_EQ(info.size(), 2u);
        EXPECT_EQ(info[0].text, std::string("Device scan started (") + library.scan_name + ")");

        std::vector<float> grid = input;
        EXPECT_EQ(e.median_filter(queue, grid.data(), &parameters), 0);
        e.destroy_queue(queue);
        outputs.push_back(std::move(grid));
        // Left loaded: the host keeps its libraries until it exits.
    }
    ASSERT_EQ(outputs.size(), 3u);
    // The first output must differ from the input, so the byte comparisons below cannot pass on
    // three untouched copies.
    EXPECT_NE(std::memcmp(outputs[0].data(), input.data(), input.size() * sizeof(float)), 0) << "the filter ran";
    for (size_t i = 1; i < outputs.size(); ++i)
        EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[i].data(), input.size() * sizeof(float)), 0)
            << libraries[i].file << " differs from " << libraries[0].file;
}

}  // namespace
