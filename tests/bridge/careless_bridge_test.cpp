// Every export that takes a bridge, called through the built libraries the way a host calls
// them, with a bridge that leaves slots null or whose memory_allocated throws.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <velun/color_transport.h>
#include <velun/debris.h>
#include <velun/devices.h>
#include <velun/dunes.h>
#include <velun/erosion.h>
#include <velun/flow.h>
#include <velun/hydrology.h>
#include <velun/lighting_gpu.h>
#include <velun/mesh.h>
#include <velun/mesh_rasterizer.h>
#include <velun/native_lighting.h>
#include <velun/thermal.h>

#include "bridge/built_libraries.h"
#include "support/erosion_parameters.h"
#include "support/grids.h"
#include "support/loaded_library.h"
#include "support/recording_bridge.h"

namespace {

namespace tb = testing_bridge;

using testing_library::Library;

using built_libraries::gpu_library;
using built_libraries::native_library;

// Every case below runs on a 32 x 32 grid, so grid_cells is 1024 and each output vector is sized
// to match.
constexpr int grid_side = 32;
constexpr size_t grid_cells = size_t(grid_side) * grid_side;

// Returns a fresh height grid for each call: a plane rising 0.3 a column and 0.2 a row (15.5 at
// cell 31,31 before the noise), passed through with_noise. Several exports write heights in place,
// so no call may share another's copy.
std::vector<float> terrain() {
    return test_grids::with_noise(grid_side, grid_side, 5u, 0.5f,
                                  [](int x, int y) { return 0.3f * float(x) + 0.2f * float(y); });
}

// One export call on a small terrain; the GPU ones open their own queue with the same bridge,
// so the device layer stores it too.
struct ExportCase {
    // Also the suffix of the parameterised test names, so it must stay unique and fit a test name.
    const char* name;
    // Set when the call needs the GPU library; such cases are skipped in builds without one.
    bool gpu;
    // Set when the export is expected to send exactly one memory_allocated and one memory_released
    // with the same figure; the tests below count on exactly one of each.
    bool reports_memory;
    int done;     // the result of a finished run
    int failure;  // the result when the run fails
    // Takes the bridge by reference; each call builds its own record and grids, so cases can run
    // in any order.
    std::function<int(const InteropBridge&)> call;
};

// The CPU erosion takes the bridge by value, not by pointer like the other exports, and returns
// true or false, which the table reads as done 1 and failure 0.
int native_erosion(const InteropBridge& bridge) {
    const ParallelErosionParameters p = erosion_parameters::filled(
        grid_side, grid_side, float(grid_side), 4.0f, 2.0f, 7, erosion_parameters::moderate);
    // The second grid argument is passed as null; g3 to g6 are zero-filled outputs of the run.
    std::vector<float> heights = terrain(), g3(grid_cells), g4(grid_cells), g5(grid_cells), g6(grid_cells);
    return EXPORT(native_library(), ParallelErosion_Erode)(&p, heights.data(), nullptr, g3.data(), g4.data(),
                                                            g5.data(), g6.data(), bridge);
}

// Only the listed fields are set; the value-initialised record leaves the others at zero.
int rivers(const InteropBridge& bridge) {
    HydrologyRiversParameters p{};
    p.size = grid_side;
    p.height = grid_side;
    p.seed = 3;
    p.meander = 0.2f;
    p.depth = 0.2f;
    p.source_count = 5;
    p.river_density = 0.5f;
    p.variation = 0.3f;
    std::vector<float> heights = terrain();
    std::vector<std::vector<float>> out(6, std::vector<float>(grid_cells));
    // Rivers also takes the bridge by value; its six output grids are all given.
    return EXPORT(native_library(), Rivers)(&p, heights.data(), nullptr, out[0].data(), out[1].data(),
                                            out[2].data(), out[3].data(), out[4].data(), out[5].data(), bridge);
}

// The positional record is read as size 32, then 0, then a breach profile of 0.5 (the field
// record_refusal_test.cpp varies). Its row does not report memory.
int correction(const InteropBridge& bridge) {
    const HydrologyCorrectionParameters p{grid_side, 0, 0.5f};
    std::vector<float> heights = terrain();
    return EXPORT(native_library(), HydrologicalCorrection)(&p, heights.data(), bridge);
}

// Runs `call` on a queue of the host device opened with `bridge`; -1 when no queue opens.
int on_queue(const InteropBridge& bridge, const std::function<int(VelunSyclQueue*)>& call) {
    // Dereferences without a check: callers reach this only after library_of has confirmed that a
    // GPU library is built and loaded.
    const Library& gpu = *gpu_library();
    // The queue is opened with the case's own bridge, so callbacks the device layer sends go to
    // the same recorder as the export's.
    VelunSyclQueue* queue = EXPORT(gpu, CreateSyclQueue)("cpu", &bridge);
    // -1 matches no expected result, so a queue that fails to open fails the test instead of
    // passing it.
    if (queue == nullptr) return -1;
    const int result = call(queue);
    // The queue is destroyed after the call returns and before the result is handed back, so every
    // case leaves no queue behind.
    EXPORT(gpu, DestroySyclQueue)(queue);
    return result;
}

int gpu_erosion(const InteropBridge& bridge) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        const ParallelErosionParameters p = erosion_parameters::filled(
            grid_side, grid_side, float(grid_side), 4.0f, 2.0f, 7, erosion_parameters::moderate);
        std::vector<float> heights = terrain(), g3(grid_cells), g4(grid_cells), g6(grid_cells);
        // Heights are passed twice: once as the grid and once as null in the second slot, and the
        // fifth grid is left null as well.
        return EXPORT(*gpu_library(), ParallelErosionSimulation)(queue, heights.data(), nullptr, g3.data(),
                                                                 g4.data(), nullptr, g6.data(), &p, &bridge);
    });
}

