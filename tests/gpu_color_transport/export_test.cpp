// ColorTransportSimulation driven the way a host drives it: against the twin of the whole run,
// its invariants, result codes, texts and memory reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <velun/velun_gpu.h>

#include "gpu_color_transport/device_grids.h"

namespace hst = hostsycl::testing;

namespace {

using ct_test::Field;
using ct_test::same_bits;
using gpu_test::default_model_queue;
using gpu_test::device_case;

// result starts at -1, so an Outcome whose run never set it cannot match the success code 0.
struct Outcome {
    int result = -1;
    Field c1, c2, c3;
};

// density and scale are borrowed and optional; null makes the export get a null grid.
struct Inputs {
    Field heights, c1, c2, c3;
    const Field* density = nullptr;
    const Field* scale = nullptr;
};

// Each grid gets its own seed offset; c3 spans -5 to 5, well beyond the unit range of c1.
Inputs inputs(int W, int H, unsigned seed) {
    Inputs in;
    in.heights = naive_ct::terrain(W, H, seed, 8.0f);
    in.c1 = naive_ct::random_field(W, H, seed + 1, 0.0f, 1.0f);
    in.c2 = naive_ct::random_field(W, H, seed + 2, 0.2f, 0.4f);
    in.c3 = naive_ct::random_field(W, H, seed + 3, -5.0f, 5.0f);
    return in;
}

// Runs the export like a host on copies of the inputs, and checks the read-only grids stayed.
Outcome run_export(sycl::queue* queue, const ColorTransportParameters& p, const Inputs& in) {
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    // The colours start as copies of the inputs, and the export overwrites them in place.
    Outcome o{-1, in.c1, in.c2, in.c3};
    // Heights, density and scale are copied so that they can afterwards be compared bit for bit
    // with the untouched originals.
    std::vector<float> h = in.heights.v;
    std::vector<float> d = in.density ? in.density->v : std::vector<float>();
    std::vector<float> s = in.scale ? in.scale->v : std::vector<float>();
    o.result = ColorTransportSimulation(queue, h.data(), o.c1.v.data(), o.c2.v.data(), o.c3.v.data(),
                                        in.density ? d.data() : nullptr, in.scale ? s.data() : nullptr, &p, &bridge);
    EXPECT_TRUE(same_bits(h, in.heights.v)) << "the heights are only read";
    if (in.density) {
        EXPECT_TRUE(same_bits(d, in.density->v)) << "the density is only read";
    }
    if (in.scale) {
        EXPECT_TRUE(same_bits(s, in.scale->v)) << "the scale is only read";
    }
    return o;
}

Outcome run_export(const ColorTransportParameters& p, const Inputs& in) {
    auto queue = default_model_queue(device_case::host_cpu);
    return run_export(queue.get(), p, in);
}

// The tolerance is relative to b: with 1e-4 and b = 5 a cell may differ by 6e-4. ASSERT stops at
// the first bad cell, naming its index.
void expect_near(const Field& a, const Field& b, float tolerance) {
    ASSERT_EQ(a.cells(), b.cells());
    for (size_t i = 0; i < a.cells(); ++i)
        ASSERT_NEAR(a.v[i], b.v[i], tolerance * (1.0f + std::fabs(b.v[i]))) << "cell " << i;
}

class ColorTransportExport : public gpu_test::DeviceTest {};

// Below 512 columns the working heights are the input heights, so the twin runs from them.
TEST_F(ColorTransportExport, MatchesTheTwinOfTheWholeRun) {
    struct Case {
        const char* name;
        int W, H;
        float persistence;
        uint8_t straight;
        bool density, scale;
    };
    // The cases cover odd sizes (45 by 37), a density outside 0 to 1, and straight paths with zero
    // persistence.
    for (const Case& c : {Case{"all cells", 48, 40, 0.5f, 0, false, false},
                          Case{"density and scale", 45, 37, 0.97f, 0, true, true},
                          Case{"straight, persistence 0", 40, 24, 0.0f, 1, false, true}}) {
        SCOPED_TRACE(c.name);
        // Clears the recorder so that the report counts below belong to this case alone.
        testing_bridge::reset();
        ColorTransportParameters p = ct_test::record(c.W, c.H);
        p.color_persistence = c.persistence;
        p.straight_paths = c.straight;
        p.path_length = 1.0f;
        Inputs in = inputs(c.W, c.H, 3u);
        // Both optional grids are built for every case, but only attached when the case asks for
        // them.
        const Field density = naive_ct::random_field(c.W, c.H, 11u, -0.2f, 1.2f);
        const Field scale = naive_ct::random_field(c.W, c.H, 12u, 0.0f, 2.0f);
        if (c.density) in.density = &density;
        if (c.scale) in.scale = &scale;
        const Outcome o = run_export(p, in);
        ASSERT_EQ(o.result, 0);
        const auto twin = naive_ct::run(in.heights, {in.c1, in.c2, in.c3}, in.density, in.scale, p);
        expect_near(o.c1, twin.colours.c1, 1e-4f);
        expect_near(o.c2, twin.colours.c2, 1e-4f);
        expect_near(o.c3, twin.colours.c3, 1e-4f);
        // Guards against a match where neither the export nor the twin moved any colour.
        EXPECT_FALSE(same_bits(o.c1.v, in.c1.v)) << "the run moved no colour";

        auto& r = testing_bridge::recorder();
        ASSERT_EQ(r.of("allocated").size(), 1u);
        // 67108864 bytes is 64 MiB.
        EXPECT_EQ(r.of("allocated")[0].value, 67108864.0);
        EXPECT_EQ(r.of("released").size(), 1u);
        const auto progress = r.of("progress");
        ASSERT_GE(progress.size(), 2u);
        // The first report is 0; the lower bound 96.875 below is 100 * 31 / 32, one batch short of
        // the end.
        EXPECT_EQ(progress[0].value, 0.0);
        // Reports fall every 1.6 batches of 32; the rounding of their sum may skip the last.
        EXPECT_GE(progress.back().value, 96.875);
        // Reports must rise strictly; a repeated value fails.
        for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].value, progress[i - 1].value);
        EXPECT_TRUE(r.of("error").empty());
    }
}

