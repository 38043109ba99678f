// Records a run cannot use, fed to every export through the built libraries the way a host
// calls them: a float field that is not finite (or not positive where the run divides by it),
// and grid sizes beyond what the GPU exports address. Each export refuses in its own convention,
// writes none of the host's grids and leaves its memory reports balanced.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <algorithm>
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
#include <velun/median_filter.h>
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

constexpr int side = 32;
constexpr size_t cells = size_t(side) * side;
// A sentinel no run writes by chance; it is compared bit for bit, so a NaN written into a grid
// counts as a write.
constexpr float unwritten = -12345.0f;
const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Set while a test feeds every export a height grid with one NaN cell.
bool nan_cell = false;

std::vector<float> terrain() {
    auto h = test_grids::with_noise(side, side, 5u, 0.5f, [](int x, int y) { return 0.3f * float(x) + 0.2f * float(y); });
    // Row 7, column 5: index 7 * 32 + 5 = 229.
    if (nan_cell) h[size_t(7) * side + 5] = std::numeric_limits<float>::quiet_NaN();
    return h;
}

// Output grids the export may write, all starting as `unwritten`, and the inputs it may write in
// place, kept to compare with.
struct Grids {
    // Each output starts filled with `unwritten`, so any cell the export touches shows up.
    std::vector<std::vector<float>> outputs;
    // Declared before `original`, so `original` is built from the terrain already in place.
    std::vector<float> heights = terrain();
    const std::vector<float> original = heights;

    // `size` lets the tangent-normal case hold two floats a cell.
    explicit Grids(int count, size_t size = cells) : outputs(size_t(count), std::vector<float>(size, unwritten)) {}
    float* out(int i) { return outputs[size_t(i)].data(); }
    bool untouched() const {
        for (const auto& grid : outputs)
            for (float v : grid)
                if (std::memcmp(&v, &unwritten, sizeof v) != 0) return false;
        // Also bitwise, so the one NaN height of the NaNCell test still compares equal to its own
        // copy.
        return std::memcmp(heights.data(), original.data(), heights.size() * sizeof(float)) == 0;
    }
};

struct Outcome {
    int result;
    bool untouched;
};

// Runs `call` on a queue of the host device opened with `bridge`.
Outcome on_queue(const InteropBridge& bridge, const std::function<Outcome(VelunSyclQueue*)>& call) {
    const Library& gpu = *gpu_library();
    VelunSyclQueue* queue = EXPORT(gpu, CreateSyclQueue)("cpu", &bridge);
    // {-1, false} fails both the result check and the untouched check of any test below.
    if (queue == nullptr) return {-1, false};
    const Outcome outcome = call(queue);
    EXPORT(gpu, DestroySyclQueue)(queue);
    return outcome;
}

// Records that run on the grids above; each case changes one field of them.
ThermalParameters thermal_record() {
    ThermalParameters p{};
    p.width = p.height = side;
    p.duration = 0.01f;
    p.weathering_rate = 5.0f;
    p.weathering_focus = 0.5f;
    p.talus_angle = 35.0f;
    p.feature_size = 4.0f;
    p.extent = float(side);
    p.height_scale = 1.0f;
    p.removal = 0.1f;
    return p;
}

// Every stage is on, so each lighting field below is read; the days, latitude and azimuth serve
// the integral cases.
LightingParameters lighting_record() {
    LightingParameters p{};
    p.width = p.height = side;
    p.extent = float(side);
    p.height_scale = 1.0f;
    p.light_direction[0] = 0.3f, p.light_direction[1] = 0.2f, p.light_direction[2] = 0.9f;
    p.sun_ray_mode = 2;
    p.light_diameter = 1.0f;
    p.icosphere_level = 1;
    p.intensity = p.sun_strength = p.sky_strength = p.tint = 1.0f;
    for (int c = 0; c < 3; ++c) p.sun_color[c] = p.sky_color[c] = 0.8f;
    p.first_day = 150, p.last_day = 160;
    p.latitude = 45.0f;
    p.direct = p.shadows = p.sky = p.ao = 1;
    return p;
}

// Shared by the erosion field cases, the unread-field test and the size cases.
ParallelErosionParameters erosion_record() {
    return erosion_parameters::filled(side, side, float(side), 4.0f, 0.5f, 7, erosion_parameters::moderate);
}

using LightingChange = std::function<void(LightingParameters&, float)>;
using ErosionChange = std::function<void(ParallelErosionParameters&, float)>;

// Tint grids are given as three (the record's tint unread) or none.
Outcome shade_gpu(const InteropBridge& bridge, const LightingParameters& p, bool tint_grids = false) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        Grids g(7);
        const float* tint = tint_grids ? g.out(6) : nullptr;
        const int r = EXPORT(*gpu_library(), Shade)(queue, g.heights.data(), g.out(0), g.out(1), g.out(2), g.out(3),
                                                    g.out(4), g.out(5), tint, tint, tint, &p, &bridge);
        // The tint grid is only read, so it is dropped before the check: untouched covers the six
        // outputs and the heights.
        g.outputs.pop_back();
        return Outcome{r, g.untouched()};
    });
}

Outcome shade_native(const InteropBridge& bridge, const LightingParameters& p, bool tint_grids = false) {
    Grids g(7);
    const float* tint = tint_grids ? g.out(6) : nullptr;
    const int r = EXPORT(native_library(), ShadeIspc)(&p, g.heights.data(), g.out(0), g.out(1), g.out(2), g.out(3),
                                                      g.out(4), g.out(5), tint, tint, tint, &bridge);
    g.outputs.pop_back();
    return Outcome{r, g.untouched()};
}

// The integral's texts reach the bridge of the latest Shade: one finished Shade stores `bridge`.
Outcome integral_gpu(const InteropBridge& bridge, const LightingParameters& p) {
    // A Shade run with direct and sky off first stores `bridge`, so the integral's texts reach
    // this test's recorder.
    LightingParameters lit = lighting_record();
    lit.direct = lit.sky = 0;
    // A failed priming run gives {-1, false}, which fails the case instead of leaving the integral
    // unchecked.
    if (shade_gpu(bridge, lit).result != 0) return {-1, false};
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        Grids g(1);
        const int r = EXPORT(*gpu_library(), SunLightIntegral)(queue, g.heights.data(), g.out(0), &p, &bridge);
        return Outcome{r, g.untouched()};
    });
}

// No result of its own: 0 stands for a call that returned.
Outcome integral_native(const InteropBridge& bridge, const LightingParameters& p) {
    Grids g(1);
    // Nothing to read back from the call; only the grid tells whether it ran.
    EXPORT(native_library(), SunLightIntegralIspc)(&p, g.heights.data(), g.out(0), &bridge);
    return Outcome{0, g.untouched()};
}

Outcome erosion_gpu(const InteropBridge& bridge, const ParallelErosionParameters& p) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        Grids g(3);
        // Heights are passed as the grid, with the second and fifth arguments null; the three
        // outputs are checked.
        const int r = EXPORT(*gpu_library(), ParallelErosionSimulation)(queue, g.heights.data(), nullptr, g.out(0),
                                                                        g.out(1), nullptr, g.out(2), &p, &bridge);
        return Outcome{r, g.untouched()};
    });
}

