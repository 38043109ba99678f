// Moving twin fields in and out of device buffers, and a small simulation object over host
// grids for launching the members directly.
#pragma once

#include <gtest/gtest.h>
#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include <cstring>
#include <memory>
#include <vector>

#include "support/same_bits.h"
#include "color_transport/color_transport.h"
#include "device/queues.h"
#include "gpu_color_transport/naive_color_transport.h"
#include "support/recording_bridge.h"

namespace ct_test {

using naive_ct::Field;

inline sycl::buffer<float, 2> to_buffer(const Field& f) {
    sycl::buffer<float, 2> b{sycl::range<2>(size_t(f.H), size_t(f.W))};
    sycl::host_accessor a{b, sycl::write_only};
    for (int y = 0; y < f.H; ++y)
        for (int x = 0; x < f.W; ++x) a[sycl::id<2>(size_t(y), size_t(x))] = f.at(y, x);
    return b;
}

inline Field from_buffer(sycl::buffer<float, 2>& b) {
    Field f(int(b.get_range()[1]), int(b.get_range()[0]));
    sycl::host_accessor a{b, sycl::read_only};
    for (int y = 0; y < f.H; ++y)
        for (int x = 0; x < f.W; ++x) f.at(y, x) = a[sycl::id<2>(size_t(y), size_t(x))];
    return f;
}

using test_grids::same_bits;

// Starts every test from the default device catalogue and an empty recorder.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostsycl::testing::reset();
        testing_bridge::reset();
    }
    void TearDown() override {
        hostsycl::testing::set_thread_count(0);
        hostsycl::testing::reset();
    }
};

inline ColorTransportParameters record(int W, int H) {
    ColorTransportParameters p{};
    p.width = W;
    p.height = H;
    p.path_length = 0.5f;
    p.transport_strength = 0.5f;
    p.blend_rate = 0.5f;
    p.height_gain = 1.0f;
    p.color_persistence = 0.5f;
    p.seed = 7;
    return p;
}

enum class Device { host, discrete_gpu };

inline std::unique_ptr<sycl::queue> queue_on(Device which) {
    if (which == Device::host) return velun::make_cpu_queue();
    hostsycl::testing::simulated_device model;
    model.kind = hostsycl::testing::device_kind::discrete_gpu;
    return velun::make_device_queue(hostsycl::testing::add_device(model));
}

// A simulation object over its own host grids, for driving one member at a time.
struct Simulation {
    std::unique_ptr<sycl::queue> queue;
    ColorTransportParameters p;
    Field heights, c1, c2, c3;
    InteropBridge bridge = testing_bridge::make_bridge<0>();
    std::unique_ptr<color_transport::ColorTransport> object;

    Simulation(const Field& h, const Field& colour, Device device = Device::host, ColorTransportParameters rec = {})
        : queue(queue_on(device)), p(rec.width ? rec : record(h.W, h.H)), heights(h), c1(colour), c2(colour), c3(colour) {
        p.width = h.W;
        p.height = h.H;
        object = std::make_unique<color_transport::ColorTransport>(*queue, p, heights.v.data(), c1.v.data(),
                                                                   c2.v.data(), c3.v.data(), nullptr, nullptr, bridge);
    }
};

}  // namespace ct_test
