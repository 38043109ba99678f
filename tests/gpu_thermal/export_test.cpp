// ThermalSimulation driven the way a host drives it, compared with the plain twin of the whole
// driver, plus its result codes, texts and memory reports.
#include <gtest/gtest.h>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <velun/velun_gpu.h>

#include "gpu_thermal/naive_thermal.h"
#include "support/gpu_devices.h"
#include "support/library_halving.h"
#include "support/recording_bridge.h"
#include "support/same_bits.h"
#include "thermal/schedule.h"

namespace hst = hostsycl::testing;

namespace {

using gpu_test::default_model_queue;
using gpu_test::device_case;
using naive::Field;
using test_grids::library_halving;
using test_grids::same_bits;

ThermalParameters base_record(int W, int H) {
    ThermalParameters p{};
    p.width = W;
    p.height = H;
    p.duration = 0.02f;  // tens of rounds per level
    p.weathering_rate = 5.0f;
    p.weathering_focus = 0.5f;
    p.talus_angle = 35.0f;
    p.feature_size = 8.0f;
    p.extent = float(W);  // Q = 3: four levels
    p.height_scale = 1.0f;
    p.removal = 0.1f;
    return p;
}

struct Outcome {
    int result = -1;
    std::vector<float> heights, loose, weathering;
};

// Runs the export like a host: its own grids, with loose and weathering pre-filled with values
// that must not matter.
Outcome run_export(sycl::queue* queue, const ThermalParameters& p, const Field& heights,
                   const Field* weathering_mask = nullptr, const Field* removal_mask = nullptr) {
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    Outcome o;
    o.heights = heights.v;
    const size_t cells = size_t(p.width) * size_t(p.height);
    o.loose.assign(cells, 123.0f);
    o.weathering.assign(cells, -7.0f);
    std::vector<float> wm = weathering_mask ? weathering_mask->v : std::vector<float>();
    std::vector<float> rm = removal_mask ? removal_mask->v : std::vector<float>();
    o.result = ThermalSimulation(queue, o.heights.data(), o.loose.data(), o.weathering.data(),
                                 weathering_mask ? wm.data() : nullptr, removal_mask ? rm.data() : nullptr, &p,
                                 &bridge);
    if (weathering_mask) {
        EXPECT_TRUE(same_bits(wm, weathering_mask->v)) << "the weathering mask is only read";
    }
    if (removal_mask) {
        EXPECT_TRUE(same_bits(rm, removal_mask->v)) << "the removal mask is only read";
    }
    return o;
}

Outcome run_export(const ThermalParameters& p, const Field& heights, const Field* weathering_mask = nullptr,
                   const Field* removal_mask = nullptr) {
    auto queue = default_model_queue(device_case::host_cpu);
    return run_export(queue.get(), p, heights, weathering_mask, removal_mask);
}

void expect_twin(const Outcome& o, const naive::Result& twin) {
    EXPECT_TRUE(same_bits(o.heights, twin.heights.v)) << "heights";
    EXPECT_TRUE(same_bits(o.loose, twin.loose.v)) << "loose";
    EXPECT_TRUE(same_bits(o.weathering, twin.weathering.v)) << "weathering";
}

struct TwinCase {
    std::string name;
    int W, H;
    float feature_size;
    float removal;
    bool weathering_mask, removal_mask;
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class ThermalExport : public gpu_test::DeviceTestWithParam<TwinCase> {};

TEST_P(ThermalExport, MatchesTheTwinOfTheWholeRun) {
    const TwinCase c = GetParam();
    ThermalParameters p = base_record(c.W, c.H);
    p.feature_size = c.feature_size;
    p.removal = c.removal;
    p.use_weathering_mask = c.weathering_mask;
    p.use_removal_mask = c.removal_mask;
    const Field heights = naive::terrain(c.W, c.H, 5u + c.W, 20.0f);
    const Field wmask = naive::random_field(c.W, c.H, 6u, 0.0f, 1.5f);
    Field rmask = naive::random_field(c.W, c.H, 7u, 0.0f, 1.0f);

    const Outcome o = run_export(p, heights, c.weathering_mask ? &wmask : nullptr, c.removal_mask ? &rmask : nullptr);
    ASSERT_EQ(o.result, 0);
    const auto twin = naive::run(heights, c.weathering_mask ? &wmask : nullptr, c.removal_mask ? &rmask : nullptr, p,
                                 library_halving);
    expect_twin(o, twin);

    // The run did something: material moved and weathered.
    double weathered = 0.0;
    for (float w : o.weathering) weathered += w;
    EXPECT_GT(weathered, 0.0);

    // Memory is announced once and released with the same figure; progress starts at 0 and
    // never goes back or past 100.
    auto& r = testing_bridge::recorder();
    const auto allocated = r.of("allocated"), released = r.of("released");
    ASSERT_EQ(allocated.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(allocated[0].value, std::max(68.0 * c.W * c.H, 67108864.0));
    EXPECT_EQ(released[0].value, allocated[0].value);
    const auto progress = r.of("progress");
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[0].value, 0.0);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i].value, progress[i - 1].value);
        EXPECT_LE(progress[i].value, 100.0);
    }
    EXPECT_EQ(r.of("is_cancelled").size(), progress.size() - 1);
    EXPECT_TRUE(r.of("error").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ThermalExport,
    ::testing::Values(
        // Three levels; the root runs 41 rounds (odd), with directed and settling rounds.
        TwinCase{"ThreeLevels", 64, 64, 8.0f, 0.1f, false, false},
        // Both masks in use, odd and non-square sizes on every level.
        TwinCase{"OddSizesWithMasks", 45, 37, 8.0f, 0.3f, true, true},
        // Two levels: the root runs 52 rounds (even).
        TwinCase{"TwoLevels", 64, 48, 4.0f, 0.0f, true, false},
        // One level: every round settles, no directed round.
        TwinCase{"OneLevel", 48, 48, 0.5f, 0.2f, false, true},
        // Arriving material vanishes.
        TwinCase{"FullRemoval", 40, 40, 8.0f, 1.0f, false, false}),
    [](const auto& info) { return info.param.name; });