// true/false as 0/3, so the table reads alike.
Outcome erosion_native(const InteropBridge& bridge, const ParallelErosionParameters& p) {
    // Four output grids; the second argument is null, as in native_erosion.
    Grids g(4);
    const bool done = EXPORT(native_library(), ParallelErosion_Erode)(&p, g.heights.data(), nullptr, g.out(0),
                                                                      g.out(1), g.out(2), g.out(3), bridge);
    // Maps true to 0 and false to 3 so the erosion rows share the other exports' result
    // convention.
    return Outcome{done ? 0 : 3, g.untouched()};
}

Outcome thermal(const InteropBridge& bridge, const ThermalParameters& p) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        // The two mask grids are null, so the record's mask flags are not read.
        Grids g(2);
        const int r = EXPORT(*gpu_library(), ThermalSimulation)(queue, g.heights.data(), g.out(0), g.out(1), nullptr,
                                                                nullptr, &p, &bridge);
        return Outcome{r, g.untouched()};
    });
}

Outcome flow(const InteropBridge& bridge, const FlowParameters& p) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        Grids g(1);
        const int r =
            EXPORT(*gpu_library(), FlowSimulation)(queue, g.heights.data(), g.out(0), nullptr, &p, &bridge);
        return Outcome{r, g.untouched()};
    });
}

Outcome color_transport(const InteropBridge& bridge, const ColorTransportParameters& p) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        // Colours that vary over the terrain, so a run that blends them changes them.
        Grids g(0);
        std::vector<std::vector<float>> colours(3, terrain());
        for (size_t c = 0; c < 3; ++c)
            for (float& v : colours[c]) v = v * 0.05f + float(c);
        const auto before = colours;
        const int r = EXPORT(*gpu_library(), ColorTransportSimulation)(queue, g.heights.data(), colours[0].data(),
                                                                       colours[1].data(), colours[2].data(), nullptr,
                                                                       nullptr, &p, &bridge);
        // Compared with ==, which suffices since no colour starts as NaN: 0.05 times a finite
        // height plus c is finite.
        return Outcome{r, g.untouched() && colours == before};
    });
}

Outcome debris(const InteropBridge& bridge, const DebrisParameters& p) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        Grids g(3);
        const int r = EXPORT(*gpu_library(), DebrisSimulation)(queue, g.heights.data(), g.out(0), g.out(1), g.out(2),
                                                               &p, &bridge);
        return Outcome{r, g.untouched()};
    });
}

DebrisParameters debris_record() {
    // The same positional record as in careless_bridge_test.cpp: resolution 32 and extent 32.
    return DebrisParameters{uint32_t(side), float(side), 1.0f, 64, 2.0f, 1.0f, 0.3f, 0.5f, 0, 0, {0, 0, 0}, 0, 5u};
}

// The rasterizer's record is the host's too: a refusal leaves it as it was (a supersampled run
// doubles its size), so it counts among what must stay untouched.
Outcome raster_outcome(int result, const Grids& g, const MeshRasterizerParameters& before,
                       const MeshRasterizerParameters& after) {
    // The whole record is compared bit for bit with the copy taken before the call.
    return Outcome{result, g.untouched() && std::memcmp(&before, &after, sizeof before) == 0};
}

Outcome render_mesh(const InteropBridge& bridge, const MeshRasterizerParameters& record) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        MeshVec3 vertices[3] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 0.5f, 0}};
        MeshTriangle triangles[1] = {{{0, 2, 1}, 0}};
        const InteropMesh mesh{vertices, 3, 0, triangles, 1, 0, nullptr, -1, -1};
        Grids g(1);
        // The export gets a copy the test owns, so it can compare that copy afterwards with
        // `record`.
        MeshRasterizerParameters p = record;
        const int r = EXPORT(*gpu_library(), MeshRasterizer_RenderMesh)(queue, &mesh, g.heights.data(), g.out(0), &p,
                                                                        &bridge);
        return raster_outcome(r, g, record, p);
    });
}

// A triangle in unit coordinates over the whole grid, high above the terrain, facing up; drawn by
// the per-triangle winding rule.
struct UnitMesh {
    // These stay member arrays, so the InteropMesh below points into the same object and the
    // object must not be copied.
    MeshVec3 vertices[3] = {{0, 0, 50, 0}, {1, 0, 50, 0}, {0, 1, 50, 0}};
    MeshVec3 normals[3] = {{0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}};
    MeshTriangle triangles[1] = {{{0, 2, 1}, 0}};
    InteropMesh mesh{vertices, 3, 0, triangles, 1, 0, normals, -1, -1};
};

Outcome triplanar(const InteropBridge& bridge, const MeshRasterizerParameters& record) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        UnitMesh m;
        // A flat map of 0.25 is passed for all three displacement arguments.
        const std::vector<float> map(cells, 0.25f);
        Grids g(0);
        MeshRasterizerParameters p = record;
        const int r = EXPORT(*gpu_library(), MeshRasterizer_RenderMeshWithTriplanarDisplacement)(
            queue, &m.mesh, g.heights.data(), map.data(), map.data(), map.data(), &p, &bridge);
        return raster_outcome(r, g, record, p);
    });
}

Outcome tangent_normals(const InteropBridge& bridge, const MeshRasterizerParameters& record) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        UnitMesh m;
        // Texel positions are pairs: every grid holds two floats a cell.
        Grids g(4, 2 * cells);
        MeshRasterizerParameters p = record;
        // The fourth grid is reinterpreted as texel pairs, which is why each grid holds 2 * cells
        // floats.
        const int r = EXPORT(*gpu_library(), MeshRasterizer_ComputeTangentSpaceNormals)(
            queue, &m.mesh, g.heights.data(), g.out(0), g.out(1), g.out(2),
            reinterpret_cast<MeshRasterizerVec2*>(g.out(3)), &p, &bridge);
        return raster_outcome(r, g, record, p);
    });
}

// Four corners in grid cells above the terrain: two triangles over every cell.
Outcome point_cloud(const InteropBridge& bridge, const MeshRasterizerParameters& record) {
    return on_queue(bridge, [&](VelunSyclQueue* queue) {
        const float s = float(side);
        // The corners (0,0), (32,0), (0,32) and (32,32), each at height 40, above the whole
        // terrain.
        const float points[12] = {0, 0, 40, s, 0, 40, 0, s, 40, s, s, 40};
        Grids g(1);
        MeshRasterizerParameters p = record;
        // Set before `before` is taken, so the comparison after the call expects the count to stay
        // 4.
        p.point_count = 4;
        const MeshRasterizerParameters before = p;
        const int r = EXPORT(*gpu_library(), MeshRasterizer_RenderPointCloud)(queue, points, g.heights.data(),
                                                                              g.out(0), &p, &bridge);
        return raster_outcome(r, g, before, p);
    });
}

