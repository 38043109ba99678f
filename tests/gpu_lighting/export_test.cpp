// Shade and SunLightIntegral as a host sees them: memory reports, result codes and texts,
// faults in the preparation tasks and on the device, determinism across threads and devices,
// and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gpu_lighting/lighting_fixtures.h"
#include "gpu_lighting/shade_host.h"
#include "support/gpu_devices.h"
#include "support/grids.h"

namespace {

using gpu_test::device_case;
namespace hst = hostsycl::testing;
namespace tb = testing_bridge;

class ShadeExport : public gpu_test::DeviceTest {};

// Every stage on: soft shadows and full-resolution ambient occlusion.
LightingParameters full_record(int W) {
    // Starts from the plain record and turns on every stage, with a tilted light, a range of days
    // and a latitude.
    LightingParameters p = lighting_test::shade_record(W, W);
    p.direct = p.sky = p.shadows = p.ao = 1;
    p.sun_ray_mode = 2;
    p.light_direction[0] = 0.5f;
    p.light_direction[1] = -0.6f;
    p.light_direction[2] = 0.62f;
    p.icosphere_level = 2;
    p.height_scale = 40.0f;
    p.sun_color[0] = 1.1f;
    p.sky_color[2] = 0.7f;
    p.first_day = 80;
    p.last_day = 120;
    p.latitude = 30.0f;
    p.extinction = 0.2f;
    return p;
}

// The figure is reported once on allocation and once on release, with the same value. It depends
// on device and width: at width 100 the host reports what the discrete GPU reports at width 1000.
TEST_F(ShadeExport, MemoryFigures) {
    struct Case {
        device_case device;
        int W;
        double figure;
    };
    for (const Case c : {Case{device_case::host_cpu, 1000, 72000000.0}, Case{device_case::host_cpu, 100, 67108864.0},
                         Case{device_case::integrated_gpu, 1000, 72000000.0},
                         Case{device_case::discrete_gpu, 1000, 67108864.0}}) {
        SCOPED_TRACE(testing::Message() << gpu_test::name_of(c.device) << " " << c.W);
        tb::reset();
        auto q = gpu_test::open_queue(c.device);
        lighting_test::ShadeGrids grids(std::vector<float>(size_t(c.W) * c.W, 0.0f));
        // The plain record leaves every stage off, so the run succeeds and writes zeros.
        ASSERT_EQ(lighting_test::shade(q.get(), grids, lighting_test::shade_record(c.W, c.W)), 0);
        const auto allocated = tb::recorder().of("allocated"), released = tb::recorder().of("released");
        ASSERT_EQ(allocated.size(), 1u);
        ASSERT_EQ(released.size(), 1u);
        EXPECT_EQ(allocated[0].value, c.figure);
        EXPECT_EQ(released[0].value, c.figure);
        // All stages off: nothing lights the outputs.
        EXPECT_EQ(grids.r[0], 0.0f);
        EXPECT_EQ(grids.b.back(), 0.0f);
    }
}

TEST_F(ShadeExport, ProgressZeroOnlyAndNoCancelPoll) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    // A poll would read true here; the success code and the empty is_cancelled list show the flag
    // is never read.
    tb::recorder().cancel = true;  // never asked
    lighting_test::ShadeGrids grids(test_grids::waves(24, 1, 1.0f, 2.0f, 1.0f));
    ASSERT_EQ(lighting_test::shade(q.get(), grids, full_record(24)), 0);
    const auto progress = tb::recorder().of("progress");
    // Progress is reported exactly once, at 0, and no error text appears.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].value, 0.0);
    EXPECT_TRUE(tb::recorder().of("is_cancelled").empty());
    EXPECT_TRUE(tb::recorder().of("error").empty());
}

