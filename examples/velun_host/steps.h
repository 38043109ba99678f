// The pipeline steps: each fills its export's record from the options, calls the export through
// the loaded library and hands back the grids it produced. The table of steps is in steps.cpp;
// each family of steps (simulations, lighting, meshes, grid tools) keeps its run functions in a
// file of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <velun/devices.h>
#include <velun/interop_bridge.h>
#include <velun/mesh.h>

#include "grid.h"
#include "options.h"

namespace velun_host {

class SharedLibrary;

enum class Library { native, gpu };

// One grid a step produced. `unit_range` grids map 0..1 to the image's full scale (heights,
// masks, directions); the others are stretched over their own finite range.
struct StepOutput {
    std::string name;
    Grid grid;
    bool unit_range;
    bool is_height;
};

// Three of a step's outputs (indices into its outputs) shown together as one 8-bit RGB preview.
struct ColourPreview {
    std::string name;
    size_t red, green, blue;
};

enum class StepStatus { done, cancelled, failed };

struct StepResult {
    StepStatus status = StepStatus::done;
    std::string message;              // for cancelled and failed
    std::vector<StepOutput> outputs;  // written even when cancelled
    std::vector<ColourPreview> colour_previews;
};

// A mesh the mesh step made, kept for a later raster step; released through the library that
// made it, so the memory reports balance.
struct HeldMesh {
    InteropMesh* mesh = nullptr;
    decltype(MeshPort_Destroy)* destroy = nullptr;
    int64_t bytes = 0;  // the figure its creator reported
};

struct StepContext {
    const Options& options;
    const SharedLibrary* native = nullptr;
    const SharedLibrary* gpu = nullptr;
    VelunSyclQueue* queue = nullptr;
    InteropBridge bridge{};
    std::string folder;  // where the step's files go
    int index = 0;       // the step's place in the pipeline, the prefix of its files
    HeldMesh mesh;       // the last mesh step's
    HeldMesh mesh_file;  // --mesh, read before anything is written
};

// Gives a held mesh back to its library; nothing when none is held.
void release_mesh(HeldMesh& held, const InteropBridge& bridge);

struct StepInfo;
using RunStep = StepResult (*)(const StepInfo& step, StepContext& context, Grid& heights);
// Checks (or reads) what a step takes from the options besides the grid, a formula or a mesh file,
// before anything runs or is written; throws HostError with one line.
using PrepareStep = void (*)(const StepInfo& step, StepContext& context);

struct StepInfo {
    const char* name;
    Library library;
    const char* export_name;
    const char* summary;
    bool needs_square;
    int min_side;  // fewest rows and columns the export takes
    RunStep run;
    const char* native_export = nullptr;  // an export of Velun.Native a GPU step also calls
    PrepareStep prepare = nullptr;
};

// In the order `--steps all` runs them.
const std::vector<StepInfo>& all_steps();
const StepInfo* find_step(const std::string& name);

// Throws HostError with one line when the grid cannot go through the step.
void check_grid_for_step(const StepInfo& step, const Options& options, int width, int height);

// The name of a file of the step at `index`: "07_shade_" + rest.
std::string step_file_name(int index, const std::string& step, const std::string& rest);

// A zeroed export record sized to the grid.
template <class Record>
Record sized_record(const Grid& heights) {
    Record r;
    std::memset(&r, 0, sizeof r);
    r.width = decltype(r.width)(heights.width);
    r.height = decltype(r.height)(heights.height);
    return r;
}

// Runs the step on `heights` (changed in place).
StepResult run_step(const StepInfo& step, StepContext& context, Grid& heights);

// Shared by the step files.
const SharedLibrary& library_of(const StepInfo& step, const StepContext& context);
// Result codes shared by the simulation exports: 0 done, 1 cancelled, 2 memory, 3 error.
StepResult from_code(int code, const char* export_name);
StepResult cancelled_result(const char* export_name);
StepResult failed_result(const std::string& message);
inline StepOutput height_output(const Grid& heights) {
    return {"heights", heights, true, true};
}

// The run functions, one per step, grouped by the file that holds them.
// steps_terrain.cpp
StepResult run_cpu_erosion(const StepInfo&, StepContext&, Grid&);
StepResult run_gpu_erosion(const StepInfo&, StepContext&, Grid&);
StepResult run_thermal(const StepInfo&, StepContext&, Grid&);
StepResult run_correction(const StepInfo&, StepContext&, Grid&);
StepResult run_rivers(const StepInfo&, StepContext&, Grid&);
StepResult run_median(const StepInfo&, StepContext&, Grid&);
// steps_particles.cpp
StepResult run_flow(const StepInfo&, StepContext&, Grid&);
StepResult run_colour(const StepInfo&, StepContext&, Grid&);
StepResult run_debris(const StepInfo&, StepContext&, Grid&);
StepResult run_dunes(const StepInfo&, StepContext&, Grid&);
// steps_lighting.cpp
StepResult run_shade(const StepInfo&, StepContext&, Grid&);
StepResult run_shade_cpu(const StepInfo&, StepContext&, Grid&);
StepResult run_sunlight(const StepInfo&, StepContext&, Grid&);
// steps_grid_tools.cpp
StepResult run_blur(const StepInfo&, StepContext&, Grid&);
StepResult run_formula(const StepInfo&, StepContext&, Grid&);
void check_formula(const StepInfo&, StepContext&);
// steps_mesh.cpp
StepResult run_mesh(const StepInfo&, StepContext&, Grid&);
StepResult run_raster(const StepInfo&, StepContext&, Grid&);
void load_mesh_file(const StepInfo&, StepContext&);

}  // namespace velun_host