// A fitted mesh spans heights base_height .. base_height + 1: 20 lifts it above the whole terrain,
// so wherever the fields place it, a usable record raises cells.
MeshRasterizerParameters raster_record() {
    // Every other float field stays zero, which the unread-field cases below overwrite with NaN.
    MeshRasterizerParameters p{};
    p.width = p.height = side;
    p.height_scale = p.scale = 1.0f;
    p.base_height = 20.0f;
    return p;
}

// The fields of the mesh fit (rotations, scale, offsets, base height) and of the displacement.
void nan_fit_fields(MeshRasterizerParameters& p) {
    // Sets each of the seven fields to NaN.
    p.rotation_x = p.rotation_y = p.rotation_z = nan;
    p.scale = p.offset_x = p.offset_y = p.base_height = nan;
}
// The two displacement fields only.
void nan_displacement_fields(MeshRasterizerParameters& p) { p.displacement_scale = p.displacement_bias = nan; }

Outcome rivers(const InteropBridge& bridge, const HydrologyRiversParameters& p) {
    Grids g(6);
    // The second argument is null; all six outputs are checked.
    const int r = EXPORT(native_library(), Rivers)(&p, g.heights.data(), nullptr, g.out(0), g.out(1), g.out(2),
                                                   g.out(3), g.out(4), g.out(5), bridge);
    return Outcome{r, g.untouched()};
}

HydrologyRiversParameters rivers_record() {
    HydrologyRiversParameters p{};
    p.size = p.height = side;
    p.seed = 3;
    p.meander = 0.2f;
    p.depth = 0.2f;
    p.source_count = 5;
    p.river_density = 0.5f;
    p.variation = 0.3f;
    return p;
}

Outcome correction(const InteropBridge& bridge, float breach_profile) {
    Grids g(0);
    // Only the third field, the breach profile, varies between cases.
    const HydrologyCorrectionParameters p{side, 0, breach_profile};
    const int r = EXPORT(native_library(), HydrologicalCorrection)(&p, g.heights.data(), bridge);
    return Outcome{r, g.untouched()};
}

// A mesh as 0 (destroyed at once through the same bridge), null as 3.
template <bool adaptive>
Outcome heightmap_mesh(const InteropBridge& bridge, const MeshPortParameters& p) {
    const std::vector<float> heights = terrain();
    const Library& lib = native_library();
    InteropMesh* mesh = adaptive ? EXPORT(lib, MeshPort_HeightmapToMeshWithAdaptiveSubdivision)(heights.data(), &p, &bridge)
                                 : EXPORT(lib, MeshPort_HeightmapToMesh)(heights.data(), &p, &bridge);
    // A null mesh is the creators' refusal: result 3, and nothing handed out.
    if (mesh == nullptr) return {3, true};
    bool finite = true;
    for (uint32_t i = 0; i < mesh->vertex_count; ++i)
        finite = finite && std::isfinite(mesh->vertices[i].z);
    EXPORT(lib, MeshPort_Destroy)(mesh, &bridge);
    // A mesh handed out counts as written; a NaN height makes its own vertex NaN, nothing more.
    return {finite || nan_cell ? 0 : -1, false};
}

MeshPortParameters mesh_record() { return MeshPortParameters{side, side, 32.0f, 4.0f, 1, 1, {0, 0, 0}}; }

// The bad values for fields that are only required to be finite.
const std::vector<float> not_finite = {nan, inf, -inf};
// Fields the run divides by.
const std::vector<float> not_positive = {nan, inf, -inf, 0.0f, -1.0f};

struct FieldCase {
    // Also the test's name suffix, and the NaNCell test cuts the export's name out of it.
    std::string name;  // export and field
    bool gpu;
    bool text;  // a refusal sends one "Error: ..." text
    std::vector<float> bad;
    // Run after the bad values: it must give 0, write something and send no text.
    float good;  // a value the same call runs with
    // Gets the bridge and one value of the field.
    std::function<Outcome(const InteropBridge&, float)> call;
};

// Shade and ShadeIspc take the same lighting changes.
void add_lighting(std::vector<FieldCase>& cases, const char* field, const std::vector<float>& bad, float good,
                  LightingChange change) {
    for (const bool gpu : {true, false}) {
        const std::string name = std::string(gpu ? "Shade_" : "ShadeIspc_") + field;
        // Captures by value because the case outlives this loop; each field yields one Shade and
        // one ShadeIspc row.
        cases.push_back({name, gpu, true, bad, good, [=](const InteropBridge& b, float v) {
                             LightingParameters p = lighting_record();
                             change(p, v);
                             return gpu ? shade_gpu(b, p) : shade_native(b, p);
                         }});
    }
}

void add_integral(std::vector<FieldCase>& cases, const char* field, const std::vector<float>& bad, float good,
                  LightingChange change) {
    for (const bool gpu : {true, false}) {
        const std::string name = std::string(gpu ? "SunLightIntegral_" : "SunLightIntegralIspc_") + field;
        // Runs the integral on the full lighting record with one field changed.
        cases.push_back({name, gpu, true, bad, good, [=](const InteropBridge& b, float v) {
                             LightingParameters p = lighting_record();
                             change(p, v);
                             return gpu ? integral_gpu(b, p) : integral_native(b, p);
                         }});
    }
}

// The GPU erosion sends a text; the CPU erosion answers false without one.
void add_erosion(std::vector<FieldCase>& cases, const char* field, float good, ErosionChange change) {
    for (const bool gpu : {true, false}) {
        const std::string name = std::string(gpu ? "ParallelErosionSimulation_" : "ParallelErosion_Erode_") + field;
        // Erosion fields are only required to be finite; `text` equals `gpu`, so only the GPU row
        // expects an error text.
        cases.push_back({name, gpu, gpu, not_finite, good, [=](const InteropBridge& b, float v) {
                             ParallelErosionParameters p = erosion_record();
                             change(p, v);
                             return gpu ? erosion_gpu(b, p) : erosion_native(b, p);
                         }});
    }
}

template <class Record>
FieldCase gpu_case(const char* name, Record (*record)(), Outcome (*run)(const InteropBridge&, const Record&),
                   std::function<void(Record&, float)> change, float good,
                   const std::vector<float>& bad = not_finite) {
    // Every GPU row expects one text and a result of 3; `bad` defaults to not_finite.
    return {name, true, true, bad, good, [=](const InteropBridge& b, float v) {
                Record p = record();
                change(p, v);
                return run(b, p);
            }};
}

// Read by position like the flow record in careless_bridge_test.cpp.
FlowParameters flow_record() { return FlowParameters{side, side, 0.5f, 1.0f, 7u}; }
ColorTransportParameters color_record() {
    return ColorTransportParameters{side, side, 0.5f, 1.0f, 0.5f, 1.0f, 0.5f, 0, {0, 0, 0}, 7u};
}