// With the header's rule of rounds proportional to 2560 * duration, 0.01 gives about 25.6 rounds a
// level, which keeps the run short. Extent 32 over width 32 at height_scale 1 gives a cell scale
// of 1 at the finest level; removal stays 0.
ThermalParameters thermal_record() {
    ThermalParameters p{};
    p.width = grid_side;
    p.height = grid_side;
    p.duration = 0.01f;
    p.weathering_rate = 5.0f;
    p.weathering_focus = 0.5f;
    p.talus_angle = 35.0f;
    p.feature_size = 4.0f;
    p.extent = float(grid_side);
    p.height_scale = 1.0f;
    return p;
}

int thermal(const InteropBridge& bridge, const ThermalParameters& p) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        std::vector<float> heights = terrain(), loose(grid_cells), weathering(grid_cells);
        // Both mask grids are null, so the record's mask flags, left at zero here, are not read.
        return EXPORT(*gpu_library(), ThermalSimulation)(queue, heights.data(), loose.data(), weathering.data(),
                                                         nullptr, nullptr, &p, &bridge);
    });
}

// The device scan and the device record report through the bridge of the last queue opened.
int device_layer(const InteropBridge& bridge) {
    return on_queue(bridge, [](VelunSyclQueue* queue) {
        const Library& gpu = *gpu_library();
        DeviceInfo* devices = nullptr;
        int32_t count = 0;
        // Fills a device array and its count through the two out-parameters; the array goes
        // straight back through FreeDevices.
        EXPORT(gpu, GetDevices)(&devices, &count);
        EXPORT(gpu, FreeDevices)(devices);
        DeviceInfo* info = EXPORT(gpu, GetDeviceInfo)(queue);
        EXPORT(gpu, FreeDeviceInfo)(info);
        // The case counts as done only if the scan found at least one device and the queue's
        // record came back. The row reports no memory, so the NullSlot test expects no memory
        // callbacks from it.
        return count > 0 && info != nullptr ? 0 : 3;
    });
}

// A mesh of the terrain, handed back through the same bridge.
int heightmap_mesh(const InteropBridge& bridge) {
    const std::vector<float> heights = terrain();
    const MeshPortParameters p{grid_side, grid_side, 32.0f, 4.0f, 1, 1, {0, 0, 0}};
    // The mesh is created and destroyed through the same bridge, so the one allocation and the one
    // release the tests count span both calls.
    InteropMesh* mesh = EXPORT(native_library(), MeshPort_HeightmapToMesh)(heights.data(), &p, &bridge);
    if (mesh == nullptr) return 3;
    EXPORT(native_library(), MeshPort_Destroy)(mesh, &bridge);
    return 0;
}

