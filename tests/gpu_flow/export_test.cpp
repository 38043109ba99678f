// FlowSimulation driven the way a host drives it: against the twin of the whole run, its
// memory figures, result codes, texts and determinism.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <velun/velun_gpu.h>

#include "gpu_flow/flow_grids.h"
#include "support/gpu_build.h"

namespace hst = hostsycl::testing;

namespace {

using flow_test::Field;
using flow_test::record;
using flow_test::same_bits;
using gpu_test::default_model_queue;
using gpu_test::device_case;

// Holds the code FlowSimulation returned, still -1 if it never ran, and the host flow map as the
// call left it.
struct Outcome {
    int result = -1;
    Field map;
};

// Runs the export on copies; the heights and mask must come back as they were.
Outcome run_export(sycl::queue* queue, const FlowParameters& p, const Field& heights, const Field* mask = nullptr,
                   float map_fill = -3.0f) {
    // A fresh bridge for each call, so the reports recorded belong to this run alone.
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    // The map starts filled with map_fill, -3 by default. That value is outside the 0 to 1 range
    // the export writes, so any cell the run skipped stays visible.
    Outcome o{-1, Field(p.width, p.height, map_fill)};
    // The run works on copies of the heights and mask. Comparing them afterwards with the
    // originals proves the export only reads its inputs.
    std::vector<float> h = heights.v;
    std::vector<float> m = mask ? mask->v : std::vector<float>();
    // Without a mask the export gets nullptr, not the data pointer of the empty copy.
    o.result = FlowSimulation(queue, h.data(), o.map.v.data(), mask ? m.data() : nullptr, &p, &bridge);
    EXPECT_TRUE(same_bits(h, heights.v)) << "the heights are only read";
    if (mask) {
        EXPECT_TRUE(same_bits(m, mask->v)) << "the mask is only read";
    }
    return o;
}

// Same as above on the host CPU model queue. The queue is owned here and lives until the run and
// its checks are done.
Outcome run_export(const FlowParameters& p, const Field& heights, const Field* mask = nullptr) {
    auto queue = default_model_queue(device_case::host_cpu);
    return run_export(queue.get(), p, heights, mask);
}

// A valley along the middle row with noise, falling toward column 0.
Field valley(int n) {
    // Noise between 0 and 0.5 with seed 21. Then a V across the rows and a rise towards +x are
    // added. For n = 64, cell (32, 0) gains nothing and cell (0, 63) gains 0.05 * 32 + 0.02 * 63 =
    // 2.86.
    Field f = naive_ct::random_field(n, n, 21u, 0.0f, 0.5f);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) f.at(y, x) += 0.05f * std::fabs(float(y - n / 2)) + 0.02f * float(x);
    return f;
}

class FlowExport : public gpu_test::DeviceTest {};

TEST_F(FlowExport, MatchesTheTwinOfTheWholeRun) {
    // Runs the same terrain once without a mask and once with one. The recorder is reset each time
    // so the report counts below are per run.
    for (bool with_mask : {false, true}) {
        SCOPED_TRACE(with_mask ? "mask" : "no mask");
        testing_bridge::reset();
        FlowParameters p = record(60, 44);
        p.height_change = -2.0f;
        const Field h = naive_ct::terrain(60, 44, 8u, 5.0f);
        const Field mask = naive_ct::random_field(60, 44, 9u, -0.5f, 1.5f);
        // The mask values lie between -0.5 and 1.5, so they cover both negative values and values
        // above 1.
        const Outcome o = run_export(p, h, with_mask ? &mask : nullptr);
        ASSERT_EQ(o.result, 0);
        // Filled with the same -3 the export's map starts with, so cells that neither run writes
        // still compare equal.
        Field twin(60, 44, -3.0f);
        naive_flow::run(h, twin, with_mask ? &mask : nullptr, p);
        EXPECT_TRUE(same_bits(o.map.v, twin.v));
        // Every cell must lie in [0, 1]. At least one cell must exceed 0.1, so the byte comparison
        // is not between two nearly empty maps.
        float highest = 0.0f;
        for (float v : o.map.v) {
            ASSERT_GE(v, 0.0f);
            ASSERT_LE(v, 1.0f);
            highest = std::max(highest, v);
        }
        EXPECT_GT(highest, 0.1f);
        auto& r = testing_bridge::recorder();
        // A whole run reports its memory once when it allocates and once when it releases. Its
        // first progress report is 0, and it sends no error text.
        EXPECT_EQ(r.of("allocated").size(), 1u);
        EXPECT_EQ(r.of("released").size(), 1u);
        EXPECT_EQ(r.of("progress")[0].value, 0.0);
        EXPECT_TRUE(r.of("error").empty());
    }
}