const std::vector<FieldCase>& field_cases() {
    // Built once, on the first use by INSTANTIATE_TEST_SUITE_P below, and shared with the NaNCell
    // test.
    static const std::vector<FieldCase> cases = [] {
        std::vector<FieldCase> c;
        add_lighting(c, "intensity", not_finite, 1.0f, [](auto& p, float v) { p.intensity = v; });
        add_lighting(c, "sun_strength", not_finite, 1.0f, [](auto& p, float v) { p.sun_strength = v; });
        add_lighting(c, "sky_strength", not_finite, 1.0f, [](auto& p, float v) { p.sky_strength = v; });
        // One channel of each colour is enough for its refusal to be checked.
        add_lighting(c, "sun_color", not_finite, 1.0f, [](auto& p, float v) { p.sun_color[1] = v; });
        add_lighting(c, "sky_color", not_finite, 1.0f, [](auto& p, float v) { p.sky_color[2] = v; });
        add_lighting(c, "tint", not_finite, 1.0f, [](auto& p, float v) { p.tint = v; });
        add_lighting(c, "extent", not_positive, 32.0f, [](auto& p, float v) { p.extent = v; });
        add_lighting(c, "height_scale", not_positive, 1.0f, [](auto& p, float v) { p.height_scale = v; });
        // The sun term is multiplied by 0 with direct light off: an infinity still makes it NaN.
        add_lighting(c, "sun_color_without_direct", not_finite, 1.0f, [](auto& p, float v) {
            p.direct = 0;
            p.sun_color[0] = v;
        });
        // NaN is left out of the bad values: the UnreadFields test runs with a NaN diameter.
        add_lighting(c, "light_diameter", {inf, -inf}, 1.0f, [](auto& p, float v) { p.light_diameter = v; });
        // The integral needs a finite latitude and azimuth, and a positive extent and
        // height_scale.
        add_integral(c, "latitude", not_finite, 45.0f, [](auto& p, float v) { p.latitude = v; });
        add_integral(c, "azimuth", not_finite, 10.0f, [](auto& p, float v) { p.azimuth = v; });
        add_integral(c, "extent", not_positive, 32.0f, [](auto& p, float v) { p.extent = v; });
        add_integral(c, "height_scale", not_positive, 1.0f, [](auto& p, float v) { p.height_scale = v; });
        // Each erosion field refused only when not finite; the good value is a value a run takes.
        add_erosion(c, "shape_amount", 0.3f, [](auto& p, float v) { p.shape_amount = v; });
        add_erosion(c, "shape_weight", 0.5f, [](auto& p, float v) { p.shape_weight = v; });
        add_erosion(c, "shape_scale", 0.5f, [](auto& p, float v) { p.shape_scale = v; });
        add_erosion(c, "erosion_strength", 0.6f, [](auto& p, float v) { p.erosion_strength = v; });
        add_erosion(c, "steep_angle", 55.0f, [](auto& p, float v) { p.steep_angle = v; });
        add_erosion(c, "low_slope_deposit", 0.5f, [](auto& p, float v) { p.low_slope_deposit = v; });
        add_erosion(c, "band_angle", 30.0f, [](auto& p, float v) { p.band_angle = v; });
        add_erosion(c, "carry_blend", 0.3f, [](auto& p, float v) { p.carry_blend = v; });
        // Each thermal field is refused only when not finite.
        c.push_back(gpu_case<ThermalParameters>("ThermalSimulation_weathering_rate", thermal_record, thermal,
                                                [](auto& p, float v) { p.weathering_rate = v; }, 5.0f));
        c.push_back(gpu_case<ThermalParameters>("ThermalSimulation_weathering_focus", thermal_record, thermal,
                                                [](auto& p, float v) { p.weathering_focus = v; }, 0.5f));
        c.push_back(gpu_case<ThermalParameters>("ThermalSimulation_talus_angle", thermal_record, thermal,
                                                [](auto& p, float v) { p.talus_angle = v; }, 35.0f));
        c.push_back(gpu_case<ThermalParameters>("ThermalSimulation_removal", thermal_record, thermal,
                                                [](auto& p, float v) { p.removal = v; }, 0.1f));
        c.push_back(gpu_case<FlowParameters>("FlowSimulation_height_change", flow_record, flow,
                                             [](auto& p, float v) { p.height_change = v; }, 1.0f));
        c.push_back(gpu_case<ColorTransportParameters>("ColorTransportSimulation_blend_rate", color_record,
                                                       color_transport, [](auto& p, float v) { p.blend_rate = v; },
                                                       0.5f));
        c.push_back(gpu_case<ColorTransportParameters>("ColorTransportSimulation_height_gain", color_record,
                                                       color_transport, [](auto& p, float v) { p.height_gain = v; },
                                                       1.0f));
        // friction and collision_blend of the debris record, each refused only when not finite.
        c.push_back(gpu_case<DebrisParameters>("DebrisSimulation_friction", debris_record, debris,
                                               [](auto& p, float v) { p.friction = v; }, 0.3f));
        c.push_back(gpu_case<DebrisParameters>("DebrisSimulation_collision_blend", debris_record, debris,
                                               [](auto& p, float v) { p.collision_blend = v; }, 0.5f));
        // The rasterizer: each export over the fields it reads. 7e36 fits a width of 32, not the 64 of
        // a supersampled fit; 1e38 fits neither; 1e-40 has no float reciprocal.
        using RasterChange = std::function<void(MeshRasterizerParameters&, float)>;
        struct RasterField {
            const char* name;
            Outcome (*run)(const InteropBridge&, const MeshRasterizerParameters&);
            RasterChange change;
            float good;
            std::vector<float> bad;
        };
        // The height_scale lists: 1e38 is added as too large a span, 1e-40 as having no float
        // reciprocal, and tangent normals are given both.
        const std::vector<float> span_too_large = {nan, inf, -inf, 0.0f, -1.0f, 1e38f};
        const std::vector<float> reciprocal_too_large = {nan, inf, -inf, 0.0f, -1.0f, 1e-40f};
        const std::vector<float> span_or_reciprocal = {nan, inf, -inf, 0.0f, -1.0f, 1e-40f, 1e38f};
        const RasterField raster_fields[] = {
            {"MeshRasterizer_RenderMesh_height_scale", render_mesh,
             [](auto& p, float v) { p.height_scale = v; }, 1.0f, span_too_large},
            {"MeshRasterizer_RenderMesh_height_scale_supersampled", render_mesh,
             [](auto& p, float v) {
                 p.supersample = 1;
                 p.height_scale = v;
             },
             1.0f, {nan, 0.0f, 7e36f}},
            {"MeshRasterizer_RenderMesh_rotation_x", render_mesh, [](auto& p, float v) { p.rotation_x = v; }, 30.0f,
             not_finite},
            {"MeshRasterizer_RenderMesh_rotation_y", render_mesh, [](auto& p, float v) { p.rotation_y = v; }, 30.0f,
             not_finite},
            {"MeshRasterizer_RenderMesh_rotation_z", render_mesh, [](auto& p, float v) { p.rotation_z = v; }, 30.0f,
             not_finite},
            {"MeshRasterizer_RenderMesh_scale", render_mesh, [](auto& p, float v) { p.scale = v; }, 0.8f, not_finite},
            {"MeshRasterizer_RenderMesh_offset_x", render_mesh, [](auto& p, float v) { p.offset_x = v; }, 0.1f,
             not_finite},
            {"MeshRasterizer_RenderMesh_offset_y", render_mesh, [](auto& p, float v) { p.offset_y = v; }, -0.1f,
             not_finite},
            {"MeshRasterizer_RenderMesh_base_height", render_mesh, [](auto& p, float v) { p.base_height = v; }, 20.0f,
             not_finite},
            {"MeshRasterizer_RenderMesh_base_height_rebased", render_mesh,
             [](auto& p, float v) {
                 p.rebase_heights = 1;
                 p.base_height = v;
             },
             20.0f, not_finite},
            {"MeshRasterizer_RenderMeshWithTriplanarDisplacement_height_scale", triplanar,
             [](auto& p, float v) { p.height_scale = v; }, 1.0f, reciprocal_too_large},
            {"MeshRasterizer_RenderMeshWithTriplanarDisplacement_displacement_scale", triplanar,
             [](auto& p, float v) { p.displacement_scale = v; }, 0.1f, not_finite},
            {"MeshRasterizer_RenderMeshWithTriplanarDisplacement_displacement_bias", triplanar,
             [](auto& p, float v) { p.displacement_bias = v; }, 0.2f, not_finite},
            // Zero scale still multiplies the bias: an infinite one makes every vertex NaN.
            {"MeshRasterizer_RenderMeshWithTriplanarDisplacement_displacement_bias_horizontal_unscaled", triplanar,
             [](auto& p, float v) {
                 p.horizontal_displacement = 1;
                 p.displacement_scale = 0.0f;
                 p.displacement_bias = v;
             },
             0.2f, not_finite},
            {"MeshRasterizer_ComputeTangentSpaceNormals_height_scale", tangent_normals,
             [](auto& p, float v) { p.height_scale = v; }, 1.0f, span_or_reciprocal},
        };
        // Every rasterizer row is a GPU row with a text, run on raster_record with one field
        // changed.
        for (const RasterField& f : raster_fields)
            c.push_back(gpu_case<MeshRasterizerParameters>(f.name, raster_record, f.run, f.change, f.good, f.bad));
        // Builds a row for the CPU library, whose text flag varies by export.
        const auto native = [](const char* name, bool text, const std::vector<float>& bad, float good,
                               std::function<Outcome(const InteropBridge&, float)> call) {
            return FieldCase{name, false, text, bad, good, std::move(call)};
        };
        for (const auto& [field, setter] :
             std::vector<std::pair<const char*, std::function<void(HydrologyRiversParameters&, float)>>>{
                 {"Rivers_depth", [](auto& p, float v) { p.depth = v; }},
                 {"Rivers_meander", [](auto& p, float v) { p.meander = v; }},
                 {"Rivers_river_density", [](auto& p, float v) { p.river_density = v; }},
                 {"Rivers_variation", [](auto& p, float v) { p.variation = v; }}}) {
            // All four river fields share the good value 0.3 and are refused only when not finite.
            c.push_back(native(field, true, not_finite, 0.3f, [setter](const InteropBridge& b, float v) {
                HydrologyRiversParameters p = rivers_record();
                setter(p, v);
                return rivers(b, p);
            }));
        }
        // The breach profile is refused with a text when not finite.
        c.push_back(native("HydrologicalCorrection_breach_profile", true, not_finite, 0.5f, correction));
        // Meshes: null, and no text (the creators have none).
        for (const bool adaptive : {false, true}) {
            // Both creators get the same rows: a horizontal extent must be positive, a vertical
            // extent finite.
            const auto run = adaptive ? heightmap_mesh<true> : heightmap_mesh<false>;
            c.push_back(native(adaptive ? "MeshPort_HeightmapToMeshWithAdaptiveSubdivision_horizontal_extent"
                                        : "MeshPort_HeightmapToMesh_horizontal_extent",
                               false, not_positive, 32.0f, [run](const InteropBridge& b, float v) {
                                   MeshPortParameters p = mesh_record();
                                   p.horizontal_extent = v;
                                   return run(b, p);
                               }));
            c.push_back(native(adaptive ? "MeshPort_HeightmapToMeshWithAdaptiveSubdivision_vertical_extent"
                                        : "MeshPort_HeightmapToMesh_vertical_extent",
                               false, not_finite, 4.0f, [run](const InteropBridge& b, float v) {
                                   MeshPortParameters p = mesh_record();
                                   p.vertical_extent = v;
                                   return run(b, p);
                               }));
        }
        // A scale too large for a float: 1e30 / 1e-30.
        c.push_back(native("MeshPort_HeightmapToMesh_extent_ratio", false, {1e-30f}, 1.0f,
                           [](const InteropBridge& b, float v) {
                               MeshPortParameters p = mesh_record();
                               p.vertical_extent = 1e30f;
                               p.horizontal_extent = v;
                               return heightmap_mesh<false>(b, p);
                           }));
        // The finished table; its order sets the test names' order and which row the NaNCell test
        // takes for each export.
        return c;
    }();
    return cases;
}