// A uniform colour stays uniform; colours stay inside their starting range; on a plane colour
// only travels downhill.
TEST_F(ColorTransportExport, ColourInvariants) {
    {
        SCOPED_TRACE("uniform");
        Inputs in = inputs(40, 32, 5u);
        // Only c1 is made uniform; c2 and c3 stay random, so walks still move colour around it.
        in.c1 = Field(40, 32, 0.75f);
        const Outcome o = run_export(ct_test::record(40, 32), in);
        ASSERT_EQ(o.result, 0);
        for (float v : o.c1.v) ASSERT_NEAR(v, 0.75f, 1e-5f);
    }
    {
        SCOPED_TRACE("range");
        // Transport blends existing colours, so each channel must stay within its own starting
        // minimum and maximum, give or take 1e-5.
        const Inputs in = inputs(40, 32, 6u);
        const Outcome o = run_export(ct_test::record(40, 32), in);
        ASSERT_EQ(o.result, 0);
        const Field* before[3] = {&in.c1, &in.c2, &in.c3};
        const Field* after[3] = {&o.c1, &o.c2, &o.c3};
        for (int ch = 0; ch < 3; ++ch) {
            const auto [lo, hi] = std::minmax_element(before[ch]->v.begin(), before[ch]->v.end());
            for (float v : after[ch]->v) {
                ASSERT_GE(v, *lo - 1e-5f);
                ASSERT_LE(v, *hi + 1e-5f);
            }
        }
    }
    {
        SCOPED_TRACE("plane");
        const int W = 48, H = 24;
        Inputs in = inputs(W, H, 7u);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Height falls 0.5 per column as x grows, e.g. -15 at column 30 and -14.5 at
                // column 29. Any step from x >= 30 to x < 30 is therefore uphill, and the ones
                // there must not cross.
                in.heights.at(y, x) = -0.5f * float(x);
                in.c1.at(y, x) = x >= 30 ? 1.0f : 0.0f;
            }
        ColorTransportParameters p = ct_test::record(W, H);
        p.path_length = 2.0f;
        const Outcome o = run_export(p, in);
        ASSERT_EQ(o.result, 0);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < 30; ++x) ASSERT_EQ(o.c1.at(y, x), 0.0f) << y << " " << x;
        // The random c2 must still change, showing that walks did run on the plane.
        EXPECT_FALSE(same_bits(o.c2.v, in.c2.v));
    }
}

