#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include <velun/erosion.h>

#include "device/queues.h"
#include "support/erosion_parameters.h"
#include "support/gpu_devices.h"
#include "support/recording_bridge.h"

namespace tb = testing_bridge;
namespace hst = hostsycl::testing;

namespace {

// A valley along the middle column that also falls towards row 0, with a little noise: water
// collects in the valley and runs down it.
std::vector<float> valley(int rows, int cols) {
    std::vector<float> h(size_t(rows) * size_t(cols));
    uint32_t state = 12345u;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            state = state * 1664525u + 1013904223u;
            const float noise = float(state >> 8) * (1.0f / 16777216.0f) * 0.2f;
            h[size_t(y) * size_t(cols) + size_t(x)] =
                0.6f * std::fabs(float(x) - 0.5f * float(cols - 1)) + 0.25f * float(y) + noise;
        }
    return h;
}

ParallelErosionParameters typical(int width, int height) {
    ParallelErosionParameters p =
        erosion_parameters::filled(width, height, 10.0f * float(width), 100.0f, 8.0f, 7, erosion_parameters::shallow);
    // The unused fields hold junk, as a host's record may.
    p.unused_20 = 123.0f;
    p.unused_28 = 456.0f;
    return p;
}

struct Outputs {
    int result = -1;
    std::vector<float> heights, spawn_mask, flow_map, deposition, activity, erosion;

    bool same_outputs(const Outputs& o) const {
        return result == o.result && heights == o.heights && flow_map == o.flow_map && deposition == o.deposition &&
               erosion == o.erosion;
    }
};

enum class Device { host, discrete_gpu, integrated_gpu };

std::unique_ptr<sycl::queue> queue_on(Device which, uint64_t memory = 8ull << 30) {
    if (which == Device::host) return velun::make_cpu_queue();
    hst::simulated_device spec;
    spec.kind = which == Device::discrete_gpu ? hst::device_kind::discrete_gpu : hst::device_kind::integrated_gpu;
    spec.global_mem_size = memory;
    return velun::make_device_queue(hst::add_device(spec));
}

// Runs the export like a host: its own grids, pre-filled with values that must not matter.
Outputs erode(sycl::queue* queue, const ParallelErosionParameters& p, const std::vector<float>& terrain, bool with_mask = false,
          float garbage = 7.0f) {
    const size_t n = size_t(std::max(p.width, 0)) * size_t(std::max(p.height, 0));
    Outputs r;
    r.heights = terrain;
    r.spawn_mask.assign(n, 0.5f);
    r.flow_map.assign(n, garbage);
    r.deposition.assign(n, garbage);
    r.activity.assign(n, -3.0f);
    r.erosion.assign(n, garbage);
    const InteropBridge bridge = tb::make_bridge<0>();
    r.result = ParallelErosionSimulation(queue, r.heights.data(), with_mask ? r.spawn_mask.data() : nullptr,
                                         r.flow_map.data(), r.deposition.data(), r.activity.data(), r.erosion.data(), &p,
                                         &bridge);
    return r;
}

}  // namespace

class ErosionExport : public gpu_test::DeviceTest {};