// Direct light and shadows are on; sky and ao stay 0, so per ShadeIspc's contract the ao grid is
// neither read nor written. The sun and sky colours stay zero.
LightingParameters lighting_record() {
    LightingParameters p{};
    p.width = p.height = grid_side;
    p.extent = float(grid_side);
    p.height_scale = 1.0f;
    p.light_direction[0] = 0.3f;
    p.light_direction[1] = 0.2f;
    p.light_direction[2] = 0.9f;
    p.intensity = p.sun_strength = p.sky_strength = p.tint = 1.0f;
    p.direct = p.shadows = 1;
    return p;
}

// Both paths use the same record and terrain; the three null tint grids make the run use the
// record's tint of 1.
int shade(const InteropBridge& bridge, bool gpu) {
    const LightingParameters p = lighting_record();
    std::vector<float> heights = terrain(), diffuse(grid_cells), shadow(grid_cells), ao(grid_cells), r(grid_cells),
                       g(grid_cells), b(grid_cells);
    if (!gpu)
        return EXPORT(native_library(), ShadeIspc)(&p, heights.data(), diffuse.data(), shadow.data(), ao.data(),
                                                   r.data(), g.data(), b.data(), nullptr, nullptr, nullptr, &bridge);
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        // Shade takes the record after the grids, where ShadeIspc takes it first, and it also
        // needs a queue.
        return EXPORT(*gpu_library(), Shade)(queue, heights.data(), diffuse.data(), shadow.data(), ao.data(), r.data(),
                                             g.data(), b.data(), nullptr, nullptr, nullptr, &p, &bridge);
    });
}

int render_mesh(const InteropBridge& bridge) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        // One triangle with corner heights 0, 1 and 0.5; the fourth member of each MeshVec3 is
        // left 0.
        MeshVec3 vertices[3] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 0.5f, 0}};
        MeshTriangle triangles[1] = {{{0, 2, 1}, 0}};
        const InteropMesh mesh{vertices, 3, 0, triangles, 1, 0, nullptr, -1, -1};
        MeshRasterizerParameters p{};
        p.width = p.height = grid_side;
        p.height_scale = p.scale = 1.0f;
        std::vector<float> heights = terrain();
        // The output grid is null; only the heights are written.
        return EXPORT(*gpu_library(), MeshRasterizer_RenderMesh)(queue, &mesh, heights.data(), nullptr, &p, &bridge);
    });
}

int flow(const InteropBridge& bridge) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        // Read by position as width, height, two floats and a seed of 7.
        const FlowParameters p{grid_side, grid_side, 0.5f, 1.0f, 7u};
        std::vector<float> heights = terrain(), map(grid_cells);
        return EXPORT(*gpu_library(), FlowSimulation)(queue, heights.data(), map.data(), nullptr, &p, &bridge);
    });
}

int color_transport(const InteropBridge& bridge) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        // The three colour channels start flat at 0.2, 0.5 and 0.8; the two mask arguments are
        // null.
        const ColorTransportParameters p{grid_side, grid_side, 0.5f, 1.0f, 0.5f, 1.0f, 0.5f, 0, {0, 0, 0}, 7u};
        std::vector<float> heights = terrain(), c1(grid_cells, 0.2f), c2(grid_cells, 0.5f), c3(grid_cells, 0.8f);
        return EXPORT(*gpu_library(), ColorTransportSimulation)(queue, heights.data(), c1.data(), c2.data(),
                                                                c3.data(), nullptr, nullptr, &p, &bridge);
    });
}

int dunes(const InteropBridge& bridge) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        // Read by position: width and height 32, then the remaining fields, with 32 as the extent
        // and 2 as a scale.
        const DuneParameters p{grid_side, grid_side, 0.001f, 0, 0, 33.0f, 0, float(grid_side), 2.0f};
        std::vector<float> heights = terrain(), sand(grid_cells, 0.1f), lines(grid_cells);
        return EXPORT(*gpu_library(), DuneSimulation)(queue, heights.data(), sand.data(), lines.data(), &p, &bridge);
    });
}

