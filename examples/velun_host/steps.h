// The pipeline steps: each fills its export's record from the options, calls the export through
// the loaded library and hands back the grids it produced.
#pragma once

#include <string>
#include <vector>

#include <velun/devices.h>
#include <velun/interop_bridge.h>

#include "grid.h"
#include "options.h"

namespace velun_host {

class SharedLibrary;

enum class Library { native, gpu };

struct StepInfo {
    const char* name;
    Library library;
    const char* export_name;
    const char* summary;
    bool needs_square;
};

const std::vector<StepInfo>& all_steps();
const StepInfo* find_step(const std::string& name);

// One grid a step produced. `unit_range` grids map 0..1 to the image's full scale (heights,
// masks, directions); the others are stretched over their own finite range.
struct StepOutput {
    std::string name;
    Grid grid;
    bool unit_range;
    bool is_height;
};

enum class StepStatus { done, cancelled, failed };

struct StepResult {
    StepStatus status = StepStatus::done;
    std::string message;              // for cancelled and failed
    std::vector<StepOutput> outputs;  // written even when cancelled
};

struct StepContext {
    const Options& options;
    const SharedLibrary* native = nullptr;
    const SharedLibrary* gpu = nullptr;
    VelunSyclQueue* queue = nullptr;
    InteropBridge bridge{};
};

// Throws HostError with one line when the grid cannot go through the step.
void check_grid_for_step(const StepInfo& step, const Options& options, int width, int height);

// Runs the step on `heights` (changed in place).
StepResult run_step(const StepInfo& step, StepContext& context, Grid& heights);

}  // namespace velun_host