// False when this build has no GPU library for a GPU case; a library that fails to load fails.
bool library_for(bool gpu) {
    EXPECT_TRUE(native_library().loaded()) << dlerror();
    if (!gpu) return native_library().loaded();
    if (gpu_library() == nullptr) return false;
    EXPECT_TRUE(gpu_library()->loaded()) << dlerror();
    return gpu_library()->loaded();
}

// Every memory_allocated of the call is matched by a memory_released of the same figure.
void expect_balanced_memory() {
    const auto allocated = tb::recorder(0).of("allocated"), released = tb::recorder(0).of("released");
    // A reported allocation without its release fails here before the figures are compared.
    ASSERT_EQ(allocated.size(), released.size());
    for (size_t i = 0; i < allocated.size(); ++i) EXPECT_EQ(allocated[i].value, released[i].value);
}

class FieldRefusal : public ::testing::TestWithParam<size_t> {};

TEST_P(FieldRefusal, NothingWrittenAndMemoryBalanced) {
    const FieldCase& c = field_cases()[GetParam()];
    if (!library_for(c.gpu)) GTEST_SKIP() << "library not built or not loaded";
    const InteropBridge bridge = tb::make_bridge<0>();
    // The integral of the CPU library returns nothing; its refusal shows in its text alone.
    const bool void_export = c.name.rfind("SunLightIntegralIspc", 0) == 0;
    for (const float v : c.bad) {
        SCOPED_TRACE(v);
        // Reset for each bad value, so each check counts only that call's texts and memory
        // reports.
        tb::reset();
        const Outcome o = c.call(bridge, v);
        if (!void_export) {
            EXPECT_EQ(o.result, 3);
        }
        EXPECT_TRUE(o.untouched);
        const auto errors = tb::recorder(0).of("error");
        // Exactly one text for exports that send one, none for the mesh creators and the CPU
        // erosion.
        ASSERT_EQ(errors.size(), c.text ? 1u : 0u);
        if (c.text) {
            EXPECT_EQ(errors[0].text.rfind("Error: ", 0), 0u) << errors[0].text;
        }
        expect_balanced_memory();
    }
    // The same call with a usable value runs: the refusal was the field's.
    tb::reset();
    // The good value must run, write something and send no text.
    const Outcome ok = c.call(bridge, c.good);
    EXPECT_EQ(ok.result, 0);
    EXPECT_FALSE(ok.untouched);
    EXPECT_TRUE(tb::recorder(0).of("error").empty());
}

