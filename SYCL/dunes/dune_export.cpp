// DuneSimulation: the export, in the shared GPU export frame with 68 bytes per cell, timed.
#include <charconv>
#include <chrono>
#include <string>

#include <velun/bridge_copy.hpp>
#include <velun/dunes.h>

#include "common/export_frame.h"
#include "device/unit_bridge.h"
#include "dunes/arrakis.h"

namespace {

// This unit's copy of the host's bridge: its texts and memory reports go here.
velun::BridgeCopy unit_bridge;

constexpr std::int64_t bytes_per_cell = 68;

// The elapsed milliseconds in the shortest form that reads back as the same double.
std::string execution_time_text(double milliseconds) {
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof(digits), milliseconds).ptr;
    return velun::format_text("Execution time: {} ms", {std::string_view(digits, size_t(end - digits))});
}

}  // namespace

VELUN_API int DuneSimulation(VelunSyclQueue* queue, float* heights, float* sand, float* streamlines,
                             const DuneParameters* parameters, const InteropBridge* bridge) {
    if (!parameters) return 3;
    const arrakis::Parameters p = *parameters;
    return velun::run_simulation_export(
        queue, bridge, unit_bridge, p.width, p.height, bytes_per_cell,
        [&](sycl::queue& q, const InteropBridge& b) -> int {
            arrakis::check_run(p, heights, sand, streamlines);
            const auto start = std::chrono::steady_clock::now();
            {
                arrakis::Arrakis simulation(q, heights, sand, streamlines, p, b);
                simulation.run();
            }
            // The time covers the write-back and the delivery of late device errors.
            q.wait_and_throw();
            const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
            velun::report_info(unit_bridge, execution_time_text(elapsed.count()));
            // A cancelled run still ends as done.
            return 0;
        });
}