// Density 0 seeds nothing: 0, the colour grids bit for bit as they were, progress 0 only.
TEST_F(ColorTransportExport, NothingSeededLeavesTheGrids) {
    Inputs in = inputs(20, 16, 8u);
    const Field zero(20, 16, 0.0f);
    in.density = &zero;
    const Outcome o = run_export(ct_test::record(20, 16), in);
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(same_bits(o.c1.v, in.c1.v));
    EXPECT_TRUE(same_bits(o.c2.v, in.c2.v));
    EXPECT_TRUE(same_bits(o.c3.v, in.c3.v));
    // Only the opening 0 report is made when nothing is seeded.
    const auto progress = testing_bridge::recorder().of("progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].value, 0.0);
}

// 100 points: batches of 4, 25 of 32 units of work, so the last report stays below 100 %.
TEST_F(ColorTransportExport, HundredPointsNeverReachAHundredPercent) {
    const Outcome o = run_export(ct_test::record(10, 10), inputs(10, 10, 9u));
    EXPECT_EQ(o.result, 0);
    const auto progress = testing_bridge::recorder().of("progress");
    ASSERT_GE(progress.size(), 2u);
    // 100 * 25 / 32 is 78.125.
    EXPECT_DOUBLE_EQ(progress.back().value, 100.0 * 25.0 / 32.0);
}

TEST_F(ColorTransportExport, CancelAtTheFirstReport) {
    for (device_case device : {device_case::host_cpu, device_case::discrete_gpu}) {
        testing_bridge::reset();
        // With this setting the test expects exactly two progress reports, the opening 0 and one
        // more, and the cancel result 1.
        testing_bridge::recorder().cancel_after_progress = 2;
        const Inputs in = inputs(32, 32, 10u);
        auto queue = default_model_queue(device);
        const Outcome o = run_export(queue.get(), ct_test::record(32, 32), in);
        EXPECT_EQ(o.result, 1);
        auto& r = testing_bridge::recorder();
        EXPECT_EQ(r.of("progress").size(), 2u);
        EXPECT_EQ(r.of("released").size(), 1u);
        // The batches up to the report (2 of 32) reached the host.
        EXPECT_DOUBLE_EQ(r.of("progress")[1].value, 100.0 * 2.0 / 32.0);
        // Colour moved, so the batches finished before the cancel were written back to the host
        // grids.
        EXPECT_FALSE(same_bits(o.c1.v, in.c1.v));
    }
}

TEST_F(ColorTransportExport, DeviceMemory) {
    const Inputs in = inputs(32, 32, 11u);
    const ColorTransportParameters p = ct_test::record(32, 32);
    {
        SCOPED_TRACE("failed test allocation");
        // A simulated GPU with 128 MiB of global memory: the export returns 2 before any bridge
        // call and leaves c1 as it was.
        hst::simulated_device small;
        small.global_mem_size = 128u << 20;
        auto queue = gpu_test::simulated_gpu_queue(small);
        const Outcome o = run_export(queue.get(), p, in);
        EXPECT_EQ(o.result, 2);
        EXPECT_TRUE(testing_bridge::recorder().calls.empty());
        EXPECT_TRUE(same_bits(o.c1.v, in.c1.v));
    }
    testing_bridge::reset();
    {
        SCOPED_TRACE("discrete GPU figure");
        auto queue = default_model_queue(device_case::discrete_gpu);
        // 64 * cells is above 64 MiB; a zero density keeps the run short.
        const ColorTransportParameters big = ct_test::record(1100, 1000);
        Inputs large = inputs(1100, 1000, 2u);
        const Field zero(1100, 1000, 0.0f);
        large.density = &zero;
        const Outcome o = run_export(queue.get(), big, large);
        EXPECT_EQ(o.result, 0);
        ASSERT_EQ(testing_bridge::recorder().of("allocated").size(), 1u);
        // The figure stays at 64 MiB, although 64 * 1100 * 1000 is 70,400,000 bytes.
        EXPECT_EQ(testing_bridge::recorder().of("allocated")[0].value, 67108864.0);
    }
    testing_bridge::reset();
    {
        SCOPED_TRACE("allocation failing during the run");
        auto queue = default_model_queue(device_case::discrete_gpu);
        // The fourth allocation fails mid-run: result 2, one memory_error text, and the release is
        // still reported once.
        hst::fail_nth_allocation(4);
        const Outcome o = run_export(queue.get(), p, in);
        EXPECT_EQ(o.result, 2);
        const auto texts = testing_bridge::recorder().of("memory_error");
        ASSERT_EQ(texts.size(), 1u);
        // rfind with position 0 equal to 0 is a starts-with test.
        EXPECT_EQ(texts[0].text.rfind("Memory allocation error on device ", 0), 0u) << texts[0].text;
        EXPECT_EQ(testing_bridge::recorder().of("released").size(), 1u);
    }
}

TEST_F(ColorTransportExport, AsynchronousDeviceErrorGivesThree) {
    // The export maps the error from this queue's failing kernel to result 3.
    auto queue = gpu_test::queue_failing_kernel(3);
    const Outcome o = run_export(queue.get(), ct_test::record(32, 32), inputs(32, 32, 12u));
    EXPECT_EQ(o.result, 3);
}

// Same input: colours within rounding with 1 and 8 threads and on a simulated GPU.
TEST_F(ColorTransportExport, SameResultOnEveryThreadCountAndDevice) {
    const Inputs in = inputs(600, 12, 13u);  // wide enough for the pyramid
    ColorTransportParameters p = ct_test::record(600, 12);
    p.path_length = 0.05f;
    std::vector<Outcome> outcomes;
    // Outcomes from 8 host threads and from the discrete GPU model are compared with the
    // single-thread run, at a relative 1e-5.
    for (auto [threads, device] : {std::pair{size_t(1), device_case::host_cpu}, {size_t(8), device_case::host_cpu},
                                   {size_t(8), device_case::discrete_gpu}}) {
        hst::set_thread_count(threads);
        auto queue = default_model_queue(device);
        outcomes.push_back(run_export(queue.get(), p, in));
        ASSERT_EQ(outcomes.back().result, 0);
    }
    for (size_t i = 1; i < outcomes.size(); ++i) {
        expect_near(outcomes[i].c1, outcomes[0].c1, 1e-5f);
        expect_near(outcomes[i].c3, outcomes[0].c3, 1e-5f);
    }
}

// Bad records and grids: 3 with one "Error: " text, memory reported and released, grids untouched.
TEST_F(ColorTransportExport, BadInputIsRejected) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        ColorTransportParameters p;
        int null_grid;  // 1 heights, 2..4 colours, 0 none
    };
    std::vector<Case> cases;
    // Copies the 16 by 16 record and overwrites the one float member that the pointer-to-member
    // names.
    auto with = [](float ColorTransportParameters::*field, float v) {
        ColorTransportParameters p = ct_test::record(16, 16);
        p.*field = v;
        return p;
    };
    for (auto field : {&ColorTransportParameters::path_length, &ColorTransportParameters::transport_strength,
                       &ColorTransportParameters::blend_rate, &ColorTransportParameters::height_gain,
                       &ColorTransportParameters::color_persistence})
        for (float v : {nan, inf, -inf}) cases.push_back({"non-finite " + std::to_string(v), with(field, v), 0});
    cases.push_back({"transport strength -0.1", with(&ColorTransportParameters::transport_strength, -0.1f), 0});
    // The case names fit a step count of 16 * path_length + 2 on this 16-wide record. Thus -0.125
    // gives 0 and 8192 gives 131074, while 3e37 gives 4.8e38, past the largest float.
    cases.push_back({"zero step allowance", with(&ColorTransportParameters::path_length, -0.125f), 0});
    cases.push_back({"overflowing step allowance", with(&ColorTransportParameters::path_length, 3e37f), 0});
    // Walks of more than 131072 steps would make one batch a launch of hours.
    cases.push_back({"walk of 131074 steps", with(&ColorTransportParameters::path_length, 8192.0f), 0});
    cases.push_back({"path length 1e30", with(&ColorTransportParameters::path_length, 1e30f), 0});
    // null_grid picks which of the four grids is passed as nullptr below.
    for (int g = 1; g <= 4; ++g) cases.push_back({"null grid " + std::to_string(g), ct_test::record(16, 16), g});

    for (const auto& [name, p, null_grid] : cases) {
        SCOPED_TRACE(name);
        testing_bridge::reset();
        const InteropBridge bridge = testing_bridge::make_bridge<0>();
        auto queue = default_model_queue(device_case::host_cpu);
        // There are 16 * 16 = 256 cells per grid, each grid with its own fill value, 1.5 to 4.5,
        // so the check below can tell every grid apart.
        std::vector<float> g[4] = {std::vector<float>(256, 1.5f), std::vector<float>(256, 2.5f),
                                   std::vector<float>(256, 3.5f), std::vector<float>(256, 4.5f)};
        const int result = ColorTransportSimulation(
            queue.get(), null_grid == 1 ? nullptr : g[0].data(), null_grid == 2 ? nullptr : g[1].data(),
            null_grid == 3 ? nullptr : g[2].data(), null_grid == 4 ? nullptr : g[3].data(), nullptr, nullptr, &p, &bridge);
        EXPECT_EQ(result, 3);
        const auto errors = testing_bridge::recorder().of("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text.rfind("Error: ", 0), 0u) << errors[0].text;
        EXPECT_EQ(testing_bridge::recorder().of("released").size(), 1u);
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(g[i], std::vector<float>(256, 1.5f + float(i))));
    }
    // No record, or a grid too large to count its points: 3 (the latter with a text).
    testing_bridge::reset();
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    auto queue = default_model_queue(device_case::host_cpu);
    // Sixteen floats, and the same vector is passed as all four grids.
    std::vector<float> g(16, 1.0f);
    EXPECT_EQ(ColorTransportSimulation(queue.get(), g.data(), g.data(), g.data(), g.data(), nullptr, nullptr, nullptr,
                                       &bridge),
              3);
    // A null record is rejected without any bridge call at all.
    EXPECT_TRUE(testing_bridge::recorder().calls.empty());
    // 65536 * 32768 = 2,147,483,648 points, one more than the largest signed 32-bit int.
    ColorTransportParameters huge = ct_test::record(65536, 32768);
    EXPECT_EQ(ColorTransportSimulation(queue.get(), g.data(), g.data(), g.data(), g.data(), nullptr, nullptr, &huge,
                                       &bridge),
              3);
    EXPECT_EQ(testing_bridge::recorder().of("error").size(), 1u);
}

}  // namespace