// The round counts behind the parity cases above, so they keep testing what they claim.
TEST(ThermalExportSetup, RootRoundParityOfTheTwinCases) {
    const auto three = thermal::make_schedule(base_record(64, 64));
    EXPECT_EQ(three.coarser_levels, 2);
    EXPECT_EQ(three.rounds(2), 41.0f);
    ThermalParameters two = base_record(64, 48);
    two.feature_size = 4.0f;
    const auto s = thermal::make_schedule(two);
    EXPECT_EQ(s.coarser_levels, 1);
    EXPECT_EQ(s.rounds(1), 52.0f);
}

class ThermalExportCases : public gpu_test::DeviceTest {};

// Cancelling at the first report: the export returns 1, the remaining levels are still
// rebuilt down to the root, and the root (not relaxed) reaches the host.
TEST_F(ThermalExportCases, CancelAtTheFirstReportReturnsTheRebuiltRoot) {
    const ThermalParameters p = base_record(64, 64);
    const Field heights = naive::terrain(64, 64, 9u, 20.0f);
    testing_bridge::recorder().cancel_after_progress = 2;  // progress 0, then the first report
    const Outcome o = run_export(p, heights);
    EXPECT_EQ(o.result, 1);
    const auto twin = naive::run(heights, nullptr, nullptr, p, library_halving, true);
    ASSERT_TRUE(twin.cancelled);
    expect_twin(o, twin);
    EXPECT_EQ(testing_bridge::recorder().of("progress").size(), 2u);
    EXPECT_EQ(testing_bridge::recorder().of("released").size(), 1u);
}

