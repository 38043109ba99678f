// Shared by the device-layer tests: a fresh simulated catalogue, fresh process-wide state, and
// the host's view of the device list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include <velun/bridge_copy.hpp>
#include <velun/devices.h>

#include "device/async_errors.h"
#include "device/unit_bridge.h"
#include "gpu_device/build_devices.h"
#include "support/recording_bridge.h"

namespace device_test {

namespace ht = hostsycl::testing;

// A handed-out record copied into plain values.
struct Listed {
    std::string label;
    int32_t kind = -1;
    std::string backend, vendor, name, vendor_id;
    int reserved = -1;
    int driver_outdated = -1;
};

inline std::string text_or_marker(const char* text) { return text ? std::string(text) : std::string("<null>"); }

inline Listed copy_record(const DeviceInfo& d) {
    return Listed{text_or_marker(d.label), static_cast<int32_t>(d.kind), text_or_marker(d.backend),
                  text_or_marker(d.vendor),  text_or_marker(d.name),       text_or_marker(d.vendor_id),
                  d.reserved,                d.driver_outdated};
}

// GetDevices as a host calls it, released at once.
inline std::vector<Listed> list_devices() {
    DeviceInfo* array = nullptr;
    int32_t count = -1;
    GetDevices(&array, &count);
    std::vector<Listed> out;
    EXPECT_NE(array, nullptr);
    if (!array) return out;
    for (int32_t i = 0; i < count; ++i) out.push_back(copy_record(array[i]));
    FreeDevices(array);
    return out;
}

inline std::vector<std::string> names_of(const std::vector<Listed>& listed) {
    std::vector<std::string> names;
    for (const Listed& l : listed) names.push_back(l.name);
    return names;
}

// Words a host may use for each kind; only their name_hash matters to the library.
inline std::string kind_word(int32_t kind) {
    switch (kind) {
        case 1: return "Cpu";
        case 2: return "cpu_other9mjkpa";
        case 3: return "GpuIntegrated";
        case 4: return "GpuDiscrete";
        case 5: return "Accelerator";
        default: return "";
    }
}

// The id string a host builds from a record.
inline std::string device_id(const Listed& d) {
    return kind_word(d.kind) + "/" + d.backend + "/" + d.vendor + "/" + d.name + "/" + d.vendor_id;
}

inline const gpu_build::Traits& build() { return gpu_build::current(); }

inline std::string scan_started() { return std::string("Device scan started (") + build().scan_name + ")"; }

// A CUDA GPU of the AdaptiveCpp build's liking.
inline ht::simulated_device simulated_gpu(const std::string& name) {
    ht::simulated_device gpu;
    gpu.name = name;
    gpu.vendor = "NVIDIA Corporation";
    gpu.vendor_id = 4318;
    return gpu;
}

class DeviceLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ht::reset();
        testing_bridge::reset();
        // As at load: nobody has called CreateSyclQueue yet.
        velun::device_layer::unit_bridge.store(velun::do_nothing_bridge);
        velun::drop_next_async_errors = false;
        velun::async_error_occurred = false;
    }
    void TearDown() override { ht::reset(); }

    static VelunSyclQueue* open(const std::string& id, int recorder = 0) {
        const InteropBridge bridge = recorder == 0 ? testing_bridge::make_bridge<0>() : testing_bridge::make_bridge<1>();
        return CreateSyclQueue(id.c_str(), &bridge);
    }
};

}  // namespace device_test