INSTANTIATE_TEST_SUITE_P(Exports, FieldRefusal, ::testing::Range<size_t>(0, field_cases().size()),
                         [](const auto& info) { return field_cases()[info.param].name; });

// Fields the run does not read for the record's mode are not checked: a host may leave them
// uninitialised. A NaN light_diameter stands for 0.
TEST(UnreadFields, NaNInThemStillRuns) {
    struct Case {
        const char* name;
        bool gpu;
        std::function<Outcome(const InteropBridge&)> call;
    };
    // Curried: first the record change and whether tint grids are given, then the library, giving
    // a call that takes the bridge.
    const auto lit = [](void (*change)(LightingParameters&), bool tint_grids) {
        return [=](bool gpu) {
            return [=](const InteropBridge& b) {
                LightingParameters p = lighting_record();
                change(p);
                return gpu ? shade_gpu(b, p, tint_grids) : shade_native(b, p, tint_grids);
            };
        };
    };
    // With three tint grids the record's tint is not read, so NaN in it must not be refused.
    const auto tint_with_grids = lit([](LightingParameters& p) { p.tint = nan; }, true);
    // Direct light off: the light direction and the diameter are not read.
    const auto light_without_direct = lit(
        [](LightingParameters& p) {
            p.direct = 0;
            p.light_direction[0] = nan;
            p.light_diameter = nan;
        },
        false);
    const auto nan_diameter = lit([](LightingParameters& p) { p.light_diameter = nan; }, false);
    // Both sweeps off: a sun_ray_mode of INT_MAX and a level of 9, both refused in
    // LightingRefusals below, are not read here.
    const auto no_sweeps = lit(
        [](LightingParameters& p) {
            p.shadows = p.ao = 0;
            p.sun_ray_mode = INT_MAX;
            p.icosphere_level = 9;
        },
        false);
    // With shape_amount 0, shape_weight and shape_scale are not read.
    const auto unshaped = [](bool gpu) {
        return [=](const InteropBridge& b) {
            ParallelErosionParameters p = erosion_record();
            p.shape_amount = 0.0f;
            p.shape_weight = p.shape_scale = nan;
            return gpu ? erosion_gpu(b, p) : erosion_native(b, p);
        };
    };
    std::vector<Case> cases;
    for (const bool gpu : {true, false}) {
        cases.push_back({"TintWithThreeTintGrids", gpu, tint_with_grids(gpu)});
        cases.push_back({"LightWithoutDirect", gpu, light_without_direct(gpu)});
        cases.push_back({"NaNDiameter", gpu, nan_diameter(gpu)});
        cases.push_back({"RaysWithoutSweeps", gpu, no_sweeps(gpu)});
        cases.push_back({"ShapingOff", gpu, unshaped(gpu)});
    }
    // Each rasterizer export with NaN in every float field it does not read.
    const auto raster = [](Outcome (*run)(const InteropBridge&, const MeshRasterizerParameters&),
                           void (*change)(MeshRasterizerParameters&)) {
        return [=](const InteropBridge& b) {
            MeshRasterizerParameters p = raster_record();
            change(p);
            return run(b, p);
        };
    };
    using R = MeshRasterizerParameters;
    // Each row sets NaN only in fields its export and mode do not read.
    cases.push_back({"RenderMeshDisplacement", true, raster(render_mesh, nan_displacement_fields)});
    cases.push_back({"RenderMeshSupersampledRebasedDisplacement", true, raster(render_mesh, [](R& p) {
                         p.supersample = p.rebase_heights = 1;
                         nan_displacement_fields(p);
                     })});
    cases.push_back({"TriplanarFit", true, raster(triplanar, nan_fit_fields)});
    cases.push_back({"TriplanarSupersampledHorizontalFit", true, raster(triplanar, [](R& p) {
                         p.supersample = p.horizontal_displacement = 1;
                         nan_fit_fields(p);
                     })});
    cases.push_back({"TangentsAllButHeightScale", true, raster(tangent_normals, [](R& p) {
                         nan_fit_fields(p);
                         nan_displacement_fields(p);
                     })});
    cases.push_back({"PointCloudEveryFloat", true, raster(point_cloud, [](R& p) {
                         p.height_scale = nan;
                         nan_fit_fields(p);
                         nan_displacement_fields(p);
                     })});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.gpu ? " gpu" : " native"));
        // The rows mix libraries, so a missing library skips one row with `continue`, not the
        // whole test.
        if (!library_for(c.gpu)) continue;
        tb::reset();
        const Outcome o = c.call(tb::make_bridge<0>());
        EXPECT_EQ(o.result, 0);
        // A run must write something, so a refusal without a text still fails here.
        EXPECT_FALSE(o.untouched);
        EXPECT_TRUE(tb::recorder(0).of("error").empty());
    }
}

// The CPU lighting refuses what the GPU lighting refuses, with the same result and text.
TEST(LightingRefusals, SameTextFromBothLibraries) {
    struct Case {
        const char* name;
        void (*change)(LightingParameters&);
        const char* text;
    };
    // The texts must match exactly in both libraries, number included.
    const Case cases[] = {
        {"LargestSunMode", [](LightingParameters& p) { p.sun_ray_mode = INT_MAX; },
         "Error: sun_ray_mode 2147483647 needs more than the 1024 sun rays (at most 17 rings)"},
        {"SunMode18", [](LightingParameters& p) { p.sun_ray_mode = 18; },
         "Error: sun_ray_mode 18 needs more than the 1024 sun rays (at most 17 rings)"},
        {"AmbientLevel6", [](LightingParameters& p) { p.icosphere_level = 6; },
         "Error: ambient level 6 is above 5: its sums overflow 32 bits"},
        {"HybridLevelLargest", [](LightingParameters& p) { p.hybrid = 1, p.hybrid_level = INT_MAX; },
         "Error: ambient level 2147483647 is above 5: its sums overflow 32 bits"},
        {"InfiniteLight", [](LightingParameters& p) { p.light_direction[2] = -inf; },
         "Error: the light direction must be finite"},
        {"NaNIntensity", [](LightingParameters& p) { p.intensity = nan; }, "Error: the intensity must be finite"},
    };
    // The native library is required; the GPU rows run only when a GPU library is built.
    ASSERT_TRUE(library_for(false));
    const bool gpu = library_for(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LightingParameters p = lighting_record();
        c.change(p);
        for (const bool on_gpu : {false, true}) {
            // GPU rows are left out in builds without a GPU library.
            if (on_gpu && !gpu) continue;
            tb::reset();
            const Outcome o = on_gpu ? shade_gpu(tb::make_bridge<0>(), p) : shade_native(tb::make_bridge<0>(), p);
            EXPECT_EQ(o.result, 3);
            // A refused record writes no output grid and leaves the heights as they were.
            EXPECT_TRUE(o.untouched);
            const auto errors = tb::recorder(0).of("error");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].text, c.text) << (on_gpu ? "Shade" : "ShadeIspc");
            expect_balanced_memory();
        }
    }
}

