// The flow's test record, and a small flow object over host grids for driving one member at
// a time.
#pragma once

#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "color_transport/seeding.h"
#include "flow/flow.h"
#include "gpu_flow/naive_flow.h"
#include "support/field_buffers.h"
#include "support/gpu_devices.h"
#include "support/recording_bridge.h"
#include "support/same_bits.h"

namespace flow_test {

using gpu_test::default_model_queue;
using gpu_test::device_case;
using naive_ct::Field;
using test_grids::from_buffer;
using test_grids::same_bits;
using test_grids::to_buffer;

// Every field not set here is value-initialised to zero. Tests and twin runs build their
// parameters from this same record, so both see identical values.
inline FlowParameters record(int W, int H) {
    FlowParameters p{};
    p.width = W;
    p.height = H;
    p.path_length = 0.5f;
    p.height_change = 1.0f;
    p.seed = 5;
    return p;
}

// The members are built in declaration order, so the queue, record and grids exist before object,
// which is given references and pointers to them. Because object is declared last it is destroyed
// first, while those are still alive.
struct Simulation {
    std::unique_ptr<sycl::queue> queue;
    FlowParameters p;
    Field heights, map;
    InteropBridge bridge = testing_bridge::make_bridge<0>();
    std::unique_ptr<flow::Flow> object;

    // The map starts at zero and no mask is passed.
    explicit Simulation(const Field& h, device_case device = device_case::host_cpu)
        : queue(default_model_queue(device)), p(record(h.W, h.H)), heights(h), map(h.W, h.H, 0.0f) {
        object = std::make_unique<flow::Flow>(*queue, p, heights.v.data(), map.v.data(), nullptr, bridge);
    }

    // Traces `points` over `h` with `steps`; returns the visit counts.
    Field trace(const Field& h, const std::vector<sycl::float2>& points, uint32_t steps) {
        auto grid = to_buffer(h);
        auto counts = to_buffer(Field(h.W, h.H, 0.0f));
        // The direction table comes from the record's seed and is read as 32 directions.
        const std::vector<sycl::float2> table = color_transport::shuffled_directions(p.seed);
        flow::Points directions(table.data(), sycl::range<1>(32));
        // With no points the Points still gets a range of 1, but the count passed to flow is 0.
        flow::Points pts(points.empty() ? nullptr : points.data(), sycl::range<1>(std::max<size_t>(1, points.size())));
        // Traces points [0, count) for steps steps, adding visits into counts, which is then read
        // back to the host.
        object->flow(pts, 0, uint32_t(points.size()), steps, grid, counts, directions);
        return from_buffer(counts);
    }
};

}  // namespace flow_test