int debris(const InteropBridge& bridge) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        // Resolution 32 gives a 32 x 32 grid, the size of the four grids below.
        const DebrisParameters p{uint32_t(grid_side), float(grid_side), 1.0f, 64, 2.0f, 1.0f, 0.3f, 0.5f, 0, 0, {0, 0, 0},
                                 0, 5u};
        std::vector<float> heights = terrain(), pieces(grid_cells), mask(grid_cells), trail(grid_cells);
        return EXPORT(*gpu_library(), DebrisSimulation)(queue, heights.data(), pieces.data(), mask.data(),
                                                        trail.data(), &p, &bridge);
    });
}

const std::vector<ExportCase>& export_cases() {
    // Built once and shared by both suites; the ThrowingAllocation list below indexes it by
    // position, so reordering rows changes which cases that suite runs.
    static const std::vector<ExportCase> cases = {
        {"ParallelErosion_Erode", false, true, 1, 0, native_erosion},
        {"Rivers", false, true, 0, 3, rivers},
        {"HydrologicalCorrection", false, false, 0, 3, correction},
        {"ParallelErosionSimulation", true, true, 0, 3, gpu_erosion},
        {"ThermalSimulation", true, true, 0, 3, [](const InteropBridge& b) { return thermal(b, thermal_record()); }},
        // The refusal's text goes through log_error.
        {"ThermalSimulation_refused", true, true, 3, 3,
         [](const InteropBridge& b) {
             ThermalParameters p = thermal_record();
             p.extent = 0.0f;
             return thermal(b, p);
         }},
        {"DeviceScanAndInfo", true, false, 0, 3, device_layer},
        {"MeshPort_HeightmapToMesh", false, true, 0, 3, heightmap_mesh},
        {"ShadeIspc", false, true, 0, 3, [](const InteropBridge& b) { return shade(b, false); }},
        {"Shade", true, true, 0, 3, [](const InteropBridge& b) { return shade(b, true); }},
        {"MeshRasterizer_RenderMesh", true, true, 0, 3, render_mesh},
        {"FlowSimulation", true, true, 0, 3, flow},
        {"ColorTransportSimulation", true, true, 0, 3, color_transport},
        {"DuneSimulation", true, true, 0, 3, dunes},
        {"DebrisSimulation", true, false, 0, 3, debris},
    };
    return cases;
}

// Eight slots are numbered 0 to 7 in without(); 8 stands for a bridge with every slot null.
constexpr int all_slots = 8;

// The recording bridge with one slot left null, or every slot for `all_slots`.
InteropBridge without(int slot) {
    // make_bridge<0> records every callback into recorder 0, which the tests read back after each
    // call.
    InteropBridge b = tb::make_bridge<0>();
    // A value-initialised InteropBridge has every slot null, so nothing can reach the recorder.
    if (slot == all_slots) return InteropBridge{};
    switch (slot) {
        case 0: b.progress = nullptr; break;
        case 1: b.is_cancelled = nullptr; break;
        case 2: b.log_info = nullptr; break;
        case 3: b.log_memory_error = nullptr; break;
        case 4: b.log_error = nullptr; break;
        case 5: b.memory_allocated = nullptr; break;
        case 6: b.memory_released = nullptr; break;
        // Slot 7 and any other number land here.
        default: b.reserved = nullptr; break;
    }
    return b;
}

// Indexed by the same numbers as without(), so the ninth name goes with all_slots.
const char* const slot_names[] = {"progress",         "is_cancelled",    "log_info", "log_memory_error",
                                  "log_error",        "memory_allocated", "memory_released",
                                  "reserved",         "every_slot"};

// False when this build has no GPU library for a GPU case; a library that fails to load fails.
bool library_of(const ExportCase& c) {
    // The native library is expected to load in every case; when it does not, dlerror's text is
    // printed with the failure.
    EXPECT_TRUE(native_library().loaded()) << dlerror();
    // A native case runs only when the native library actually loaded.
    if (!c.gpu) return native_library().loaded();
    // A GPU case skips in a build without a GPU library, but fails if the library exists and does
    // not load.
    if (gpu_library() == nullptr) return false;
    EXPECT_TRUE(gpu_library()->loaded()) << dlerror();
    return gpu_library()->loaded();
}