// Day spans formed in 64 bits: any two days give a span, and days a float cannot count in whole
// days are refused with one text from both libraries. A span below one day is each library's own
// check, so its texts differ.
TEST(LightingRefusals, IntegralDaysBeyondAFloatAreRefused) {
    struct Case {
        const char* name;
        int32_t first, last;
        const char* native_text;  // null: the shared text below
        const char* gpu_text;     // null: the shared text below
    };
    // 16777216 is 2^24.
    const char* far_days = "Error: the days must lie within 16777216 of day 0";
    const Case cases[] = {
        {"WholeIntRange", INT_MIN, INT_MAX, nullptr, nullptr},
        {"LastDayOnly", INT_MAX, INT_MAX, nullptr, nullptr},
        {"FirstDayOnly", INT_MIN, INT_MIN, nullptr, nullptr},
        {"JustBeyond", 16777216, 16777216, nullptr, nullptr},
        {"WrapBelowOneDay", 0, INT_MIN, "Error: fewer than one day",
         "Error: SunLightIntegral needs a span of at least one day"},
    };
    ASSERT_TRUE(library_for(false));
    const bool gpu = library_for(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LightingParameters p = lighting_record();
        p.first_day = c.first, p.last_day = c.last;
        tb::reset();
        // Only the grid and the text show the CPU integral's refusal, since it returns nothing.
        EXPECT_TRUE(integral_native(tb::make_bridge<0>(), p).untouched);
        const auto native_errors = tb::recorder(0).of("error");
        ASSERT_EQ(native_errors.size(), 1u);
        EXPECT_EQ(native_errors[0].text, c.native_text ? c.native_text : far_days);
        expect_balanced_memory();
        // The GPU half runs only when a GPU library is built.
        if (!gpu) continue;
        tb::reset();
        const Outcome o = integral_gpu(tb::make_bridge<0>(), p);
        EXPECT_EQ(o.result, 3);
        EXPECT_TRUE(o.untouched);
        const auto errors = tb::recorder(0).of("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, c.gpu_text ? c.gpu_text : far_days);
        expect_balanced_memory();
    }
    // The last days a float still counts run.
    LightingParameters p = lighting_record();
    // 215 days that all lie below 2^24; only the CPU library is run here.
    p.first_day = 16777000, p.last_day = 16777215;
    tb::reset();
    EXPECT_FALSE(integral_native(tb::make_bridge<0>(), p).untouched);
    EXPECT_TRUE(tb::recorder(0).of("error").empty());
}

// Every GPU export at sizes no host grid reaches: refused before any grid is read (the grids
// passed here are a single cell), 3 with one "Error: ..." text where the export has a bridge,
// memory reports balanced.
struct SizeCase {
    const char* name;
    // Refuses width x height for its own reasons below 2^31 cells (the other exports accept
    // INT_MAX x 1, which a host can only pass with 8 GiB grids).
    bool refuses_one_row;
    // MedianFilter takes no bridge, so it is the only row without a text.
    bool text;
    // Gets the queue, the bridge and the width and height to try.
    std::function<int(VelunSyclQueue*, const InteropBridge&, int32_t, int32_t)> call;
};

// The grids every size case hands over, refilled before each call: a refusal leaves them all
// `unwritten`.
namespace cell_grids {

// Eight floats each: far fewer than any size tried, so a refusal must come before any read.
std::vector<float> one, two, three, four;
// The texel output of the tangent-normal case.
MeshRasterizerVec2 texels[8];

void fill() {
    for (auto* grid : {&one, &two, &three, &four}) grid->assign(8, unwritten);
    std::fill(std::begin(texels), std::end(texels), MeshRasterizerVec2{unwritten, unwritten});
}

bool untouched() {
    std::vector<float> all;
    for (const auto* grid : {&one, &two, &three, &four}) all.insert(all.end(), grid->begin(), grid->end());
    // The texels are added as x and y to the same bitwise check.
    for (const MeshRasterizerVec2& t : texels) all.insert(all.end(), {t.x, t.y});
    for (float v : all)
        if (std::memcmp(&v, &unwritten, sizeof v) != 0) return false;
    return true;
}

}  // namespace cell_grids

const std::vector<SizeCase>& size_cases() {
    using namespace cell_grids;
    // Static because the static table's lambdas use them after this function returns.
    static MeshVec3 vertices[3] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 0.5f, 0}};
    static MeshVec3 normals[3] = {{0, 0, 1, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}};
    static MeshTriangle triangles[1] = {{{0, 2, 1}, 0}};
    static const InteropMesh mesh{vertices, 3, 0, triangles, 1, 0, normals, -1, -1};
    // Three points of three floats each, matching the point_count of 3 set in `raster`.
    static const float points[9] = {0, 0, 0, 1, 0, 1, 0, 1, 0.5f};
    const auto raster = [](int32_t w, int32_t h) {
        MeshRasterizerParameters p = raster_record();
        p.width = w, p.height = h, p.point_count = 3;
        return p;
    };
    // Null in builds without a GPU library; the table is still built there, for the test names,
    // but its lambdas run only after library_for(true).
    const Library* g = gpu_library();
    static const std::vector<SizeCase> cases = {
        {"ThermalSimulation", false, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             ThermalParameters p = thermal_record();
             p.width = w, p.height = h;
             return EXPORT(*g, ThermalSimulation)(q, one.data(), two.data(), three.data(), nullptr, nullptr, &p, &b);
         }},
        {"FlowSimulation", false, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             const FlowParameters p{w, h, 0.5f, 1.0f, 7u};
             return EXPORT(*g, FlowSimulation)(q, one.data(), two.data(), nullptr, &p, &b);
         }},
        {"ColorTransportSimulation", false, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             ColorTransportParameters p = color_record();
             p.width = w, p.height = h;
             return EXPORT(*g, ColorTransportSimulation)(q, one.data(), two.data(), three.data(), four.data(),
                                                         nullptr, nullptr, &p, &b);
         }},
        {"ParallelErosionSimulation", false, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             ParallelErosionParameters p = erosion_record();
             p.width = w, p.height = h;
             return EXPORT(*g, ParallelErosionSimulation)(q, one.data(), nullptr, two.data(), three.data(), nullptr,
                                                          four.data(), &p, &b);
         }},
        {"Shade", true, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             LightingParameters p = lighting_record();
             p.width = w, p.height = h;
             return EXPORT(*g, Shade)(q, one.data(), two.data(), three.data(), four.data(), one.data(), two.data(),
                                      three.data(), nullptr, nullptr, nullptr, &p, &b);
         }},
        // Its texts go to the bridge of the latest Shade: a finished one stores this bridge first.
        {"SunLightIntegral", true, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             LightingParameters lit = lighting_record();
             lit.direct = lit.sky = 0;
             // Stores this bridge in the GPU library first, as integral_gpu does; -1 on failure
             // fails the result check.
             if (shade_gpu(b, lit).result != 0) return -1;
             LightingParameters p = lighting_record();
             p.width = w, p.height = h;
             return EXPORT(*g, SunLightIntegral)(q, one.data(), two.data(), &p, &b);
         }},
        {"DuneSimulation", true, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             const DuneParameters p{w, h, 0.001f, 0, 0, 33.0f, 0, 32.0f, 2.0f};
             return EXPORT(*g, DuneSimulation)(q, one.data(), two.data(), three.data(), &p, &b);
         }},
        {"MeshRasterizer_RenderMesh", false, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             MeshRasterizerParameters p = raster(w, h);
             return EXPORT(*g, MeshRasterizer_RenderMesh)(q, &mesh, one.data(), nullptr, &p, &b);
         }},
        {"MeshRasterizer_RenderPointCloud", false, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             MeshRasterizerParameters p = raster(w, h);
             return EXPORT(*g, MeshRasterizer_RenderPointCloud)(q, points, one.data(), two.data(), &p, &b);
         }},
        {"MeshRasterizer_RenderMeshWithTriplanarDisplacement", false, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             MeshRasterizerParameters p = raster(w, h);
             return EXPORT(*g, MeshRasterizer_RenderMeshWithTriplanarDisplacement)(q, &mesh, one.data(), two.data(),
                                                                                   three.data(), four.data(), &p, &b);
         }},
        {"MeshRasterizer_ComputeTangentSpaceNormals", false, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t h) {
             MeshRasterizerParameters p = raster(w, h);
             return EXPORT(*g, MeshRasterizer_ComputeTangentSpaceNormals)(q, &mesh, one.data(), two.data(),
                                                                          three.data(), four.data(), texels, &p, &b);
         }},
        // One side N: N x N cells; a record of one row has no meaning here.
        {"DebrisSimulation", true, true,
         [=](VelunSyclQueue* q, const InteropBridge& b, int32_t w, int32_t) {
             DebrisParameters p = debris_record();
             // One side gives N x N cells; the height argument is ignored.
             p.resolution = uint32_t(w);
             return EXPORT(*g, DebrisSimulation)(q, one.data(), two.data(), three.data(), four.data(), &p, &b);
         }},
        {"MedianFilter", true, false,
         [=](VelunSyclQueue* q, const InteropBridge&, int32_t w, int32_t) {
             // Read by position, with the side as the first field.
             const MedianFilterParameters p{uint32_t(w), 2, 1, 0};
             return EXPORT(*g, MedianFilter)(q, one.data(), &p);
         }},
    };
    return cases;
}

