#pragma once

#include <atomic>
#include <cstdint>

namespace blur_kernels {

// Blurs rows first_row .. first_row + num_rows - 1 of `src` (row_length values each) with a box
// of fractional `radius` and writes value x of row y to dst[x * row_count + y]. Picks the widest
// build the processor runs. The caller guarantees radius >= 0, row_length >= 2 * floor(radius) + 2
// and at most 2^29 cells on either side.
void box_blur_rows(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
                   int32_t first_row, int32_t num_rows);

// The instruction-set level box_blur_rows dispatches on: -1 until its first call.
extern std::atomic<int32_t> cached_isa_level;

// The builds of the row kernel. `scalar` (one row at a time, baseline instructions) serves
// processors below SSE4.2.
enum class kernel_build : int32_t { scalar, sse42, avx2, avx512 };

kernel_build build_for_level(int32_t level);
int32_t lanes_of(kernel_build build);

// The build box_blur_rows runs in this process (the first call probes the level).
kernel_build dispatched_build();

// Test and benchmark hooks, never exported: run one build directly, optionally with a given
// inverse of the window length in place of the build's own estimate.
namespace testing {
bool runs_here(kernel_build build);
void run(kernel_build build, const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
         int32_t first_row, int32_t num_rows);
void run_with_inverse(kernel_build build, const float* src, float* dst, int32_t row_length, int32_t row_count,
                      float radius, int32_t first_row, int32_t num_rows, float inverse);
float inverse(kernel_build build, float window_length);
}  // namespace testing

}  // namespace blur_kernels
