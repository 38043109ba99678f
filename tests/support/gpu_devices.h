// Queues on the host CPU device and on simulated GPUs of the host runtime's catalogue, made
// the way CreateSyclQueue makes them (in-order, the library's asynchronous-error handler).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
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

inline hst::device_kind gpu_kind(device_case c) {
    return c == device_case::integrated_gpu ? hst::device_kind::integrated_gpu : hst::device_kind::discrete_gpu;
}

// The catalogue keeps the host device; a GPU case appends one simulated GPU of that kind.
inline std::unique_ptr<sycl::queue> open_queue(device_case c, uint64_t memory_bytes = 8ull << 30) {
    if (c == device_case::host_cpu) return velun::make_cpu_queue();
    hst::simulated_device spec;
    spec.kind = gpu_kind(c);
    spec.name = simulated_gpu_name;
    spec.global_mem_size = memory_bytes;
    return velun::make_device_queue(hst::add_device(spec));
}

// A queue on one more simulated GPU: the runtime's default model ("Simulated GPU", discrete,
// 8 GiB) unless the test changes it.
inline std::unique_ptr<sycl::queue> simulated_gpu_queue(const hst::simulated_device& model = {}) {
    return velun::make_device_queue(hst::add_device(model));
}

// The host CPU device, or one simulated GPU of the case's kind with the runtime's defaults
// otherwise, for tests whose expected texts name the default model.
inline std::unique_ptr<sycl::queue> default_model_queue(device_case c) {
    if (c == device_case::host_cpu) return velun::make_cpu_queue();
    hst::simulated_device model;
    model.kind = gpu_kind(c);
    return simulated_gpu_queue(model);
}

// A queue on a default simulated GPU whose n-th kernel from now (1 = the next) raises an
// asynchronous error instead of running.
inline std::unique_ptr<sycl::queue> queue_failing_kernel(std::size_t n) {
    const sycl::device gpu = hst::add_device(hst::simulated_device{});
    auto queue = velun::make_device_queue(gpu);
    hst::inject_kernel_fault(gpu, n, hst::kernel_fault::async_error);
    return queue;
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