TEST_F(ShadeExport, AFailedProbeReturnsTwoWithoutAnyCallback) {
    // The device is opened with 256 << 20 bytes, too few for the full record at 64 × 64, so the
    // probe fails before any callback.
    auto q = gpu_test::open_queue(device_case::discrete_gpu, 256ull << 20);
    lighting_test::ShadeGrids grids(std::vector<float>(64 * 64, 1.0f));
    EXPECT_EQ(lighting_test::shade(q.get(), grids, full_record(64)), 2);
    EXPECT_TRUE(tb::recorder().calls.empty());
    // The output keeps its marker, so nothing was written.
    EXPECT_EQ(grids.r[0], lighting_test::unwritten);
    std::vector<float> out(64 * 64, lighting_test::unwritten);
    const InteropBridge bridge = tb::make_bridge<0>();
    const LightingParameters p = full_record(64);
    // The integral fails the same probe on the same queue, again without any callback.
    EXPECT_EQ(SunLightIntegral(q.get(), grids.heights.data(), out.data(), &p, &bridge), 2);
    EXPECT_TRUE(tb::recorder().calls.empty());
    EXPECT_EQ(out[0], lighting_test::unwritten);
}

// The normal kernel's submission throws inside the surface task while the ray task builds both
// ray sets: the run still waits for the ray task, then reports the error.
TEST_F(ShadeExport, AnExceptionInAPreparationTaskGivesThree) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    // Kernel 1 throws when submitted, inside the surface task.
    hst::inject_kernel_fault(q->get_device(), 1, hst::kernel_fault::throw_on_submit);
    lighting_test::ShadeGrids grids(test_grids::waves(32, 2, 1.0f, 1.0f, 1.0f));
    EXPECT_EQ(lighting_test::shade(q.get(), grids, full_record(32)), 3);
    const auto errors = tb::recorder().of("error");
    ASSERT_EQ(errors.size(), 1u);
    // rfind at position 0 checks that the text begins with the prefix.
    EXPECT_EQ(errors[0].text.rfind("Runtime error on device " + std::string(gpu_test::simulated_gpu_name), 0), 0u)
        << errors[0].text;
    // Memory is still released exactly once after the failure.
    EXPECT_EQ(tb::recorder().of("released").size(), 1u);
}

TEST_F(ShadeExport, AnAsynchronousDeviceErrorGivesThree) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    // An asynchronous error on kernel 3 during Shade.
    hst::inject_kernel_fault(q->get_device(), 3, hst::kernel_fault::async_error);
    lighting_test::ShadeGrids grids(test_grids::waves(32, 2, 1.0f, 1.0f, 1.0f));
    EXPECT_EQ(lighting_test::shade(q.get(), grids, full_record(32)), 3);
    EXPECT_EQ(tb::recorder().of("released").size(), 1u);

    // The fault is armed again, on kernel 2, for the integral's own run.
    hst::inject_kernel_fault(q->get_device(), 2, hst::kernel_fault::async_error);
    std::vector<float> out(32 * 32);
    const InteropBridge bridge = tb::make_bridge<0>();
    const LightingParameters p = full_record(32);
    EXPECT_EQ(SunLightIntegral(q.get(), grids.heights.data(), out.data(), &p, &bridge), 3);
}

struct Outputs {
    std::vector<float> diffuse, shadow, occlusion, r, g, b, integral;
};

// Runs Shade, then the integral on the same heights. The integral's grid starts as the marker, so
// any cell it skips shows up.
Outputs run_all(sycl::queue* q, const LightingParameters& p, const std::vector<float>& heights) {
    lighting_test::ShadeGrids grids(heights);
    EXPECT_EQ(lighting_test::shade(q, grids, p), 0);
    Outputs o{grids.diffuse, grids.shadow, grids.occlusion, grids.r, grids.g, grids.b, {}};
    o.integral.assign(heights.size(), lighting_test::unwritten);
    const InteropBridge bridge = tb::make_bridge<0>();
    EXPECT_EQ(SunLightIntegral(q, heights.data(), o.integral.data(), &p, &bridge), 0);
    return o;
}

void expect_same(const Outputs& a, const Outputs& b) {
    EXPECT_TRUE(lighting_test::same_bits(a.diffuse, b.diffuse)) << "diffuse";
    EXPECT_TRUE(lighting_test::same_bits(a.shadow, b.shadow)) << "shadow";
    EXPECT_TRUE(lighting_test::same_bits(a.occlusion, b.occlusion)) << "occlusion";
    EXPECT_TRUE(lighting_test::same_bits(a.r, b.r)) << "r";
    EXPECT_TRUE(lighting_test::same_bits(a.g, b.g)) << "g";
    EXPECT_TRUE(lighting_test::same_bits(a.b, b.b)) << "b";
    EXPECT_TRUE(lighting_test::same_bits(a.integral, b.integral)) << "integral";
}