TEST_F(ErosionExport, ValleyErodesDownhill) {
    const int w = 64, h = 64;
    const std::vector<float> terrain = valley(h, w);
    auto q = queue_on(Device::host);
    ParallelErosionParameters p = typical(w, h);
    p.shape_amount = 0.0f;  // without shaping the erosion grid only grows
    const ParallelErosionParameters record = p;
    const Outputs r = erode(q.get(), p, terrain, true);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(std::memcmp(&p, &record, sizeof p), 0);  // the host's record is never written

    // Higher cells lose, lower cells gain: the change is negatively correlated with height.
    double correlation = 0.0, moved = 0.0;
    for (size_t i = 0; i < terrain.size(); ++i) {
        ASSERT_TRUE(std::isfinite(r.heights[i]));
        correlation += double(r.heights[i] - terrain[i]) * double(terrain[i]);
        moved += std::fabs(double(r.heights[i] - terrain[i]));
    }
    EXPECT_GT(moved, 1.0);
    EXPECT_LT(correlation, 0.0);

    double deposited = 0.0, eroded = 0.0;
    for (size_t i = 0; i < terrain.size(); ++i) {
        EXPECT_GE(r.deposition[i], 0.0f);
        EXPECT_GE(r.erosion[i], 0.0f);
        deposited += r.deposition[i];
        eroded += r.erosion[i];
        EXPECT_GE(r.flow_map[i], 0.0f);
        EXPECT_LE(r.flow_map[i], 1.0f);
    }
    EXPECT_GT(deposited, 0.0);
    EXPECT_GT(eroded, 0.0);

    // The flow concentrates in the valley's middle columns.
    double valley_flow = 0.0, side_flow = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float f = r.flow_map[size_t(y) * w + size_t(x)];
            if (std::abs(x - w / 2) <= 2) valley_flow += f;
            else if (std::abs(x - w / 2) >= 12) side_flow += f;
        }
    EXPECT_GT(valley_flow, 0.0);
    EXPECT_GT(valley_flow / 5.0, 2.0 * side_flow / double(w - 23));

    // The spawn mask comes back unchanged, the activity grid untouched.
    EXPECT_TRUE(std::all_of(r.spawn_mask.begin(), r.spawn_mask.end(), [](float v) { return v == 0.5f; }));
    EXPECT_TRUE(std::all_of(r.activity.begin(), r.activity.end(), [](float v) { return v == -3.0f; }));

    // Memory figures of the frame and progress that ends where the announced work ends.
    const auto allocated = tb::recorder(0).of("allocated");
    const auto released = tb::recorder(0).of("released");
    ASSERT_EQ(allocated.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(allocated[0].value, 67108864.0);
    EXPECT_EQ(released[0].value, allocated[0].value);
    const auto progress = tb::recorder(0).of("progress");
    ASSERT_GE(progress.size(), 10u);
    EXPECT_EQ(progress.front().value, 0.0);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].value, progress[i - 1].value);
    EXPECT_LE(progress.back().value, 100.0 + 1e-9);
    EXPECT_GE(progress.back().value, 90.0);
    EXPECT_TRUE(tb::recorder(0).of("error").empty());
}

TEST_F(ErosionExport, BitIdenticalAcrossRunsThreadsAndDevices) {
    const int w = 128, h = 96;  // 48 particles a round on the root, racing on shared cells
    const std::vector<float> terrain = valley(h, w);
    const ParallelErosionParameters p = typical(w, h);

    hst::set_thread_count(8);
    auto host = queue_on(Device::host);
    const Outputs first = erode(host.get(), p, terrain);
    ASSERT_EQ(first.result, 0);
    const Outputs again = erode(host.get(), p, terrain, false, -1.0f);  // other garbage in g3, g4, g6
    EXPECT_TRUE(first.same_outputs(again));

    hst::set_thread_count(1);
    const Outputs single = erode(host.get(), p, terrain);
    EXPECT_TRUE(first.same_outputs(single));

    hst::set_thread_count(8);
    auto gpu = queue_on(Device::discrete_gpu);
    const Outputs on_gpu = erode(gpu.get(), p, terrain);
    EXPECT_TRUE(first.same_outputs(on_gpu));
    EXPECT_NE(first.heights, terrain);
}

// Grids of 1 MiB and up: a later call on the queue works in the storage an earlier one freed,
// and its results must not depend on what that storage held.
TEST_F(ErosionExport, CallsInReusedStorageGiveTheSameBytes) {
    const int w = 512, h = 512;
    const ParallelErosionParameters p = typical(w, h);
    const std::vector<float> terrain = valley(h, w);
    hst::set_thread_count(8);
    auto host = queue_on(Device::host);
    std::vector<Outputs> calls;
    for (float garbage : {7.0f, -1.0f}) calls.push_back(erode(host.get(), p, terrain, false, garbage));
    ASSERT_EQ(calls[0].result, 0);
    EXPECT_NE(calls[0].heights, terrain);
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_TRUE(calls[0].same_outputs(calls[i])) << "call " << i + 1;
}

