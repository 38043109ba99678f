// DuneSimulation driven the way a host drives it: against the twin of the whole run, the
// invariants of long runs, and the frame's result codes, texts and memory reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include <velun/velun_gpu.h>

#include "device/queues.h"
#include "gpu_dunes/device_fields.h"
#include "gpu_dunes/naive_dunes.h"
#include "support/gpu_devices.h"
#include "support/recording_bridge.h"

namespace {

namespace hst = hostsycl::testing;
using dunes_test::Field;
using dunes_test::same_bits;
using gpu_test::device_case;

DuneParameters record(int size, float duration) {
    DuneParameters p{};
    p.width = p.height = size;
    p.duration = duration;
    p.repose_angle = 33.0f;
    p.world_size = float(size);
    p.world_height = 1.0f;  // c = 1: a height step of 1 a cell is slope 1
    return p;
}

struct Outcome {
    int result = -1;
    Field heights, sand, streamlines;
};

Outcome run_export(sycl::queue* queue, const DuneParameters& p, const Field& heights, const Field& sand) {
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    Outcome o{-1, heights, sand, Field(heights.W, heights.H, 42.0f)};  // streamlines: ignored on entry
    o.result = DuneSimulation(queue, o.heights.v.data(), o.sand.v.data(), o.streamlines.v.data(), &p, &bridge);
    return o;
}

// A rough ground with an uneven sand cover: every regime of exposure and avalanche occurs.
struct Terrain {
    Field ground, sand;
};

Terrain rough_terrain(int size, uint32_t seed) {
    Terrain t{naive_dunes::random_field(size, size, seed, 0.0f, 4.0f),
              naive_dunes::random_field(size, size, seed + 1, -1.0f, 3.0f)};
    for (float& s : t.sand.v) s = std::max(s, 0.0f);
    return t;
}

class DuneExport : public gpu_test::DeviceTestWithParam<device_case> {};

// One worker thread: gathered sums arrive in row-major order, so the export equals the twin
// bit for bit, for one and a few iterations, and without any iteration.
TEST_P(DuneExport, OneThreadMatchesTheTwin) {
    hst::set_thread_count(1);
    const Terrain t = rough_terrain(32, 21u);
    struct Case {
        float duration;
        int iterations;
    };
    for (const Case k : {Case{0.0001f, 1}, Case{3.0f / 2560.0f, 3}, Case{0.0f, 0}, Case{-1.0f, 0}}) {
        SCOPED_TRACE(testing::Message() << "duration " << k.duration);
        testing_bridge::reset();
        auto queue = gpu_test::open_queue(GetParam());
        const DuneParameters p = record(32, k.duration);
        const Outcome o = run_export(queue.get(), p, t.ground, t.sand);
        ASSERT_EQ(o.result, 0);
        const naive_dunes::Result twin = naive_dunes::run(t.ground, t.sand, p, k.iterations);
        EXPECT_TRUE(same_bits(o.heights, twin.heights));
        EXPECT_TRUE(same_bits(o.sand, twin.sand));
        EXPECT_TRUE(same_bits(o.streamlines, twin.streamlines));
        EXPECT_NEAR(o.streamlines.sum(), 2.8, 1e-5);
        if (k.iterations == 0) {
            EXPECT_TRUE(same_bits(o.sand, t.sand));
        } else {
            EXPECT_FALSE(same_bits(o.sand, t.sand)) << "sand moved";
        }
        EXPECT_TRUE(testing_bridge::recorder().of("error").empty());
    }
}

// Many threads: sums arrive in any order, so one iteration agrees with the twin only up to
// rounding (and the little sand a threshold may then send elsewhere).
TEST_P(DuneExport, ManyThreadsStayCloseToTheTwin) {
    hst::set_thread_count(8);
    const Terrain t = rough_terrain(48, 31u);
    auto queue = gpu_test::open_queue(GetParam());
    const DuneParameters p = record(48, 0.0001f);
    const Outcome o = run_export(queue.get(), p, t.ground, t.sand);
    ASSERT_EQ(o.result, 0);
    const naive_dunes::Result twin = naive_dunes::run(t.ground, t.sand, p, 1);
    double off = 0.0;
    for (size_t i = 0; i < o.sand.v.size(); ++i) off += std::abs(double(o.sand.v[i]) - double(twin.sand.v[i]));
    EXPECT_LT(off / twin.sand.sum(), 1e-4);
    for (size_t i = 0; i < o.streamlines.v.size(); ++i)
        ASSERT_NEAR(o.streamlines.v[i], twin.streamlines.v[i], 1e-3f) << i;
}

INSTANTIATE_TEST_SUITE_P(Devices, DuneExport, ::testing::Values(device_case::host_cpu, device_case::discrete_gpu),
                         [](const auto& info) { return gpu_test::name_of(info.param); });

class DuneExportCases : public gpu_test::DeviceTest {};

double centre_x(const Field& sand) {
    double m = 0.0, mx = 0.0;
    for (int y = 0; y < sand.H; ++y)
        for (int x = 0; x < sand.W; ++x) {
            m += sand.at(x, y);
            mx += sand.at(x, y) * (x + 0.5);
        }
    return mx / m;
}

// The steepest side drop between two sand-covered cells.
float steepest_sand_drop(const Field& heights, const Field& sand) {
    float steepest = 0.0f;
    for (int y = 0; y < heights.H; ++y)
        for (int x = 0; x + 1 < heights.W; ++x)
            if (sand.at(x, y) > 0.01f && sand.at(x + 1, y) > 0.01f)
                steepest = std::max(steepest, std::abs(heights.at(x + 1, y) - heights.at(x, y)));
    return steepest;
}

// A sand mound on gently tilted ground, many iterations with many threads: sand is
// conserved and never negative, heights stay ground plus sand, the mound drifts downwind and
// its slopes relax towards the repose threshold.
TEST_F(DuneExportCases, SandMoundInvariants) {
    hst::set_thread_count(8);
    const int size = 64;
    Field ground(size, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) ground.at(x, y) = 0.01f * float(y);
    const Field sand = naive_dunes::sand_mound(size, size, 20.0f, 32.0f, 10.0f, 12.0f);
    const DuneParameters p = record(size, 24.0f / 2560.0f);
    const float T = naive_dunes::units(p).repose;
    auto queue = velun::make_cpu_queue();
    const Outcome o = run_export(queue.get(), p, ground, sand);
    ASSERT_EQ(o.result, 0);

    EXPECT_NEAR(o.sand.sum(), sand.sum(), 1e-5 * sand.sum());
    for (size_t i = 0; i < o.sand.v.size(); ++i) {
        ASSERT_GE(o.sand.v[i], -1e-5f) << i;
        ASSERT_NEAR(o.heights.v[i] - o.sand.v[i], ground.v[i], 1e-5f) << i;
    }
    EXPECT_GT(centre_x(o.sand), centre_x(sand) + 0.5);
    const float before = steepest_sand_drop(naive_dunes::initialise(ground, sand).heights, sand);
    const float after = steepest_sand_drop(o.heights, o.sand);
    EXPECT_GT(before, 2.0f * T);
    EXPECT_LT(after, 0.5f * before);
    EXPECT_LT(after, 1.5f * T);
    EXPECT_GT(o.streamlines.sum(), 0.0);
}

// The record's bytes 12, 16 and 24 are never read.
TEST_F(DuneExportCases, UnreadBytesDoNotMatter) {
    hst::set_thread_count(1);
    const Terrain t = rough_terrain(32, 41u);
    auto queue = velun::make_cpu_queue();
    DuneParameters p = record(32, 2.0f / 2560.0f);
    const Outcome plain = run_export(queue.get(), p, t.ground, t.sand);
    p.unused_12 = 0x7fc00001u;
    p.unused_16 = 0xffffffffu;
    p.unused_24 = 0x12345678u;
    const Outcome filled = run_export(queue.get(), p, t.ground, t.sand);
    ASSERT_EQ(plain.result, 0);
    ASSERT_EQ(filled.result, 0);
    EXPECT_TRUE(same_bits(plain.heights, filled.heights));
    EXPECT_TRUE(same_bits(plain.sand, filled.sand));
    EXPECT_TRUE(same_bits(plain.streamlines, filled.streamlines));
}

// Memory announced and released with one figure, progress rising from 0, and one timing
// message carrying a number of milliseconds.
TEST_F(DuneExportCases, ReportsMemoryProgressAndTime) {
    const Terrain t = rough_terrain(32, 51u);
    auto queue = velun::make_cpu_queue();
    const Outcome o = run_export(queue.get(), record(32, 40.0f / 2560.0f), t.ground, t.sand);
    ASSERT_EQ(o.result, 0);
    auto& r = testing_bridge::recorder();
    const auto allocated = r.of("allocated"), released = r.of("released");
    ASSERT_EQ(allocated.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(allocated[0].value, 67108864.0);
    EXPECT_EQ(released[0].value, allocated[0].value);
    const auto progress = r.of("progress");
    ASSERT_EQ(progress.size(), 21u) << "0, then every 5 % of 40 iterations";
    EXPECT_EQ(progress[0].value, 0.0);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_NEAR(progress[i].value, 5.0 * double(i), 1e-9);
    const auto info = r.of("info");
    ASSERT_EQ(info.size(), 1u);
    const std::string& text = info[0].text;
    ASSERT_EQ(text.rfind("Execution time: ", 0), 0u) << text;
    ASSERT_EQ(text.substr(text.size() - 3), " ms") << text;
    const std::string number = text.substr(16, text.size() - 19);
    char* end = nullptr;
    const double ms = std::strtod(number.c_str(), &end);
    EXPECT_EQ(*end, '\0') << text;
    EXPECT_GE(ms, 0.0);
}

// A cancel at the first report: the result is still 0, the grids hold the iterations done
// by then, the streamlines are all zeros, memory balances and the time is still sent.
TEST_F(DuneExportCases, CancelAtTheFirstReport) {
    hst::set_thread_count(1);
    for (device_case device : {device_case::host_cpu, device_case::discrete_gpu}) {
        SCOPED_TRACE(gpu_test::name_of(device));
        testing_bridge::reset();
        testing_bridge::recorder().cancel_after_progress = 2;  // progress 0, then the first report
        const Terrain t = rough_terrain(32, 61u);
        auto queue = gpu_test::open_queue(device);
        const DuneParameters p = record(32, 40.0f / 2560.0f);  // first report after 2 of 40
        const Outcome o = run_export(queue.get(), p, t.ground, t.sand);
        EXPECT_EQ(o.result, 0);
        const naive_dunes::Result twin = naive_dunes::run(t.ground, t.sand, p, 2, true);
        EXPECT_TRUE(same_bits(o.heights, twin.heights));
        EXPECT_TRUE(same_bits(o.sand, twin.sand));
        EXPECT_TRUE(same_bits(o.streamlines, Field(32, 32)));
        auto& r = testing_bridge::recorder();
        EXPECT_EQ(r.of("progress").size(), 2u);
        EXPECT_EQ(r.of("info").size(), 1u);
        ASSERT_EQ(r.of("released").size(), 1u);
        EXPECT_EQ(r.of("released")[0].value, r.of("allocated")[0].value);
    }
}

// 1024 x 1024 announces 68 bytes a cell; a discrete GPU always exactly 64 MiB.
TEST_F(DuneExportCases, MemoryFigures) {
    const Field ground(1024, 1024), sand(1024, 1024);
    auto host = velun::make_cpu_queue();
    const Outcome o = run_export(host.get(), record(1024, 0.0f), ground, sand);
    ASSERT_EQ(o.result, 0);
    ASSERT_EQ(testing_bridge::recorder().of("allocated").size(), 1u);
    EXPECT_EQ(testing_bridge::recorder().of("allocated")[0].value, 71303168.0);
    EXPECT_EQ(testing_bridge::recorder().of("released")[0].value, 71303168.0);

    testing_bridge::reset();
    auto gpu = gpu_test::open_queue(device_case::discrete_gpu);
    const Terrain t = rough_terrain(32, 71u);
    ASSERT_EQ(run_export(gpu.get(), record(32, 0.0001f), t.ground, t.sand).result, 0);
    EXPECT_EQ(testing_bridge::recorder().of("allocated")[0].value, 67108864.0);
}

// A device too small for the test allocation: 2, no callback, grids untouched.
TEST_F(DuneExportCases, FailedProbeGivesTwoSilently) {
    auto queue = gpu_test::open_queue(device_case::discrete_gpu, 128u << 20);
    const Terrain t = rough_terrain(32, 81u);
    const Outcome o = run_export(queue.get(), record(32, 0.0001f), t.ground, t.sand);
    EXPECT_EQ(o.result, 2);
    EXPECT_TRUE(testing_bridge::recorder().calls.empty());
    EXPECT_TRUE(same_bits(o.heights, t.ground));
    EXPECT_TRUE(same_bits(o.sand, t.sand));
}

// An asynchronous kernel error: 3, and the grids still come back from the device.
TEST_F(DuneExportCases, AsynchronousKernelErrorGivesThreeWithGridsWrittenBack) {
    auto queue = gpu_test::queue_failing_kernel(10);
    const Terrain t = rough_terrain(32, 91u);
    const Outcome o = run_export(queue.get(), record(32, 3.0f / 2560.0f), t.ground, t.sand);
    EXPECT_EQ(o.result, 3);
    bool changed = false;
    for (size_t i = 0; i < o.heights.v.size(); ++i) changed |= o.heights.v[i] != t.ground.v[i];
    EXPECT_TRUE(changed) << "the device heights (ground plus sand) came back";
    for (float v : o.heights.v) ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(testing_bridge::recorder().of("released").size(), 1u);
}

// Records and grids the run cannot use: 3 with one "Error: " text, memory announced and
// released, the host's grids untouched.
TEST_F(DuneExportCases, BadInputIsRejectedWithATextAndUntouchedGrids) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        DuneParameters p;
        int null_grid = 0;        // 1 heights, 2 sand, 3 streamlines
        int bad_cell = 0;         // 1 a NaN height, 2 an infinite sand cell
    };
    auto with = [](float DuneParameters::*field, float v) {
        DuneParameters p = record(32, 0.0001f);
        p.*field = v;
        return p;
    };
    std::vector<Case> cases;
    DuneParameters wide = record(32, 0.0001f);
    wide.height = 31;
    cases.push_back({"not square", wide});
    cases.push_back({"too small", record(25, 0.0001f)});
    for (float v : {nan, inf, -inf, 1e7f})
        cases.push_back({"duration " + std::to_string(v), with(&DuneParameters::duration, v)});
    for (float v : {0.0f, -32.0f, nan, inf})
        cases.push_back({"world_size " + std::to_string(v), with(&DuneParameters::world_size, v)});
    for (float v : {0.0f, -1.0f, nan, inf, 1e-40f})
        cases.push_back({"world_height " + std::to_string(v), with(&DuneParameters::world_height, v)});
    for (float v : {nan, inf}) cases.push_back({"repose_angle " + std::to_string(v), with(&DuneParameters::repose_angle, v)});
    for (int g = 1; g <= 3; ++g) cases.push_back({"null grid " + std::to_string(g), record(32, 0.0001f), g});
    cases.push_back({"NaN height", record(32, 0.0001f), 0, 1});
    cases.push_back({"infinite sand", record(32, 0.0001f), 0, 2});

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_bridge::reset();
        const InteropBridge bridge = testing_bridge::make_bridge<0>();
        auto queue = velun::make_cpu_queue();
        const size_t cells = size_t(k.p.width) * size_t(k.p.height);
        std::vector<float> h(cells, 1.5f), s(cells, 2.5f), l(cells, 3.5f);
        if (k.bad_cell == 1) h[7] = nan;
        if (k.bad_cell == 2) s[9] = inf;
        const std::vector<float> h0 = h, s0 = s, l0 = l;
        const int result = DuneSimulation(queue.get(), k.null_grid == 1 ? nullptr : h.data(),
                                          k.null_grid == 2 ? nullptr : s.data(), k.null_grid == 3 ? nullptr : l.data(),
                                          &k.p, &bridge);
        EXPECT_EQ(result, 3);
        const auto errors = testing_bridge::recorder().of("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text.rfind("Error: ", 0), 0u) << errors[0].text;
        EXPECT_EQ(testing_bridge::recorder().of("allocated").size(), 1u);
        EXPECT_EQ(testing_bridge::recorder().of("released").size(), 1u);
        EXPECT_TRUE(testing_bridge::recorder().of("info").empty());
        EXPECT_TRUE(same_bits(h, h0));
        EXPECT_TRUE(same_bits(s, s0));
        EXPECT_TRUE(same_bits(l, l0));
    }
}

// Without a queue, record or bridge nothing can be reported: 3 and no callback.
TEST_F(DuneExportCases, MissingQueueRecordOrBridgeGivesThreeSilently) {
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    auto queue = velun::make_cpu_queue();
    const DuneParameters p = record(32, 0.0001f);
    std::vector<float> h(1024, 1.0f), s(1024, 1.0f), l(1024);
    EXPECT_EQ(DuneSimulation(nullptr, h.data(), s.data(), l.data(), &p, &bridge), 3);
    EXPECT_EQ(DuneSimulation(queue.get(), h.data(), s.data(), l.data(), nullptr, &bridge), 3);
    EXPECT_EQ(DuneSimulation(queue.get(), h.data(), s.data(), l.data(), &p, nullptr), 3);
    EXPECT_TRUE(testing_bridge::recorder().calls.empty());
    EXPECT_TRUE(same_bits(h, std::vector<float>(1024, 1.0f)));
}

}  // namespace