// One run on a single host thread is the reference. Eight threads twice and the simulated GPU must
// each repeat it bit for bit, in both hybrid and full-resolution mode.
TEST_F(ShadeExport, OutputsAreTheSameRunToRunOnAnyThreadCountAndDevice) {
    const auto heights = test_grids::waves(40, 6, 2.0f, 1.0f, 2.0f);
    for (int hybrid : {0, 1}) {
        SCOPED_TRACE(hybrid ? "hybrid" : "full resolution");
        LightingParameters p = full_record(40);
        p.hybrid = hybrid;
        p.hybrid_level = 3;
        p.pyramid_levels = 3;
        hst::set_thread_count(1);
        auto host = gpu_test::open_queue(device_case::host_cpu);
        const Outputs one = run_all(host.get(), p, heights);
        hst::set_thread_count(8);
        expect_same(run_all(host.get(), p, heights), one);
        expect_same(run_all(host.get(), p, heights), one);
        auto gpu = gpu_test::open_queue(device_case::discrete_gpu);
        expect_same(run_all(gpu.get(), p, heights), one);
        hst::set_thread_count(0);
        // The terrain shades: some cells in shadow, some fully lit.
        int shaded = 0, lit = 0;
        // Counts cells partly shadowed and cells fully lit.
        for (float s : one.shadow) {
            shaded += s < 1.0f ? 1 : 0;
            lit += s == 1.0f ? 1 : 0;
        }
        EXPECT_GT(shaded, 0);
        EXPECT_GT(lit, 0);
        // No day sum of sunlight is negative.
        for (float v : one.integral) ASSERT_GE(v, 0.0f);
    }
}

// Negative sun modes other than -8 and -4 are the centre ray; levels below 0 are level 0.
TEST_F(ShadeExport, OutOfRangeModesAndLevelsThatAreAccepted) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    const auto heights = test_grids::waves(24, 3, 1.0f, 1.0f, 2.0f);
    LightingParameters p = full_record(24);
    // Mode 0 and level 0 give the baseline.
    p.sun_ray_mode = 0;
    p.icosphere_level = 0;
    const Outputs base = run_all(q.get(), p, heights);
    // Mode −3 and level −2 must reproduce the baseline exactly.
    p.sun_ray_mode = -3;
    p.icosphere_level = -2;
    expect_same(run_all(q.get(), p, heights), base);
}

// A rectangle runs when no sweep does.
TEST_F(ShadeExport, RectanglesRunWithoutSweeps) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    // A 9 × 4 record with shadows off, since a rectangle with shadows is refused in the bad-input
    // test below.
    LightingParameters p = lighting_test::shade_record(9, 4);
    p.direct = 1;
    p.sky = 1;
    p.ao = 1;
    // keep_ao takes the occlusion grid as given, preset to 0.5; the expected red of 0.8 + 0.5
    // shows the kept value reaching the output.
    p.keep_ao = 1;
    lighting_test::ShadeGrids grids(std::vector<float>(36, 0.0f));
    grids.occlusion.assign(36, 0.5f);
    ASSERT_EQ(lighting_test::shade(q.get(), grids, p), 0);
    for (float r : grids.r) EXPECT_FLOAT_EQ(r, 0.8f + 0.5f);
}