// The figure is decided before the run: a null flow map stops it right after the report.
TEST_F(FlowExport, MemoryFigures) {
    struct Row {
        const char* name;
        // kind, unified and device_name shape the simulated device; size is the record's width and
        // height.
        hst::device_kind kind;
        bool unified;
        const char* device_name;
        int size;
        // The figure expected in both the allocation and the release report.
        double figure;
    };
    for (const Row& r : {Row{"discrete 2048", hst::device_kind::discrete_gpu, false, "Simulated GPU", 2048, 67108864.0},
                         Row{"integrated 2048", hst::device_kind::integrated_gpu, true, "Simulated GPU", 2048, 117440512.0},
                         Row{"named Graphics 2048", hst::device_kind::discrete_gpu, false, "Iris Graphics", 2048,
                             gpu_build::current().graphics_never_discrete ? 117440512.0 : 67108864.0},
                         Row{"cpu 2048", hst::device_kind::cpu, false, "", 2048, 117440512.0},
                         Row{"discrete 100", hst::device_kind::discrete_gpu, false, "Simulated GPU", 100, 67108864.0},
                         Row{"cpu 100", hst::device_kind::cpu, false, "", 100, 67108864.0}}) {
        SCOPED_TRACE(r.name);
        testing_bridge::reset();
        std::unique_ptr<sycl::queue> queue;
        // The cpu rows use the host model queue. The others build a simulated device with the
        // row's kind, unified-memory flag and name.
        if (r.kind == hst::device_kind::cpu) {
            queue = default_model_queue(device_case::host_cpu);
        } else {
            hst::simulated_device model;
            model.kind = r.kind;
            model.host_unified_memory = r.unified ? 1 : 0;
            model.name = r.device_name;
            queue = gpu_test::simulated_gpu_queue(model);
        }
        // The figure follows the record's size. The four-cell heights buffer is never traced,
        // because the null flow map ends the call with 3 right after the memory report.
        const FlowParameters p = record(r.size, r.size);
        const InteropBridge bridge = testing_bridge::make_bridge<0>();
        std::vector<float> h(4, 1.0f);
        EXPECT_EQ(FlowSimulation(queue.get(), h.data(), nullptr, nullptr, &p, &bridge), 3);
        const auto allocated = testing_bridge::recorder().of("allocated");
        const auto released = testing_bridge::recorder().of("released");
        ASSERT_EQ(allocated.size(), 1u);
        ASSERT_EQ(released.size(), 1u);
        // Allocation and release must report the same figure.
        EXPECT_EQ(allocated[0].value, r.figure);
        EXPECT_EQ(released[0].value, r.figure);
    }
}

TEST_F(FlowExport, DeviceFailures) {
    const FlowParameters p = record(32, 32);
    const Field h = naive_ct::terrain(32, 32, 2u, 4.0f);
    {
        SCOPED_TRACE("failed test allocation");
        // A device with only 128 << 20 bytes of global memory. The export returns 2 before calling
        // the bridge at all and leaves the map at its -3 fill.
        hst::simulated_device small;
        small.global_mem_size = 128u << 20;
        auto queue = gpu_test::simulated_gpu_queue(small);
        const Outcome o = run_export(queue.get(), p, h);
        EXPECT_EQ(o.result, 2);
        EXPECT_TRUE(testing_bridge::recorder().calls.empty());
        EXPECT_TRUE(same_bits(o.map.v, Field(32, 32, -3.0f).v));
    }
    testing_bridge::reset();
    {
        SCOPED_TRACE("allocation failing during the run");
        auto queue = default_model_queue(device_case::discrete_gpu);
        // The third allocation fails partway through the run. The result is 2, with exactly one
        // memory_error text. rfind(prefix, 0) == 0 checks that the text starts with the prefix.
        hst::fail_nth_allocation(3);
        const Outcome o = run_export(queue.get(), p, h);
        EXPECT_EQ(o.result, 2);
        const auto texts = testing_bridge::recorder().of("memory_error");
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].text.rfind("Memory allocation error on device ", 0), 0u) << texts[0].text;
    }
    testing_bridge::reset();
    {
        SCOPED_TRACE("asynchronous error");
        // A kernel failure reported asynchronously ends the export with 3.
        auto queue = gpu_test::queue_failing_kernel(3);
        EXPECT_EQ(run_export(queue.get(), p, h).result, 3);
    }
}