TEST_F(ErosionExport, CancelAtTheFirstReportWritesTheGridsBack) {
    const int w = 64, h = 64;
    const std::vector<float> terrain = valley(h, w);
    const ParallelErosionParameters p = typical(w, h);
    for (Device d : {Device::host, Device::discrete_gpu}) {
        SCOPED_TRACE(d == Device::host ? "host" : "discrete GPU");
        tb::reset();
        tb::recorder(0).cancel_after_progress = 2;  // progress 0, then the first report
        auto q = queue_on(d);
        const Outputs r = erode(q.get(), p, terrain);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(tb::recorder(0).of("progress").size(), 2u);
        EXPECT_EQ(tb::recorder(0).of("is_cancelled").size(), 1u);
        // The first report falls on the root's direct child: that level stops after the round,
        // is still folded into the root, and the host receives the folded heights. The root
        // was never traced, so the flow map holds the zeros it was given (the garbage is gone).
        EXPECT_NE(r.heights, terrain);
        EXPECT_TRUE(std::all_of(r.heights.begin(), r.heights.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_TRUE(std::all_of(r.flow_map.begin(), r.flow_map.end(), [](float v) { return v == 0.0f; }));
        EXPECT_TRUE(std::all_of(r.deposition.begin(), r.deposition.end(), [](float v) { return v >= 0.0f; }));
        const auto released = tb::recorder(0).of("released");
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(released[0].value, tb::recorder(0).of("allocated")[0].value);
    }
}

TEST_F(ErosionExport, TooLittleDeviceMemoryReturnsTwoSilently) {
    const int w = 64, h = 64;
    const std::vector<float> terrain = valley(h, w);
    auto q = queue_on(Device::discrete_gpu, 128ull << 20);  // below estimate + 256 MiB
    const Outputs r = erode(q.get(), typical(w, h), terrain);
    EXPECT_EQ(r.result, 2);
    EXPECT_TRUE(tb::recorder(0).calls.empty());  // not even progress 0
    EXPECT_EQ(r.heights, terrain);
    EXPECT_TRUE(std::all_of(r.flow_map.begin(), r.flow_map.end(), [](float v) { return v == 7.0f; }));
}

TEST_F(ErosionExport, MemoryFigures) {
    // rounds_factor 0: the pyramid is built and folded, but no particle runs.
    struct Case {
        Device device;
        int w, h;
        double figure;
    } cases[] = {
        {Device::host, 1024, 1024, 83886080.0},
        {Device::host, 1, 1, 67108864.0},
        {Device::integrated_gpu, 1024, 1024, 83886080.0},
        {Device::discrete_gpu, 1024, 1024, 67108864.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << " device " << int(c.device));
        hst::reset();
        tb::reset();
        auto q = queue_on(c.device);
        ParallelErosionParameters p = typical(c.w, c.h);
        p.rounds_factor = 0.0f;
        const Outputs r = erode(q.get(), p, std::vector<float>(size_t(c.w) * size_t(c.h), 1.0f));
        EXPECT_EQ(r.result, 0);
        const auto allocated = tb::recorder(0).of("allocated");
        const auto released = tb::recorder(0).of("released");
        ASSERT_EQ(allocated.size(), 1u);
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(allocated[0].value, c.figure);
        EXPECT_EQ(released[0].value, c.figure);
        // No round ran: the grids are the flat input folded back, the outputs zero.
        EXPECT_TRUE(std::all_of(r.flow_map.begin(), r.flow_map.end(), [](float v) { return v == 0.0f; }));
    }
}

TEST_F(ErosionExport, BadInputIsRejectedWithTheGridsUntouched) {
    const int w = 32, h = 32;
    const std::vector<float> terrain = valley(h, w);
    auto q = queue_on(Device::host);
    struct Case {
        const char* what;
        void (*change)(ParallelErosionParameters&);
        bool with_text;
    } cases[] = {
        {"extent 0", [](ParallelErosionParameters& p) { p.extent = 0.0f; }, true},
        {"extent negative", [](ParallelErosionParameters& p) { p.extent = -5.0f; }, true},
        {"extent NaN", [](ParallelErosionParameters& p) { p.extent = std::numeric_limits<float>::quiet_NaN(); }, true},
        {"extent infinite", [](ParallelErosionParameters& p) { p.extent = std::numeric_limits<float>::infinity(); }, true},
        {"extent denormal", [](ParallelErosionParameters& p) { p.extent = 1e-40f; p.feature_size = 1e-40f; }, true},
        {"feature_size 0", [](ParallelErosionParameters& p) { p.feature_size = 0.0f; }, true},
        {"feature_size NaN", [](ParallelErosionParameters& p) { p.feature_size = std::numeric_limits<float>::quiet_NaN(); }, true},
        {"feature_size infinite", [](ParallelErosionParameters& p) { p.feature_size = std::numeric_limits<float>::infinity(); }, true},
        {"height_scale 0", [](ParallelErosionParameters& p) { p.height_scale = 0.0f; }, true},
        {"rounds_factor NaN", [](ParallelErosionParameters& p) { p.rounds_factor = std::numeric_limits<float>::quiet_NaN(); }, true},
        {"rounds_factor runaway", [](ParallelErosionParameters& p) { p.rounds_factor = 1e30f; }, true},
        {"rounds_factor runaway on the root alone", [](ParallelErosionParameters& p) {
             p.feature_size = 1.0f;  // one level
             p.rounds_factor = 1e30f;
         }, true},
        {"height_scale underflows the cell scale", [](ParallelErosionParameters& p) { p.height_scale = 1e-42f; }, true},
        {"width 0", [](ParallelErosionParameters& p) { p.width = 0; }, false},
        {"height negative", [](ParallelErosionParameters& p) { p.height = -4; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tb::reset();
        ParallelErosionParameters p = typical(w, h);
        c.change(p);
        const Outputs r = erode(q.get(), p, terrain);
        EXPECT_EQ(r.result, 3);
        EXPECT_EQ(r.heights, terrain);
        EXPECT_TRUE(std::all_of(r.flow_map.begin(), r.flow_map.end(), [](float v) { return v == 7.0f; }));
        const auto errors = tb::recorder(0).of("error");
        if (c.with_text) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].text.rfind("Error: ", 0), 0u) << errors[0].text;
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }

    // Missing grids: null heights or a null output grid; a null record or queue.
    std::vector<float> heights = terrain, grid(terrain.size(), 7.0f);
    const ParallelErosionParameters p = typical(w, h);
    const InteropBridge bridge = tb::make_bridge<0>();
    tb::reset();
    EXPECT_EQ(ParallelErosionSimulation(q.get(), nullptr, nullptr, grid.data(), grid.data(), nullptr, grid.data(), &p, &bridge), 3);
    EXPECT_EQ(ParallelErosionSimulation(q.get(), heights.data(), nullptr, nullptr, grid.data(), nullptr, grid.data(), &p, &bridge), 3);
    EXPECT_EQ(ParallelErosionSimulation(q.get(), heights.data(), nullptr, grid.data(), grid.data(), nullptr, nullptr, &p, &bridge), 3);
    EXPECT_EQ(tb::recorder(0).of("error").size(), 3u);
    EXPECT_EQ(ParallelErosionSimulation(q.get(), heights.data(), nullptr, grid.data(), grid.data(), nullptr, grid.data(), nullptr, &bridge), 3);
    EXPECT_EQ(ParallelErosionSimulation(nullptr, heights.data(), nullptr, grid.data(), grid.data(), nullptr, grid.data(), &p, &bridge), 3);
    EXPECT_EQ(heights, terrain);
    EXPECT_TRUE(std::all_of(grid.begin(), grid.end(), [](float v) { return v == 7.0f; }));
}

// Sizes that cannot be halved as often as the feature size asks, odd sizes and single rows:
// the level count is bounded by the grid, every read and write stays inside (the sanitizer
// build checks), and the results are finite with the flow map in [0, 1].
TEST_F(ErosionExport, AnySizeRuns) {
    struct Case {
        int w, h;
        float feature_size;
    } cases[] = {{63, 65, 100.0f}, {1, 1, 5.0f}, {2, 3, 5.0f}, {300, 5, 1000.0f}, {5, 90, 40.0f}, {96, 40, 2000.0f}, {16, 16, 0.001f}};
    auto q = queue_on(Device::host);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h);
        tb::reset();
        ParallelErosionParameters p = typical(c.w, c.h);
        p.feature_size = c.feature_size;
        const std::vector<float> terrain = valley(c.h, c.w);
        const Outputs r = erode(q.get(), p, terrain, true);
        ASSERT_EQ(r.result, 0);
        for (size_t i = 0; i < terrain.size(); ++i) {
            ASSERT_TRUE(std::isfinite(r.heights[i]));
            ASSERT_GE(r.flow_map[i], 0.0f);
            ASSERT_LE(r.flow_map[i], 1.0f);
            ASSERT_GE(r.deposition[i], 0.0f);
        }
        EXPECT_TRUE(tb::recorder(0).of("error").empty());
    }
}