// Records and grids Shade cannot run on: 3 with one "Error: " text, memory reported and
// released, and every host grid untouched.
TEST_F(ShadeExport, BadInputIsRefusedWithATextAndNothingWritten) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        LightingParameters p;
        int missing;  // 0 none, 1 heights, 2 diffuse, 3 shadow, 4 occlusion, 5 out_g
    };
    const LightingParameters ok = full_record(16);
    // Copies the valid record and applies one change, so each case differs from full_record(16) in
    // one way only.
    auto with = [&](auto change) {
        LightingParameters p = ok;
        change(p);
        return p;
    };
    const std::vector<Case> cases = {
        {"NullHeights", ok, 1},
        {"NullOutput", ok, 5},
        {"DirectWithoutDiffuse", ok, 2},
        {"ShadowsWithoutShadow", ok, 3},
        {"AmbientWithoutOcclusion", ok, 4},
        {"KeptAmbientWithoutOcclusion", with([](auto& p) { p.keep_ao = 1; }), 4},
        {"NaNLight", with([&](auto& p) { p.light_direction[1] = nan; }), 0},
        {"InfiniteLight", with([](auto& p) { p.light_direction[2] = std::numeric_limits<float>::infinity(); }), 0},
        {"RectangleWithShadows", with([](auto& p) { p.height = 8; p.ao = 0; }), 0},
        {"RectangleWithAmbient", with([](auto& p) { p.height = 8; p.shadows = 0; }), 0},
        {"TooWideForFixedPoint", with([](auto& p) { p.width = p.height = 32768; p.ao = 0; }), 0},
        {"SunModeAbove17", with([](auto& p) { p.sun_ray_mode = 18; }), 0},
        {"AmbientLevelAbove5", with([](auto& p) { p.icosphere_level = 6; }), 0},
        {"HybridLevelAbove5", with([](auto& p) { p.hybrid = 1; p.hybrid_level = 6; p.icosphere_level = 1; }), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tb::reset();
        auto q = gpu_test::open_queue(device_case::host_cpu);
        lighting_test::ShadeGrids grids(std::vector<float>(16 * 16, 1.0f));
        // Codes 2 to 4 withhold one grid through these flags; codes 1 and 5 empty the heights or
        // the green output below.
        grids.give_diffuse = c.missing != 2;
        grids.give_shadow = c.missing != 3;
        grids.give_occlusion = c.missing != 4;
        if (c.missing == 1) grids.heights.clear();
        if (c.missing == 5) grids.g.clear();
        EXPECT_EQ(lighting_test::shade(q.get(), grids, c.p), 3);
        const auto errors = tb::recorder().of("error");
        ASSERT_EQ(errors.size(), 1u);
        // The single error text must begin with "Error: ".
        EXPECT_EQ(errors[0].text.rfind("Error: ", 0), 0u) << errors[0].text;
        // Memory is reported and released once even when the input is refused.
        EXPECT_EQ(tb::recorder().of("released").size(), 1u);
        // Each listed output keeps its marker, so a refused run writes nothing into them.
        for (const auto* g : {&grids.diffuse, &grids.shadow, &grids.occlusion, &grids.r, &grids.b})
            for (float v : *g) ASSERT_EQ(v, lighting_test::unwritten);
    }
}

// The integral stores no bridge: its texts reach the bridge of the latest Shade call.
TEST_F(ShadeExport, IntegralBadInputIsRefusedThroughTheShadeBridge) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    lighting_test::ShadeGrids grids(std::vector<float>(16, 0.0f));
    // This Shade call uses bridge 1, which is where the integral's texts must arrive.
    ASSERT_EQ(lighting_test::shade(q.get(), grids, lighting_test::shade_record(4, 4), 1), 0);
    tb::reset();
    struct Case {
        std::string name;
        int W, H, first, last;
        bool null_heights, null_output;
    };
    // One column, one row, a 4 × 8 grid, and a first day after the last day.
    for (const Case& c : {Case{"NullHeights", 4, 4, 1, 1, true, false}, Case{"NullOutput", 4, 4, 1, 1, false, true},
                          Case{"OneColumn", 1, 4, 1, 1, false, false}, Case{"OneRow", 4, 1, 1, 1, false, false},
                          Case{"HalfNotSquare", 4, 8, 1, 1, false, false},
                          Case{"NoDays", 4, 4, 10, -400, false, false}}) {
        SCOPED_TRACE(c.name);
        LightingParameters p = lighting_test::shade_record(c.W, c.H);
        p.first_day = c.first;
        p.last_day = c.last;
        std::vector<float> h(size_t(c.W) * c.H, 1.0f), out(h.size(), lighting_test::unwritten);
        const InteropBridge bridge = tb::make_bridge<0>();
        EXPECT_EQ(SunLightIntegral(q.get(), c.null_heights ? nullptr : h.data(), c.null_output ? nullptr : out.data(),
                                   &p, &bridge),
                  3);
        for (float v : out) ASSERT_EQ(v, lighting_test::unwritten);
        // Bridge 0, the one passed to the integral, records no call at all.
        EXPECT_TRUE(tb::recorder(0).calls.empty()) << "the integral's own bridge is never called";
        const auto errors = tb::recorder(1).of("error");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().text.rfind("Error: ", 0), 0u) << errors.back().text;
        // Cleared per case, so errors.back() belongs to the current case.
        tb::reset();
    }
}

}  // namespace