// Cancel at the first report: 1, progress 0 then 6.25 (two batches of 32), no cell above 2/32.
TEST_F(FlowExport, CancelAtTheFirstReport) {
    // The recorder cancels once it has seen two progress reports, so the export stops after its
    // second report and returns 1.
    testing_bridge::recorder().cancel_after_progress = 2;
    const Field h = valley(64);
    const Outcome o = run_export(record(64, 64), h);
    EXPECT_EQ(o.result, 1);
    const auto progress = testing_bridge::recorder().of("progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].value, 0.0);
    // The second report is 6.25 percent, which is 2 / 32 of the work.
    EXPECT_EQ(progress[1].value, 6.25);
    float highest = 0.0f;
    for (float v : o.map.v) {
        ASSERT_GE(v, 0.0f);
        // After the batches finished before cancelling, no cell may exceed 2 / 32.
        ASSERT_LE(v, 2.0f / 32.0f);
        highest = std::max(highest, v);
    }
    EXPECT_GT(highest, 0.0f);
    Field twin(64, 64, -3.0f);
    // The twin's last argument limits it to 2 batches. The cancelled map must match that partial
    // twin exactly.
    naive_flow::run(h, twin, nullptr, record(64, 64), 2);
    EXPECT_TRUE(same_bits(o.map.v, twin.v));
    // Even a cancelled run releases its memory exactly once.
    EXPECT_EQ(testing_bridge::recorder().of("released").size(), 1u);
}

// An all-zero mask seeds nothing: 0, progress 0 only, the host's map as it was.
TEST_F(FlowExport, NoSeedPointLeavesTheMap) {
    // With an all-zero mask nothing is seeded. The run returns 0, reports progress 0 only, and
    // writes no cell.
    const Field zero(40, 30, 0.0f);
    const Outcome o = run_export(record(40, 30), naive_ct::terrain(40, 30, 3u, 4.0f), &zero);
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(same_bits(o.map.v, Field(40, 30, -3.0f).v));
    const auto progress = testing_bridge::recorder().of("progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].value, 0.0);
}

// A 512 x 512 valley (pit filling included): the same bytes run to run, with 1 and 8 threads,
// and on the host device and a simulated discrete GPU.
TEST_F(FlowExport, SameBytesEverywhere) {
    const Field h = valley(512);
    FlowParameters p = record(512, 512);
    // A shorter path than the record's 0.5, which keeps the 512 x 512 runs quick.
    p.path_length = 0.1f;
    std::vector<Field> maps;
    // Two identical 8-thread host runs check repeatability. A 1-thread run checks that the thread
    // count does not matter. The 4-thread discrete GPU run checks the device type. Every map is
    // compared with the first.
    for (auto [threads, device] : {std::pair{size_t(8), device_case::host_cpu}, {size_t(8), device_case::host_cpu},
                                   {size_t(1), device_case::host_cpu}, {size_t(4), device_case::discrete_gpu}}) {
        hst::set_thread_count(threads);
        auto queue = default_model_queue(device);
        const Outcome o = run_export(queue.get(), p, h);
        ASSERT_EQ(o.result, 0);
        maps.push_back(o.map);
    }
    for (size_t i = 1; i < maps.size(); ++i) EXPECT_TRUE(same_bits(maps[i].v, maps[0].v)) << i;
}

// Bad records and grids: 3; texts for null grids and oversized grids, none without a record
// or with a width or height below 1; nothing written.
TEST_F(FlowExport, BadInput) {
    // texts is the number of error texts expected. When it is 0, the bridge must not be called at
    // all.
    struct Case {
        std::string name;
        bool null_record;
        FlowParameters p;
        bool null_heights, null_map;
        size_t texts;
    };
    // A full trace of more than 131072 steps would make one batch a launch of hours.
    auto with_path = [](float path_length) {
        FlowParameters p = record(8, 8);
        p.path_length = path_length;
        return p;
    };
    // A null record, zero width and negative height are rejected silently. Null grids, the
    // overlong trace and the 2^31-cell grid each give one text starting "Error: ".
    const std::vector<Case> cases = {
        {"null record", true, record(8, 8), false, false, 0},
        {"trace of 131074 steps", false, with_path(16384.0f), false, false, 1},
        {"path length 1e30", false, with_path(1e30f), false, false, 1},
        {"zero width", false, record(0, 8), false, false, 0},
        {"negative height", false, record(8, -4), false, false, 0},
        {"null heights", false, record(8, 8), true, false, 1},
        {"null flow map", false, record(8, 8), false, true, 1},
        {"2^31 cells", false, record(65536, 32768), false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_bridge::reset();
        const InteropBridge bridge = testing_bridge::make_bridge<0>();
        auto queue = default_model_queue(device_case::host_cpu);
        // The 64-cell buffers are filled with 1.5 and 2.5, so any write would show. The 2^31-cell
        // record must be refused before either buffer is touched.
        std::vector<float> h(64, 1.5f), map(64, 2.5f);
        const int result = FlowSimulation(queue.get(), c.null_heights ? nullptr : h.data(),
                                          c.null_map ? nullptr : map.data(), nullptr, c.null_record ? nullptr : &c.p,
                                          &bridge);
        EXPECT_EQ(result, 3);
        const auto errors = testing_bridge::recorder().of("error");
        ASSERT_EQ(errors.size(), c.texts);
        if (c.texts) {
            EXPECT_EQ(errors[0].text.rfind("Error: ", 0), 0u) << errors[0].text;
        } else {
            EXPECT_TRUE(testing_bridge::recorder().calls.empty());
        }
        EXPECT_TRUE(same_bits(h, std::vector<float>(64, 1.5f)));
        EXPECT_TRUE(same_bits(map, std::vector<float>(64, 2.5f)));
    }
    // A NaN or negative path length traces each particle for one visit.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), -5.0f}) {
        FlowParameters p = record(30, 20);
        p.path_length = bad;
        const Field h = naive_ct::terrain(30, 20, 4u, 3.0f);
        const Outcome o = run_export(p, h);
        EXPECT_EQ(o.result, 0);
        Field twin(30, 20, -3.0f);
        naive_flow::run(h, twin, nullptr, p);
        EXPECT_TRUE(same_bits(o.map.v, twin.v));
    }
}

}  // namespace