// Without rounds the pyramid is still built and folded back level by level; with no deposit
// every fold is up(coarse) + detail, so the host gets its terrain back up to rounding. A level
// folded into the wrong finer level, or a detail left out, would show here.
TEST_F(ErosionExport, PyramidWithoutRoundsGivesTheTerrainBack) {
    struct Case {
        int w, h;
        float feature_size;
    } cases[] = {{64, 64, 100.0f}, {96, 80, 2000.0f}, {33, 50, 300.0f}};
    for (Device d : {Device::host, Device::discrete_gpu}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.w << " x " << c.h << (d == Device::host ? " host" : " GPU"));
            hst::reset();
            auto q = queue_on(d);
            ParallelErosionParameters p = typical(c.w, c.h);
            p.feature_size = c.feature_size;
            p.rounds_factor = 0.0f;
            const std::vector<float> terrain = valley(c.h, c.w);
            const Outputs r = erode(q.get(), p, terrain);
            ASSERT_EQ(r.result, 0);
            for (size_t i = 0; i < terrain.size(); ++i) {
                ASSERT_NEAR(r.heights[i], terrain[i], 1e-4f) << i;
                ASSERT_EQ(r.flow_map[i], 0.0f);
                ASSERT_EQ(r.deposition[i], 0.0f);
                ASSERT_GE(r.erosion[i], 0.0f);  // the fold books lost detail as erosion
            }
        }
    }
}
