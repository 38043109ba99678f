/*
 * Holds the table of pipeline steps and the helpers that the per-family run functions share. A
 * step is looked up by name in the table. run_step then checks the grid against the step's limits,
 * so a grid that cannot go through the step throws before its export is called. Only after that
 * check does it call the step's run function. The run functions reach their export through
 * library_of and turn its integer result into a StepResult with from_code. A mesh kept between
 * steps in StepContext is handed back through release_mesh.
 */
#include "steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "library.h"

namespace velun_host {

// Shaping first, then what reads the shaped terrain: meshes, drainage, loose material, and the
// flow, colour and light of the final heights.
const std::vector<StepInfo>& all_steps() {
    // A function-local static is built once, on the first call, so the pointers find_step returns
    // stay valid for the rest of the program. Only formula and raster have a prepare function, and
    // only raster names a native export as well.
    static const std::vector<StepInfo> steps = {
        {"erode", Library::native, "ParallelErosion_Erode", "particle erosion on the processor", false, 1,
         run_cpu_erosion},
        {"gpu-erode", Library::gpu, "ParallelErosionSimulation", "particle erosion on the device", false, 1,
         run_gpu_erosion},
        {"thermal", Library::gpu, "ThermalSimulation", "thermal weathering on the device", false, 1, run_thermal},
        {"formula", Library::native, "MathX_Compute", "heights from --formula over the heights (a), x and y", false, 1,
         run_formula, nullptr, check_formula},
        {"blur", Library::native, "FastBlur_Process", "box blur of the heights", false, 2, run_blur},
        {"median", Library::gpu, "MedianFilter", "robust median smoothing on the device", true, 1, run_median},
        {"mesh", Library::native, "MeshPort_HeightmapToMesh", "grid mesh of the heights, saved as a mesh file", false,
         2, run_mesh},
        {"raster", Library::gpu, "MeshRasterizer_RenderMesh", "draw --mesh (or the mesh step's mesh) into the heights",
         false, 1, run_raster, "MeshPort_Load", load_mesh_file},
        {"correct", Library::native, "HydrologicalCorrection", "breach closed depressions so the terrain drains", true,
         1, run_correction},
        {"rivers", Library::native, "Rivers", "carve river networks", true, 1, run_rivers},
        {"debris", Library::gpu, "DebrisSimulation", "rock debris sliding down slopes", true, 1, run_debris},
        {"dunes", Library::gpu, "DuneSimulation", "wind-blown sand dunes over the heights", true, 26, run_dunes},
        {"flow", Library::gpu, "FlowSimulation", "flow map of particles traced downhill", false, 1, run_flow},
        {"colour", Library::gpu, "ColorTransportSimulation", "a colour ramp of the heights carried downhill", false,
         1, run_colour},
        {"shade", Library::gpu, "Shade", "sun, shadows and sky light on the device", false, 1, run_shade},
        {"shade-cpu", Library::native, "ShadeIspc", "sun, shadows and sky light on the processor", false, 1,
         run_shade_cpu},
        {"sunlight", Library::native, "SunLightIntegralIspc", "sun light gathered over --first-day..--last-day",
         true, 2, run_sunlight},
    };
    return steps;
}

const StepInfo* find_step(const std::string& name) {
    // A linear, case-sensitive comparison of whole names; the first match wins.
    for (const auto& step : all_steps())
        if (name == step.name) return &step;
    // An unknown name gives nullptr rather than throwing, so the caller chooses the message.
    return nullptr;
}

namespace {

// The level count the processor's erosion derives from its record for a grid this wide.
int cpu_erosion_levels(const Options& o, int width) {
    // Feature size as a share of the extent.
    float ratio = o.feature_size / o.extent;
    // Shares above 0.2 are compressed towards 0.2 + 1/6: a share of 0.5 gives 0.2 + (1 - 1/2.8) /
    // 6 ≈ 0.307.
    if (ratio > 0.2f) ratio = 0.2f + (1.0f - 1.0f / ((ratio - 0.2f) * 6.0f + 1.0f)) * 0.16666667f;
    // The extent cancels out, so this is log2(ratio * 0.5 * width); a share of 0.1 on 1024 columns
    // gives log2(51.2) ≈ 5.68.
    const float q = std::log2(o.extent * ratio * 0.5f / (o.extent / float(width)));
    // Rounded up, with a floor of -2, so 5.68 becomes 6 levels.
    return int(std::ceil(std::max(q, -2.0f)));
}

// Shadows and occlusion are swept over a square grid.
bool lighting_needs_square(const StepInfo& step, const Options& o) {
    const std::string name = step.name;
    // Shading needs a square grid only when its shadow or occlusion stage is on; diffuse and sky
    // light alone take any shape.
    return (name == "shade" || name == "shade-cpu") && (o.shadows || o.ambient_occlusion);
}

}  // namespace

void check_grid_for_step(const StepInfo& step, const Options& options, int width, int height) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    const std::string named = "step " + std::string(step.name) + " (" + step.export_name + ")";
    // Zero or negative sides are rejected before the square and minimum-side tests, which would
    // otherwise report a misleading cause.
    if (width < 1 || height < 1)
        throw HostError("step " + std::string(step.name) + " needs a grid of at least 1 x 1, got " + size);
    if (step.needs_square && width != height) throw HostError(named + " needs a square grid, got " + size);
    if (lighting_needs_square(step, options) && width != height)
        throw HostError(named + " needs a square grid for its shadows and occlusion, got " + size +
                        " (or --no-shadows --no-occlusion)");
    if (width < step.min_side || height < step.min_side)
        throw HostError(named + " needs at least " + std::to_string(step.min_side) + " rows and columns, got " + size);
    // The processor's erosion refuses a grid it cannot halve down to its coarsest level.
    if (std::string(step.name) != "erode") return;
    const int levels = cpu_erosion_levels(options, width);
    // A single level needs no halving.
    if (levels < 2) return;
    // The shift is capped at 30 so that shifting an int stays in range.
    const int shift = std::min(levels - 1, 30);
    // Halving fails when a side is below 2^shift: with 6 levels the shift is 5, so both sides need
    // at least 32 cells.
    if ((width >> shift) < 1 || (height >> shift) < 1)
        throw HostError(named + " needs at least " + std::to_string(1l << shift) + " rows and columns for its " +
                        std::to_string(levels) + " levels at this --feature-size and --extent, got " + size);
}

