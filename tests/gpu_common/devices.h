// Queues on the host CPU device and on simulated GPUs of the host runtime's catalogue, made
// the way CreateSyclQueue makes them (in-order, the library's asynchronous-error handler).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include "common/usm_ptr.h"
#include "device/queues.h"
#include "support/recording_bridge.h"

namespace gpu_test {

namespace hst = hostsycl::testing;

enum class device_case { host_cpu, integrated_gpu, discrete_gpu };

inline std::string name_of(device_case c) {
    switch (c) {
        case device_case::host_cpu: return "HostCpu";
        case device_case::integrated_gpu: return "IntegratedGpu";
        case device_case::discrete_gpu: return "DiscreteGpu";
    }
    return "Unknown";
}

inline constexpr const char* simulated_gpu_name = "Test GPU";

// The catalogue keeps the host device; a GPU case appends one simulated GPU of that kind.
inline std::unique_ptr<sycl::queue> open_queue(device_case c, uint64_t memory_bytes = 8ull << 30) {
    if (c == device_case::host_cpu) return velun::make_cpu_queue();
    hst::simulated_device spec;
    spec.kind = c == device_case::integrated_gpu ? hst::device_kind::integrated_gpu : hst::device_kind::discrete_gpu;
    spec.name = simulated_gpu_name;
    spec.global_mem_size = memory_bytes;
    return velun::make_device_queue(hst::add_device(spec));
}

// Every test starts from the default catalogue and empty recorders.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hst::reset();
        testing_bridge::reset();
    }
    void TearDown() override { hst::reset(); }
};

template <class Param>
class DeviceTestWithParam : public DeviceTest, public ::testing::WithParamInterface<Param> {};

// A device grid's cells, copied back to the host through the grid's own queue.
inline std::vector<float> read_back(velun::usm_ptr<float, 2>& grid) {
    std::vector<float> out(grid.size());
    grid->queue.memcpy(out.data(), grid.get(), out.size() * sizeof(float)).wait();
    return out;
}

}  // namespace gpu_test
