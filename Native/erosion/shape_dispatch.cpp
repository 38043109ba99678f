#include "erosion/shape_kernels.h"

#include "interop/isa_level.h"

namespace parallel_erosion {

namespace shape_kernels {

std::atomic<int32_t> cached_isa_level{-1};

namespace {

using row_kernel = decltype(&sse2::shape_row);

// In kernel_build order.
constexpr row_kernel builds[] = {sse2::shape_row, sse42::shape_row, avx2::shape_row, avx512::shape_row};

// Threads racing through the first call all probe and all store the same level.
int32_t isa_level() {
    int32_t level = cached_isa_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = velun::detect_isa_level();
        cached_isa_level.store(level, std::memory_order_relaxed);
    }
    return level;
}

}  // namespace

kernel_build build_for_level(int32_t level) {
    if (level >= 6) return kernel_build::avx512;
    if (level >= 4) return kernel_build::avx2;
    if (level >= 2) return kernel_build::sse42;
    return kernel_build::sse2;
}

namespace testing {

bool runs_here(kernel_build build) { return int32_t(build) <= int32_t(build_for_level(isa_level())); }

void run(kernel_build build, const ShapeConstants& k, const float* up, const float* row, const float* down,
         float* change, int32_t width) {
    builds[int32_t(build)](k, up, row, down, change, width);
}

}  // namespace testing

}  // namespace shape_kernels

void shape_row(const ShapeConstants& k, const float* up, const float* row, const float* down, float* change,
               int32_t width) {
    using namespace shape_kernels;
    builds[int32_t(build_for_level(isa_level()))](k, up, row, down, change, width);
}

}  // namespace parallel_erosion
