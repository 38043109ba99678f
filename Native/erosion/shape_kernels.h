#pragma once

#include <atomic>
#include <cstdint>

#include "erosion/shape_build_entries.h"
#include "interop/isa_level.h"

namespace parallel_erosion {

// Writes the shaping change of every cell of a row of `width` cells to `change`, from the row and
// the rows above and below it (a grid's edge row passes itself). Picks the widest build the
// processor runs; every build gives the same bits.
void shape_row(const ShapeConstants& k, const float* up, const float* row, const float* down, float* change,
               int32_t width);

namespace shape_kernels {

// The instruction-set level shape_row dispatches on: -1 until its first call.
extern std::atomic<int32_t> cached_isa_level;

// Test hooks, never exported: run one build directly (the baseline build is the sse2 one).
namespace testing {
bool runs_here(velun::isa_build build);
void run(velun::isa_build build, const ShapeConstants& k, const float* up, const float* row, const float* down,
         float* change, int32_t width);
}  // namespace testing

}  // namespace shape_kernels

}  // namespace parallel_erosion
