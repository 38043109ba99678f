#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "interop/native_bridge.h"

namespace velun {

inline constexpr int64_t min_reported_bytes = 67108864;  // 64 MiB

// M = max(width * height * K, 64 MiB), the product formed in 64 bits; none for a size below 1
// or a product beyond 64 bits, which no tool can hold.
inline std::optional<int64_t> memory_figure(int32_t width, int32_t height, int64_t bytes_per_cell) {
    if (width < 1 || height < 1 || bytes_per_cell < 0) return std::nullopt;
    const int64_t cells = int64_t(width) * int64_t(height);
    if (bytes_per_cell != 0 && cells > INT64_MAX / bytes_per_cell) return std::nullopt;
    return std::max(cells * bytes_per_cell, min_reported_bytes);
}

// "Error: <problem>" through the host's bridge, for a record refused before the frame runs.
inline void report_refusal(const InteropBridge& bridge, const std::string& problem) noexcept {
    try {
        with_defaults(bridge).log_error(("Error: " + problem).c_str());
    } catch (...) {
    }
}

// Reports the release of M through native_bridge exactly once, however the scope ends.
class report_released_bytes {
public:
    explicit report_released_bytes(int64_t bytes) : bytes_(bytes) {}
    report_released_bytes(const report_released_bytes&) = delete;
    report_released_bytes& operator=(const report_released_bytes&) = delete;
    ~report_released_bytes() {
        try {
            native_bridge.load().memory_released(bytes_);
        } catch (...) {
        }
    }

private:
    int64_t bytes_;
};

// The frame of every CPU export that takes a bridge: store the host's record, announce the
// memory figure (when the export reports one), run the tool, announce the release; the release
// follows every announcement that was attempted, even one whose callback threw.
// `run` builds the algorithm object on its own stack, so it is gone before the release.
// Any exception becomes `failure`; nothing crosses the C boundary.
template <class Result, class Run>
Result run_native_export(const InteropBridge& bridge, std::optional<int64_t> figure, Result failure,
                         Run&& run) noexcept {
    try {
        if (figure) {
            native_bridge.store(bridge);
            report_released_bytes guard(*figure);
            with_defaults(bridge).memory_allocated(*figure);
            return std::forward<Run>(run)();
        }
        return std::forward<Run>(run)();
    } catch (...) {
        return failure;
    }
}

// The frame of the CPU exports that take no bridge: they announce the memory figure through
// whatever bridge another export stored last, and store none themselves.
template <class Result, class Run>
Result run_reporting_export(int64_t figure, Result failure, Run&& run) noexcept {
    try {
        // The release is set up first: a host whose callback throws has counted the figure.
        report_released_bytes guard(figure);
        with_defaults(native_bridge.load()).memory_allocated(figure);
        return std::forward<Run>(run)();
    } catch (...) {
        return failure;
    }
}

}  // namespace velun