// Without rounds the grids are only cleared, halved and rebuilt: the heights come back up to
// rounding with no loose material and no weathering.
TEST_F(ThermalExportCases, ZeroDurationReturnsTheHeights) {
    for (auto [W, H] : {std::pair{64, 64}, {37, 29}}) {
        ThermalParameters p = base_record(W, H);
        p.duration = 0.0f;
        const Field heights = naive::terrain(W, H, 10u, 20.0f);
        const Outcome o = run_export(p, heights);
        ASSERT_EQ(o.result, 0);
        for (size_t i = 0; i < heights.cells(); ++i) {
            EXPECT_NEAR(o.heights[i], heights.v[i], 2e-5f) << i;
            EXPECT_EQ(o.loose[i], 0.0f) << i;
            EXPECT_EQ(o.weathering[i], 0.0f) << i;
        }
    }
}

// Level ground neither weathers nor slides, on any level and in any kind of round.
TEST_F(ThermalExportCases, FlatTerrainStaysAsItIs) {
    ThermalParameters p = base_record(64, 64);
    p.duration = 0.05f;
    const Field heights(64, 64, 3.0f);
    const Outcome o = run_export(p, heights);
    ASSERT_EQ(o.result, 0);
    EXPECT_TRUE(same_bits(o.heights, heights.v));
    EXPECT_TRUE(same_bits(o.loose, std::vector<float>(heights.cells(), 0.0f)));
    EXPECT_TRUE(same_bits(o.weathering, std::vector<float>(heights.cells(), 0.0f)));
}

// A mask counts only with both its flag and its grid: a flag without a grid, or a grid
// without its flag, runs exactly as neither.
TEST_F(ThermalExportCases, MasksNeedTheirFlagAndTheirGrid) {
    ThermalParameters p = base_record(48, 40);
    const Field heights = naive::terrain(48, 40, 11u, 20.0f);
    const Field zeros(48, 40, 0.0f);  // would stop all weathering and remove nothing if read
    const Outcome plain = run_export(p, heights);
    ASSERT_EQ(plain.result, 0);

    ThermalParameters flagged = p;
    flagged.use_weathering_mask = 1;
    flagged.use_removal_mask = 1;
    const Outcome flags_only = run_export(flagged, heights);
    const Outcome grids_only = run_export(p, heights, &zeros, &zeros);
    for (const Outcome* o : {&flags_only, &grids_only}) {
        SCOPED_TRACE(o == &flags_only ? "flags without grids" : "grids without flags");
        ASSERT_EQ(o->result, 0);
        EXPECT_TRUE(same_bits(o->heights, plain.heights));
        EXPECT_TRUE(same_bits(o->loose, plain.loose));
        EXPECT_TRUE(same_bits(o->weathering, plain.weathering));
    }
    // With both, the zero weathering mask does matter.
    const Outcome both = run_export(flagged, heights, &zeros, nullptr);
    EXPECT_TRUE(same_bits(both.weathering, std::vector<float>(heights.cells(), 0.0f)));
}

// An extent so small that the level measure asks for far more levels than the grid has runs
// on every level the grid can hold.
TEST_F(ThermalExportCases, TinyExtentRunsOnTheLevelsTheGridHolds) {
    ThermalParameters p = base_record(32, 24);
    p.extent = 1e-30f;
    p.height_scale = 1e-31f;  // keeps the cell scale near 1
    const Field heights = naive::terrain(32, 24, 12u, 20.0f);
    const Outcome o = run_export(p, heights);
    ASSERT_EQ(o.result, 0);
    expect_twin(o, naive::run(heights, nullptr, nullptr, p, library_halving));
    EXPECT_EQ(thermal::make_schedule(p).coarser_levels + 1, thermal::max_levels(24, 32));
}

// Single cells, single rows and columns and the smallest pyramids run like any other grid.
TEST_F(ThermalExportCases, TinyGridsMatchTheTwin) {
    for (auto [W, H] : {std::pair{1, 1}, {40, 1}, {1, 40}, {2, 2}, {3, 3}, {5, 4}}) {
        SCOPED_TRACE(testing::Message() << W << "x" << H);
        ThermalParameters p = base_record(W, H);
        p.extent = 1.0f;  // asks for more levels than these grids hold
        const Field heights = naive::random_field(W, H, 18u, 0.0f, 4.0f);
        const Outcome o = run_export(p, heights);
        ASSERT_EQ(o.result, 0);
        expect_twin(o, naive::run(heights, nullptr, nullptr, p, library_halving));
    }
}

