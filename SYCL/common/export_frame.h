// The frame every GPU simulation export runs in: memory probe, memory figure, bridge store,
// guarded run, final wait with asynchronous delivery, release report, result code.
//
// Usage, from the export's own translation unit (which owns `unit_bridge`):
//
//   VELUN_API int ThermalSimulation(VelunSyclQueue* queue, float* heights, ...,
//                                   const ThermalParameters* parameters, const InteropBridge* bridge) {
//       if (!parameters || !heights) return 3;                 // before the frame: nothing touched
//       const thermal::Parameters p = *parameters;             // the record is copied first
//       return velun::run_simulation_export(queue, bridge, unit_bridge, p.width, p.height, 68,
//           [&](sycl::queue& q, const InteropBridge& b) -> int {
//               thermal::Thermal sim(b, q, heights, ..., p);   // SimulationBase reports progress 0
//               sim.run();
//               return sim.cancelled ? 1 : 0;                  // 0 always for exports that cannot cancel
//           });                                                // sim is gone here: grids written back
//   }
//
// The callable builds the simulation object on its own stack, runs it and returns the status
// (0 done, 1 cancelled); it may throw anything. Bad input that deserves a text is best thrown
// from inside it (std::invalid_argument gives "Error: ..." and 3). Exports that report no memory
// (the sun-light integral) pass memory_report::off: then no bridge store and no memory calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <sycl/sycl.hpp>

#include <velun/bridge_copy.hpp>
#include <velun/interop_bridge.h>

namespace velun {

// Added to the call's estimate by the test allocation.
inline constexpr int64_t probe_headroom_bytes = 268435456;  // 256 MiB
// The reported figure never goes below this; a discrete GPU always reports exactly this.
inline constexpr int64_t min_device_figure = 67108864;  // 64 MiB

enum class memory_report { on, off };

// Kernels form cell indices in signed 32 bits, so every grid has fewer than 2^31 cells.
inline constexpr int64_t grid_cell_limit = int64_t(1) << 31;
inline constexpr const char* too_many_cells_text = "grids need fewer than 2^31 cells";
inline bool too_many_cells(int64_t width, int64_t height) { return width * height >= grid_cell_limit; }

// True when the device can hold `bytes` plus 256 MiB (a test allocation, freed at once), or
// when the device is a CPU (no allocation then).
bool has_enough_device_memory(sycl::queue& queue, size_t bytes);

// The device's name for messages; the old name of the OpenMP host device shows the processor.
std::string device_display_name(const sycl::queue& queue);

// What memory_allocated receives for an estimate on this device.
int64_t device_memory_figure(const sycl::device& device, int64_t estimate);

// Replaces each "{}" in order with the matching value; surplus "{}" stay as they are.
std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> values);

namespace frame_detail {

struct frame_state {
    sycl::queue* queue;
    const InteropBridge* bridge;
    BridgeCopy* unit;
    memory_report report;
    int64_t figure = 0;
    bool allocated_reported = false;
};

inline constexpr int32_t go_on = -1;

// Everything before the run: input checks, probe, figure, bridge store, memory_allocated,
// clearing the asynchronous-error flag. Returns go_on or the result to return at once (after
// the release report when memory_allocated was called and threw).
int32_t begin(frame_state& state, int32_t width, int32_t height, int64_t bytes_per_cell) noexcept;
// The same for a whole-call estimate in bytes; a negative estimate means beyond 64 bits.
int32_t begin_estimate(frame_state& state, int32_t width, int32_t height, int64_t estimate) noexcept;
// After the run: the queue wait and delivery; 3 when an asynchronous error was seen.
int32_t finish(frame_state& state, int32_t status);
// Turns whatever the run threw into a text through the unit's copy and a result code.
int32_t fail(frame_state& state, std::exception_ptr error) noexcept;
// memory_released with the figure of memory_allocated, then the result.
int32_t end(frame_state& state, int32_t result) noexcept;
// The bridge store and the cleared asynchronous-error flag of a run without probe or figure.
int32_t begin_unprobed(frame_state& state) noexcept;

// The run in its guard, the final wait, the release report.
template <class Run>
int32_t guarded_run(frame_state& state, Run&& run) noexcept {
    int32_t result;
    try {
        const InteropBridge bridge_copy = with_defaults(*state.bridge);
        const int32_t status = std::forward<Run>(run)(*state.queue, bridge_copy);
        result = finish(state, status);
    } catch (...) {
        // The callable's stack, and with it the simulation object, is already unwound.
        result = fail(state, std::current_exception());
    }
    return end(state, result);
}

}  // namespace frame_detail

// Result: 0 done, 1 cancelled, 2 not enough device memory, 3 error or asynchronous device
// error. A null queue or bridge, or a width or height below 1, gives 3 with nothing touched;
// 2^31 cells or more give 3 and an "Error: ..." text before the probe, with no memory report;
// an estimate beyond 64 bits gives 2 (no callback). Other errors before the run send no text.
template <class Run>
int32_t run_simulation_export(sycl::queue* queue, const InteropBridge* bridge, BridgeCopy& unit_bridge,
                              int32_t width, int32_t height, int64_t bytes_per_cell, Run&& run,
                              memory_report report = memory_report::on) noexcept {
    frame_detail::frame_state state{queue, bridge, &unit_bridge, report};
    const int32_t result = frame_detail::begin(state, width, height, bytes_per_cell);
    if (result != frame_detail::go_on) return result;
    return frame_detail::guarded_run(state, std::forward<Run>(run));
}

// The same frame for exports whose estimate is not a per-cell figure: `estimate` is the whole
// call's bytes, negative when it does not fit 64 bits (then 2, no callback).
template <class Run>
int32_t run_simulation_export_estimate(sycl::queue* queue, const InteropBridge* bridge, BridgeCopy& unit_bridge,
                                       int32_t width, int32_t height, int64_t estimate, Run&& run) noexcept {
    frame_detail::frame_state state{queue, bridge, &unit_bridge, memory_report::on};
    const int32_t result = frame_detail::begin_estimate(state, width, height, estimate);
    if (result != frame_detail::go_on) return result;
    return frame_detail::guarded_run(state, std::forward<Run>(run));
}

// The frame of an export without test allocation or memory report: the same bridge store,
// guarded run, texts, final wait with delivery and result codes. A null queue or bridge gives
// 3 with nothing touched.
template <class Run>
int32_t run_unprobed_export(sycl::queue* queue, const InteropBridge* bridge, BridgeCopy& unit_bridge,
                            Run&& run) noexcept {
    frame_detail::frame_state state{queue, bridge, &unit_bridge, memory_report::off};
    const int32_t result = frame_detail::begin_unprobed(state);
    if (result != frame_detail::go_on) return result;
    try {
        const InteropBridge bridge_copy = with_defaults(*bridge);
        return frame_detail::finish(state, std::forward<Run>(run)(*queue, bridge_copy));
    } catch (...) {
        return frame_detail::fail(state, std::current_exception());
    }
}

}  // namespace velun
