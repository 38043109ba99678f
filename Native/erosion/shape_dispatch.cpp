/*
 * Routes shape_row to the widest instruction-set build this processor runs. It indexes a table of
 * per-build entries by the isa_build value, so the table's order must match that enum. Test hooks
 * can run a chosen build directly.
 */
#include "erosion/shape_kernels.h"

namespace parallel_erosion {

namespace shape_kernels {

std::atomic<int32_t> cached_isa_level{-1};

namespace {

using row_kernel = decltype(&sse2::shape_row);

// In velun::isa_build order.
constexpr row_kernel builds[] = {sse2::shape_row, sse42::shape_row, avx2::shape_row, avx512::shape_row};

velun::isa_build widest() { return velun::widest_build(velun::cached_isa_level(cached_isa_level)); }

}  // namespace

namespace testing {

// This relies on the table order, in which a build runs here when its index is at or below the
// widest one.
bool runs_here(velun::isa_build build) { return int32_t(build) <= int32_t(widest()); }

void run(velun::isa_build build, const ShapeConstants& k, const float* up, const float* row, const float* down,
         float* change, int32_t width) {
    // This indexes the table without consulting runs_here.
    builds[int32_t(build)](k, up, row, down, change, width);
}

}  // namespace testing

}  // namespace shape_kernels

void shape_row(const ShapeConstants& k, const float* up, const float* row, const float* down, float* change,
               int32_t width) {
    shape_kernels::builds[int32_t(shape_kernels::widest())](k, up, row, down, change, width);
}

}  // namespace parallel_erosion
