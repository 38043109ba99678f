// Values the erosion driver prepares once per run and once per level, captured by value by
// the kernels of a level.
#pragma once

#include <cstdint>

namespace parallel_erosion {

// The path height a particle carries before its first trace: the float with bit pattern
// 0xC97423FE (-999999.875). Anything not above -999999 counts as unset.
inline constexpr float unset_path_height = -999999.9f;
inline constexpr float unset_path_height_limit = -999999.0f;

inline constexpr int trace_capacity = 12;     // points a tracing call may write
inline constexpr int steps_per_call = 11;     // loop points; the 12th is the appended end
inline constexpr uint32_t direction_count = 32;
inline constexpr uint32_t direction_mask = 31;

struct RunState {
    int32_t level_count = 0;
    int32_t levels_done = 0;
    float log2_ratio = 0.0f;
    float shape_offset = 0.0f;
    float tan_steep = 0.0f;
    float tan_low_slope = 0.0f;
    float tan_band = 0.0f;
    float level_strength = 0.0f;
    float level_shape_strength = 0.0f;
    float level_shape_gain = 0.0f;
};

}  // namespace parallel_erosion
