// DebrisSimulation driven the way a host drives it: against the sequential twin, across thread
// counts and devices, and its result codes and texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include <velun/velun_gpu.h>

#include "device/queues.h"
#include "gpu_debris/naive_debris.h"
#include "support/gpu_devices.h"
#include "support/recording_bridge.h"
#include "support/same_bits.h"

namespace {

namespace hst = hostsycl::testing;
using gpu_test::device_case;

// Holds the result code of one DebrisSimulation call and the four grids it left with the guards
// stripped; the result stays -1 if it is never set.
struct Outcome {
    int result = -1;
    naive_debris::Grids grids;
};

constexpr size_t guard = 64;      // cells either side of each grid that nothing may touch
constexpr float guard_value = -123.0f;

// Runs the export with canary cells around every grid; trail starts at 5 so untouched cells show.
Outcome run_export(sycl::queue* queue, const debris::Parameters& p, const std::vector<float>& heights) {
    // The bridge's callbacks are collected by testing_bridge::recorder(); tests that inspect the
    // calls reset the recorder first.
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    const size_t cells = size_t(p.resolution) * p.resolution;
    // Each grid is its cells plus a guard band at both ends, and every slot starts at guard_value
    // before the interior is filled.
    std::vector<float> h(cells + 2 * guard, guard_value), pc = h, m = h, t = h;
    std::copy(heights.begin(), heights.end(), h.begin() + guard);
    // Pieces and mask start at 9, so any cell the run fails to rewrite stands out from the 0 or 1
    // the mask can take.
    std::fill(pc.begin() + guard, pc.end() - guard, 9.0f);
    std::fill(m.begin() + guard, m.end() - guard, 9.0f);
    std::fill(t.begin() + guard, t.end() - guard, 5.0f);
    Outcome o;
    // The pointers point past the leading guard, so a write before cell 0 or after the last cell
    // lands in a guard.
    o.result = DebrisSimulation(queue, h.data() + guard, pc.data() + guard, m.data() + guard, t.data() + guard, &p,
                                &bridge);
    // Every guard cell on both sides of all four grids must still hold guard_value after the run.
    for (const auto* g : {&h, &pc, &m, &t})
        for (size_t i = 0; i < guard; ++i) {
            EXPECT_EQ((*g)[i], guard_value);
            EXPECT_EQ((*g)[g->size() - 1 - i], guard_value);
        }
    o.grids.n = p.resolution;
    o.grids.heights.assign(h.begin() + guard, h.end() - guard);
    o.grids.pieces.assign(pc.begin() + guard, pc.end() - guard);
    o.grids.mask.assign(m.begin() + guard, m.end() - guard);
    o.grids.trail.assign(t.begin() + guard, t.end() - guard);
    return o;
}

// Gives the twin the same starting pieces, mask and trail as run_export; naive_debris::run updates
// g in place.
naive_debris::Grids twin_run(const debris::Parameters& p, const std::vector<float>& heights) {
    const size_t cells = size_t(p.resolution) * p.resolution;
    naive_debris::Grids g{p.resolution, heights, std::vector<float>(cells, 9.0f), std::vector<float>(cells, 9.0f),
                          std::vector<float>(cells, 5.0f)};
    naive_debris::run(g, p);
    return g;
}

using test_grids::same_bits;

class DebrisExport : public gpu_test::DeviceTest {};

// Heights and mask equal the twin's bit for bit (a maximum does not depend on order); pieces
// too where no two candidates tie. The heights only grow and the mask follows the pieces.
TEST_F(DebrisExport, MatchesTheTwinAcrossBatches) {
    // The counts are exactly 1024, one past it and well past it. Each count gets a reset recorder
    // and a fresh CPU queue.
    for (uint32_t count : {1024u, 1025u, 1500u}) {
        SCOPED_TRACE(count);
        testing_bridge::reset();
        const debris::Parameters p = naive_debris::parameters(48, count);
        const std::vector<float> ground = naive_debris::hilly(48, 4.0f);
        auto queue = velun::make_cpu_queue();
        const Outcome o = run_export(queue.get(), p, ground);
        ASSERT_EQ(o.result, 0);
        const naive_debris::Grids twin = twin_run(p, ground);
        EXPECT_TRUE(same_bits(o.grids.heights, twin.heights));
        EXPECT_TRUE(same_bits(o.grids.mask, twin.mask));
        size_t covered = 0, trail_marks = 0;
        for (size_t i = 0; i < ground.size(); ++i) {
            // Per cell, the heights never fall below the ground, and the mask is exactly 1 where
            // pieces is positive and 0 elsewhere.
            ASSERT_GE(o.grids.heights[i], ground[i]);
            ASSERT_EQ(o.grids.mask[i], o.grids.pieces[i] > 0.0f ? 1.0f : 0.0f);
            covered += o.grids.mask[i] == 1.0f;
            trail_marks += o.grids.trail[i] != 5.0f;
        }
        // More than a tenth of the 2304 cells must be covered, and at least one trail cell must
        // differ from its starting 5.
        EXPECT_GT(covered, ground.size() / 10);
        EXPECT_GT(trail_marks, 0u);
        auto& r = testing_bridge::recorder();
        // A successful run makes exactly one bridge call, progress with value 0.
        ASSERT_EQ(r.calls.size(), 1u) << "only progress(0)";
        EXPECT_EQ(r.calls[0].slot, "progress");
        EXPECT_EQ(r.calls[0].value, 0.0);
    }
}

// No particles: heights and trail as they were, pieces and mask cleared.
TEST_F(DebrisExport, NoParticles) {
    const std::vector<float> ground = naive_debris::hilly(32, 4.0f);
    auto queue = velun::make_cpu_queue();
    const Outcome o = run_export(queue.get(), naive_debris::parameters(32, 0), ground);
    ASSERT_EQ(o.result, 0);
    EXPECT_TRUE(same_bits(o.grids.heights, ground));
    EXPECT_TRUE(same_bits(o.grids.trail, std::vector<float>(ground.size(), 5.0f)));
    // Pieces start at 9 in run_export, so these zeros show that the run clears pieces even without
    // particles.
    EXPECT_TRUE(same_bits(o.grids.pieces, std::vector<float>(ground.size(), 0.0f)));
    EXPECT_TRUE(same_bits(o.grids.mask, std::vector<float>(ground.size(), 0.0f)));
}

// Same input, same heights and mask: run again, with 1 and 8 threads, on a simulated GPU.
TEST_F(DebrisExport, DeterministicAcrossThreadsAndDevices) {
    debris::Parameters p = naive_debris::parameters(48, 1100);
    p.size_distribution = 1;
    p.max_size = 6.0f;
    const std::vector<float> ground = naive_debris::hilly(48, 6.0f);
    std::vector<Outcome> runs;
    // The thread count is set before each queue is opened. There are four runs: one thread, eight
    // threads twice, then eight threads on the simulated GPU. Run 0 is the one the others must
    // match.
    for (auto [threads, device] : {std::pair{size_t(1), device_case::host_cpu}, {size_t(8), device_case::host_cpu},
                                   {size_t(8), device_case::host_cpu}, {size_t(8), device_case::discrete_gpu}}) {
        hst::set_thread_count(threads);
        auto queue = gpu_test::open_queue(device);
        runs.push_back(run_export(queue.get(), p, ground));
        ASSERT_EQ(runs.back().result, 0);
    }
    // Pieces are not compared here; only heights and mask must agree between runs.
    for (size_t i = 1; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(same_bits(runs[i].grids.heights, runs[0].grids.heights));
        EXPECT_TRUE(same_bits(runs[i].grids.mask, runs[0].grids.mask));
    }
}

// Heights far beyond any terrain and sizes far beyond the grid still finish, inside the grids.
TEST_F(DebrisExport, ExtremeHeightsAndHugeSizesFinish) {
    std::vector<float> ground = naive_debris::hilly(24, 1.0f);
    // Two cells in every five are at +3e38 and the rest at -3e38, so the sums of heights taken for
    // gradients can overflow to infinity.
    for (size_t i = 0; i < ground.size(); ++i) ground[i] = (i % 5 < 2) ? 3e38f : -3e38f;
    debris::Parameters p = naive_debris::parameters(24, 40);
    p.max_size = 1e30f;
    p.min_size = 1e29f;
    // Without this flag, a particle that ends where it started gets no footprint; with it, every
    // particle is stamped.
    p.render_unmoved = 1;
    auto queue = velun::make_cpu_queue();
    const Outcome o = run_export(queue.get(), p, ground);
    EXPECT_EQ(o.result, 0);
    // The comparison is written as a plain >= so that a NaN height also fails.
    for (size_t i = 0; i < ground.size(); ++i) ASSERT_TRUE(o.grids.heights[i] >= ground[i]) << i;
}

// An asynchronous device error: 3, delivered after the final wait.
TEST_F(DebrisExport, AsynchronousKernelErrorGivesThree) {
    auto queue = gpu_test::queue_failing_kernel(4);
    const Outcome o = run_export(queue.get(), naive_debris::parameters(32, 100), naive_debris::hilly(32, 4.0f));
    EXPECT_EQ(o.result, 3);
}

// A device allocation that fails in the run: 2 and the memory text.
TEST_F(DebrisExport, FailedDeviceAllocationGivesTwo) {
    auto queue = gpu_test::open_queue(device_case::discrete_gpu);
    // The failure is armed after the queue is open, so it hits the first allocation made after
    // that point; no "allocated" text may follow the memory error.
    hst::fail_nth_allocation(1);
    const Outcome o = run_export(queue.get(), naive_debris::parameters(32, 100), naive_debris::hilly(32, 4.0f));
    EXPECT_EQ(o.result, 2);
    const auto texts = testing_bridge::recorder().of("memory_error");
    ASSERT_EQ(texts.size(), 1u);
    // rfind(prefix, 0) == 0 checks that the text begins with the prefix.
    EXPECT_EQ(texts[0].text.rfind("Memory allocation error on device Test GPU (", 0), 0u) << texts[0].text;
    EXPECT_TRUE(testing_bridge::recorder().of("allocated").empty());
}

// Records and grids the run cannot use: 3 with one "Error: " text, nothing else, grids untouched.
TEST_F(DebrisExport, BadInputIsRejectedWithATextAndUntouchedGrids) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        debris::Parameters p;
        // A value from 1 to 4 passes heights, pieces, mask or trail as null, and 0 passes all
        // four.
        int null_grid = 0;
    };
    // Copies the 16-cell, 10-particle parameters with one float field replaced through a pointer
    // to member.
    auto with = [](float debris::Parameters::*field, float v) {
        debris::Parameters p = naive_debris::parameters(16, 10);
        p.*field = v;
        return p;
    };
    std::vector<Case> cases;
    debris::Parameters zero = naive_debris::parameters(16, 10);
    zero.resolution = 0;
    cases.push_back({"resolution 0", zero});
    // Zero, negative, NaN and infinite values are each tried for the world size, the height scale
    // and the maximum size.
    for (auto field : {&debris::Parameters::world_size, &debris::Parameters::height_scale, &debris::Parameters::max_size})
        for (float v : {0.0f, -1.0f, nan, inf}) cases.push_back({"value " + std::to_string(v), with(field, v)});
    // The min_size cases are a negative, a NaN, an infinity, and 3.5, which is above the default
    // max_size of 3.
    for (float v : {-0.5f, nan, inf, 3.5f}) cases.push_back({"min_size " + std::to_string(v), with(&debris::Parameters::min_size, v)});
    for (int g = 1; g <= 4; ++g) cases.push_back({"null grid " + std::to_string(g), naive_debris::parameters(16, 10), g});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing_bridge::reset();
        const InteropBridge bridge = testing_bridge::make_bridge<0>();
        auto queue = velun::make_cpu_queue();
        // The grids hold 256 = 16 x 16 cells, each filled with its own value, so a write to any of
        // them shows.
        std::vector<float> h(256, 1.5f), pc(256, 2.5f), m(256, 3.5f), t(256, 4.5f);
        const int result = DebrisSimulation(queue.get(), k.null_grid == 1 ? nullptr : h.data(),
                                            k.null_grid == 2 ? nullptr : pc.data(), k.null_grid == 3 ? nullptr : m.data(),
                                            k.null_grid == 4 ? nullptr : t.data(), &k.p, &bridge);
        EXPECT_EQ(result, 3);
        const auto& calls = testing_bridge::recorder().calls;
        // Exactly one bridge call is expected: an error whose text starts with "Error: ".
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].slot, "error");
        EXPECT_EQ(calls[0].text.rfind("Error: ", 0), 0u) << calls[0].text;
        EXPECT_TRUE(same_bits(h, std::vector<float>(256, 1.5f)));
        EXPECT_TRUE(same_bits(pc, std::vector<float>(256, 2.5f)));
        EXPECT_TRUE(same_bits(m, std::vector<float>(256, 3.5f)));
        EXPECT_TRUE(same_bits(t, std::vector<float>(256, 4.5f)));
    }
    // A null queue, null parameters or a null bridge must also give 3. The recorder must stay
    // empty for all three calls, so none of them produces an error text.
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    testing_bridge::reset();
    auto queue = velun::make_cpu_queue();
    const debris::Parameters p = naive_debris::parameters(16, 10);
    std::vector<float> g(256, 1.0f);
    EXPECT_EQ(DebrisSimulation(nullptr, g.data(), g.data(), g.data(), g.data(), &p, &bridge), 3);
    EXPECT_EQ(DebrisSimulation(queue.get(), g.data(), g.data(), g.data(), g.data(), nullptr, &bridge), 3);
    EXPECT_EQ(DebrisSimulation(queue.get(), g.data(), g.data(), g.data(), g.data(), &p, nullptr), 3);
    EXPECT_TRUE(testing_bridge::recorder().calls.empty());
}

}  // namespace