// Parameter: the case's index in export_cases() and the slot to leave null (0 to all_slots).
class NullSlot : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

// A null slot does what the do-nothing record does; the other slots still hear everything.
TEST_P(NullSlot, ActsAsItsDoNothingDefault) {
    const ExportCase& c = export_cases()[std::get<0>(GetParam())];
    const int slot = std::get<1>(GetParam());
    if (!library_of(c)) GTEST_SKIP() << "library not built or not loaded";
    // Clears every recorder so only this call's callbacks are counted.
    tb::reset();
    // A null slot must not change the result: the run finishes exactly as with the full bridge.
    EXPECT_EQ(c.call(without(slot)), c.done);

    auto& r = tb::recorder(0);
    const auto allocated = r.of("allocated"), released = r.of("released");
    // With memory_allocated (slot 5) or every slot null, no allocation can be heard. For example,
    // Rivers with slot 5 null gives no "allocated" record, yet its "released" record is still
    // expected.
    const bool allocation_heard = c.reports_memory && slot != 5 && slot != all_slots;
    const bool release_heard = c.reports_memory && slot != 6 && slot != all_slots;
    ASSERT_EQ(allocated.size(), allocation_heard ? 1u : 0u);
    ASSERT_EQ(released.size(), release_heard ? 1u : 0u);
    if (allocation_heard && release_heard) {
        // When both are heard they carry the same figure, so the host's books balance.
        EXPECT_EQ(allocated[0].value, released[0].value);
    }
    if (slot == all_slots) {
        // Even with every slot null the export still calls nothing in the recorder, which it only
        // reaches through the slots.
        EXPECT_TRUE(r.calls.empty());
    }
    // A null is_cancelled is never cancelled: the run is done, not stopped.
    if (slot == 1) {
        EXPECT_TRUE(r.of("is_cancelled").empty());
    }
}

// Crosses the 15 cases with the nine slot choices, 135 tests named like Rivers_log_error.
INSTANTIATE_TEST_SUITE_P(Exports, NullSlot,
                         ::testing::Combine(::testing::Range<size_t>(0, export_cases().size()),
                                            ::testing::Range(0, all_slots + 1)),
                         [](const auto& info) {
                             return std::string(export_cases()[std::get<0>(info.param)].name) + "_" +
                                    slot_names[std::get<1>(info.param)];
                         });

// Parameter: an index into export_cases().
class ThrowingAllocation : public ::testing::TestWithParam<size_t> {};

// The host heard of the memory before its callback threw: the release follows, with the same
// figure, and the call fails.
TEST_P(ThrowingAllocation, IsAlwaysFollowedByTheRelease) {
    const ExportCase& c = export_cases()[GetParam()];
    if (!library_of(c)) GTEST_SKIP() << "library not built or not loaded";
    tb::reset();
    InteropBridge b = tb::make_bridge<0>();
    // The lambda captures nothing, so it converts to the slot's function pointer. It records the
    // figure first and then throws through the library's call.
    b.memory_allocated = [](int64_t bytes) {
        tb::Callbacks<0>::allocated(bytes);
        throw std::runtime_error("host callback failed");
    };
    // The thrown exception must not escape the export: the call returns the case's failure result
    // instead.
    EXPECT_EQ(c.call(b), c.failure);
    const auto allocated = tb::recorder(0).of("allocated"), released = tb::recorder(0).of("released");
    ASSERT_EQ(allocated.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].value, allocated[0].value);
    // After the release nothing else reaches the host: it is the last callback the recorder heard.
    EXPECT_EQ(tb::recorder(0).slots().back(), "released");
}

// The exports that report memory, in the order of export_cases().
INSTANTIATE_TEST_SUITE_P(Exports, ThrowingAllocation, ::testing::Values(0, 1, 3, 4, 7, 8, 9, 10, 11, 12, 13),
                         [](const auto& info) { return std::string(export_cases()[info.param].name); });

}  // namespace