// Records and grids the simulation cannot run on: 3 with one "Error: " text, memory
// reported and released, and the host's grids untouched.
TEST_F(ThermalExportCases, BadInputIsRejectedWithATextAndUntouchedGrids) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        ThermalParameters p;
        int null_grid;  // 1 to 3, or 0
    };
    std::vector<Case> cases;
    auto with = [](float ThermalParameters::*field, float v) {
        ThermalParameters p = base_record(16, 16);
        p.*field = v;
        return p;
    };
    for (float v : {0.0f, -64.0f, nan, inf}) cases.push_back({"extent " + std::to_string(v), with(&ThermalParameters::extent, v), 0});
    for (float v : {-1.0f, nan, inf})
        cases.push_back({"feature size " + std::to_string(v), with(&ThermalParameters::feature_size, v), 0});
    for (float v : {0.0f, -1.0f, nan, inf})
        cases.push_back({"height scale " + std::to_string(v), with(&ThermalParameters::height_scale, v), 0});
    for (float v : {nan, inf}) cases.push_back({"duration " + std::to_string(v), with(&ThermalParameters::duration, v), 0});
    // Finite records whose cell scale (or its reciprocal) underflows: every cell would be NaN.
    cases.push_back({"extent 1e-42", with(&ThermalParameters::extent, 1e-42f), 0});
    cases.push_back({"height scale 1e-42", with(&ThermalParameters::height_scale, 1e-42f), 0});
    // Progress, and with it the cancel poll, would come at shares of a total never reached.
    cases.push_back({"duration 1e30", with(&ThermalParameters::duration, 1e30f), 0});
    for (int g = 1; g <= 3; ++g) cases.push_back({"null grid " + std::to_string(g), base_record(16, 16), g});

    for (const auto& [name, p, null_grid] : cases) {
        SCOPED_TRACE(name);
        testing_bridge::reset();
        const InteropBridge bridge = testing_bridge::make_bridge<0>();
        auto queue = default_model_queue(device_case::host_cpu);
        std::vector<float> h(256, 1.5f), l(256, 2.5f), w(256, 3.5f);
        const int result = ThermalSimulation(queue.get(), null_grid == 1 ? nullptr : h.data(),
                                             null_grid == 2 ? nullptr : l.data(), null_grid == 3 ? nullptr : w.data(),
                                             nullptr, nullptr, &p, &bridge);
        EXPECT_EQ(result, 3);
        const auto errors = testing_bridge::recorder().of("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text.rfind("Error: ", 0), 0u) << errors[0].text;
        EXPECT_EQ(testing_bridge::recorder().of("allocated").size(), 1u);
        EXPECT_EQ(testing_bridge::recorder().of("released").size(), 1u);
        EXPECT_TRUE(same_bits(h, std::vector<float>(256, 1.5f)));
        EXPECT_TRUE(same_bits(l, std::vector<float>(256, 2.5f)));
        EXPECT_TRUE(same_bits(w, std::vector<float>(256, 3.5f)));
    }
}

// Not enough device memory gives 2: silently when the test allocation fails, with one text
// when a device allocation fails during the run (the grids still come back written).
TEST_F(ThermalExportCases, NotEnoughDeviceMemoryGivesTwo) {
    const ThermalParameters p = base_record(32, 32);
    const Field heights = naive::terrain(32, 32, 17u, 20.0f);
    {
        hst::simulated_device small;
        small.global_mem_size = 128u << 20;  // below the 256 MiB headroom of the test allocation
        auto queue = gpu_test::simulated_gpu_queue(small);
        const Outcome o = run_export(queue.get(), p, heights);
        EXPECT_EQ(o.result, 2);
        EXPECT_TRUE(testing_bridge::recorder().calls.empty());
        EXPECT_TRUE(same_bits(o.heights, heights.v));
    }
    testing_bridge::reset();
    {
        auto queue = default_model_queue(device_case::discrete_gpu);
        hst::fail_nth_allocation(6);  // past the test allocation, among the level's grids
        const Outcome o = run_export(queue.get(), p, heights);
        EXPECT_EQ(o.result, 2);
        const auto texts = testing_bridge::recorder().of("memory_error");
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].text.rfind("Memory allocation error on device Simulated GPU (", 0), 0u) << texts[0].text;
        EXPECT_EQ(testing_bridge::recorder().of("released").size(), 1u);
    }
}