class SizeRefusal : public ::testing::TestWithParam<size_t> {};

TEST_P(SizeRefusal, BeyondTheAddressedCellsIsRefusedWithAText) {
    if (!library_for(true)) GTEST_SKIP() << "no GPU library in this build";
    const SizeCase& c = size_cases()[GetParam()];
    struct Size {
        int32_t width, height;
    };
    // INT_MAX squared and 65536 squared (2^32) pass 2^31 cells; INT_MAX x 1 is 2^31 - 1 cells and
    // is tried only on rows that refuse a single row.
    for (const Size s : {Size{INT_MAX, INT_MAX}, Size{65536, 65536}, Size{INT_MAX, 1}}) {
        SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height));
        const bool one_row = s.height == 1;
        if (one_row && !c.refuses_one_row) continue;
        tb::reset();
        const InteropBridge bridge = tb::make_bridge<0>();
        cell_grids::fill();
        // The queue is opened with the same bridge, so every text from the queue and the export
        // reaches recorder 0.
        const Outcome o = on_queue(bridge, [&](VelunSyclQueue* q) {
            const int result = c.call(q, bridge, s.width, s.height);
            return Outcome{result, cell_grids::untouched()};
        });
        EXPECT_EQ(o.result, 3);
        EXPECT_TRUE(o.untouched);
        const auto errors = tb::recorder(0).of("error");
        ASSERT_EQ(errors.size(), c.text ? 1u : 0u);
        if (c.text) {
            EXPECT_EQ(errors[0].text.rfind("Error: ", 0), 0u) << errors[0].text;
            if (!one_row) {
                // Both large sizes must be refused with this text, word for word.
                EXPECT_EQ(errors[0].text, "Error: grids need fewer than 2^31 cells");
            }
        }
        expect_balanced_memory();
    }
}

INSTANTIATE_TEST_SUITE_P(GpuExports, SizeRefusal, ::testing::Range<size_t>(0, size_cases().size()),
                         [](const auto& info) { return std::string(size_cases()[info.param].name); });

// Grids are the host's data: a NaN cell is not refused, and no export may crash on it. Each
// export runs its usable record over heights with one NaN cell; the call finishes with a result
// of its convention and balanced memory reports.
TEST(NaNCell, EveryExportFinishes) {
    // Cleared however the test ends, so later tests in this program get whole grids.
    struct NaNCellOn {
        // Set by the constructor and cleared by the destructor, so an assertion leaving the test
        // still restores whole grids.
        NaNCellOn() { nan_cell = true; }
        ~NaNCellOn() { nan_cell = false; }
    } const on;
    std::vector<std::string> seen;
    for (const FieldCase& c : field_cases()) {
        // One call per export: the table holds several fields of each.
        // Exports named with a family prefix keep it: MeshPort_..., MeshRasterizer_....
        size_t skip = 0;
        // For MeshRasterizer_RenderMesh_height_scale the skip is 15, so the next underscore closes
        // the name MeshRasterizer_RenderMesh; for ParallelErosion_Erode_shape_amount, with no
        // prefix, the name is ParallelErosion.
        for (const std::string family : {"MeshPort_", "MeshRasterizer_"})
            if (c.name.rfind(family, 0) == 0) skip = family.size();
        const std::string name = c.name.substr(0, c.name.find('_', skip));
        // Only the first row of each name is run, and only when its library is present.
        if (std::find(seen.begin(), seen.end(), name) != seen.end() || !library_for(c.gpu)) continue;
        seen.push_back(name);
        SCOPED_TRACE(name);
        tb::reset();
        // Run with the row's good value; the NaN cell may lead to a run (0) or to a refusal (3),
        // and the grids are not checked.
        const Outcome o = c.call(tb::make_bridge<0>(), c.good);
        EXPECT_TRUE(o.result == 0 || o.result == 3) << o.result;
        expect_balanced_memory();
    }
    // The point cloud reads no float field, so the table has no row of it.
    if (library_for(true)) {
        SCOPED_TRACE("MeshRasterizer_RenderPointCloud");
        tb::reset();
        // Must finish with 0 on the NaN heights.
        EXPECT_EQ(point_cloud(tb::make_bridge<0>(), raster_record()).result, 0);
        expect_balanced_memory();
    }
    // At least ten distinct exports must have been run.
    EXPECT_GE(seen.size(), 10u);
}

}  // namespace
