// The colour transport's test record, and a small simulation object over host grids for
// launching the members directly.
#pragma once

#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include <memory>

#include "color_transport/color_transport.h"
#include "gpu_color_transport/naive_color_transport.h"
#include "support/field_buffers.h"
#include "support/gpu_devices.h"
#include "support/recording_bridge.h"
#include "support/same_bits.h"

namespace ct_test {

using gpu_test::device_case;
using naive_ct::Field;
using test_grids::from_buffer;
using test_grids::same_bits;
using test_grids::to_buffer;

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

// A simulation object over its own host grids, for driving one member at a time.
struct Simulation {
    std::unique_ptr<sycl::queue> queue;
    ColorTransportParameters p;
    Field heights, c1, c2, c3;
    InteropBridge bridge = testing_bridge::make_bridge<0>();
    std::unique_ptr<color_transport::ColorTransport> object;

    Simulation(const Field& h, const Field& colour, device_case device = device_case::host_cpu,
               ColorTransportParameters rec = {})
        : queue(gpu_test::default_model_queue(device)), p(rec.width ? rec : record(h.W, h.H)), heights(h), c1(colour),
          c2(colour), c3(colour) {
        p.width = h.W;
        p.height = h.H;
        object = std::make_unique<color_transport::ColorTransport>(*queue, p, heights.v.data(), c1.v.data(),
                                                                   c2.v.data(), c3.v.data(), nullptr, nullptr, bridge);
    }
};

}  // namespace ct_test