// Without a record nothing can be read: 3 and no callback at all.
TEST_F(ThermalExportCases, NullRecordGivesThreeWithoutCallbacks) {
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    auto queue = default_model_queue(device_case::host_cpu);
    std::vector<float> h(16, 1.0f), l(16), w(16);
    EXPECT_EQ(ThermalSimulation(queue.get(), h.data(), l.data(), w.data(), nullptr, nullptr, nullptr, &bridge), 3);
    EXPECT_TRUE(testing_bridge::recorder().calls.empty());
}

// Same input, same bytes: with 1 and 8 worker threads, and on the host device and a simulated
// discrete GPU (separate device storage, deferred work, copies back at the end).
TEST_F(ThermalExportCases, SameBytesOnEveryThreadCountAndDevice) {
    ThermalParameters p = base_record(45, 37);
    p.use_weathering_mask = 1;
    p.use_removal_mask = 1;
    p.removal = 0.3f;
    const Field heights = naive::terrain(45, 37, 13u, 20.0f);
    const Field wmask = naive::random_field(45, 37, 14u, 0.0f, 1.5f);
    const Field rmask = naive::random_field(45, 37, 15u, 0.0f, 1.0f);
    struct Setup {
        const char* name;
        std::size_t threads;
        device_case device;
    };
    const Setup setups[] = {{"host, 1 thread", 1, device_case::host_cpu},
                            {"host, 8 threads", 8, device_case::host_cpu},
                            {"discrete GPU, 1 thread", 1, device_case::discrete_gpu},
                            {"discrete GPU, 8 threads", 8, device_case::discrete_gpu}};
    std::vector<Outcome> outcomes;
    for (const auto& s : setups) {
        SCOPED_TRACE(s.name);
        hst::set_thread_count(s.threads);
        auto queue = default_model_queue(s.device);
        outcomes.push_back(run_export(queue.get(), p, heights, &wmask, &rmask));
        EXPECT_EQ(outcomes.back().result, 0);
    }
    for (size_t i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(setups[i].name);
        EXPECT_TRUE(same_bits(outcomes[i].heights, outcomes[0].heights));
        EXPECT_TRUE(same_bits(outcomes[i].loose, outcomes[0].loose));
        EXPECT_TRUE(same_bits(outcomes[i].weathering, outcomes[0].weathering));
    }
    hst::set_thread_count(0);
}

// On a discrete GPU the memory figure is exactly 64 MiB, and a cancel still brings the rebuilt
// root back through the device copies.
TEST_F(ThermalExportCases, DiscreteGpuReportsTheFixedFigureAndReturnsTheRebuiltRootOnCancel) {
    const ThermalParameters p = base_record(64, 64);
    const Field heights = naive::terrain(64, 64, 9u, 20.0f);
    testing_bridge::recorder().cancel_after_progress = 2;
    auto queue = default_model_queue(device_case::discrete_gpu);
    const Outcome o = run_export(queue.get(), p, heights);
    EXPECT_EQ(o.result, 1);
    expect_twin(o, naive::run(heights, nullptr, nullptr, p, library_halving, true));
    const auto allocated = testing_bridge::recorder().of("allocated");
    ASSERT_EQ(allocated.size(), 1u);
    EXPECT_EQ(allocated[0].value, 67108864.0);
}

// An asynchronous device error during the run turns the result into 3 although the run ends.
TEST_F(ThermalExportCases, AsynchronousDeviceErrorGivesThree) {
    const ThermalParameters p = base_record(32, 32);
    const Field heights = naive::terrain(32, 32, 16u, 20.0f);
    auto queue = gpu_test::queue_failing_kernel(20);
    const Outcome o = run_export(queue.get(), p, heights);
    EXPECT_EQ(o.result, 3);
}

}  // namespace