const SharedLibrary& library_of(const StepInfo& step, const StepContext& context) {
    // The step's Library tag picks which loaded library to use; the other pointer is never
    // consulted.
    const SharedLibrary* library = step.library == Library::native ? context.native : context.gpu;
    if (!library) throw HostError(std::string("step ") + step.name + ": its library is not loaded");
    return *library;
}

StepResult cancelled_result(const char* export_name) {
    StepResult result;
    result.status = StepStatus::cancelled;
    // The status is cancelled, not failed, so callers that stop only on failure still report the
    // partial grids.
    result.message = std::string(export_name) + " was cancelled; the grids hold its state so far";
    return result;
}

StepResult failed_result(const std::string& message) {
    StepResult result;
    result.status = StepStatus::failed;
    result.message = message;
    return result;
}

StepResult from_code(int code, const char* export_name) {
    const std::string name = export_name;
    switch (code) {
        case 0:
            // Code 0 gives a default StepResult: done, with no message and no outputs, which the
            // caller then fills.
            return {};
        case 1:
            return cancelled_result(export_name);
        case 2:
            return failed_result(name + " returned 2: not enough device memory");
        case 3:
            return failed_result(name + " returned 3: an error (see the messages above)");
        default:
            return failed_result(name + " returned the unknown code " + std::to_string(code));
    }
}

void release_mesh(HeldMesh& held, const InteropBridge& bridge) {
    if (!held.mesh) return;
    // The mesh is released through the destroy function stored with it, so it goes back to the
    // library that created it.
    held.destroy(held.mesh, &bridge);
    // Resetting clears the pointer, so a second release does nothing.
    held = {};
}

std::string step_file_name(int index, const std::string& step, const std::string& rest) {
    char prefix[16];
    // The index is zero-padded to two digits: 7 becomes "07", while 123 stays "123". The 16-byte
    // buffer holds any int.
    std::snprintf(prefix, sizeof prefix, "%02d", index);
    return std::string(prefix) + "_" + step + "_" + rest;
}

StepResult run_step(const StepInfo& step, StepContext& context, Grid& heights) {
    // The check throws HostError before the export is called, so heights is untouched when the
    // grid is refused.
    check_grid_for_step(step, context.options, heights.width, heights.height);
    return step.run(step, context, heights);
}

}  // namespace velun_host
