#include "blur/blur_kernels.h"

#include "blur/kernel_build_entries.h"
#include "interop/isa_level.h"

namespace blur_kernels {

std::atomic<int32_t> cached_isa_level{-1};

namespace {

// Threads racing through the first call all probe and all store the same level.
int32_t isa_level() {
    int32_t level = cached_isa_level.load(std::memory_order_relaxed);
    if (level < 0) {
        level = velun::detect_isa_level();
        cached_isa_level.store(level, std::memory_order_relaxed);
    }
    return level;
}

void enter(kernel_build build, const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
         int32_t first_row, int32_t num_rows) {
    switch (build) {
        case kernel_build::avx512:
            return avx512::box_blur_rows(src, dst, row_length, row_count, radius, first_row, num_rows);
        case kernel_build::avx2:
            return avx2::box_blur_rows(src, dst, row_length, row_count, radius, first_row, num_rows);
        case kernel_build::sse42:
            return sse42::box_blur_rows(src, dst, row_length, row_count, radius, first_row, num_rows);
        case kernel_build::scalar:
            return scalar::box_blur_rows(src, dst, row_length, row_count, radius, first_row, num_rows);
    }
}

}  // namespace

kernel_build build_for_level(int32_t level) {
    if (level >= 6) return kernel_build::avx512;
    if (level >= 4) return kernel_build::avx2;
    if (level >= 2) return kernel_build::sse42;
    return kernel_build::scalar;
}

int32_t lanes_of(kernel_build build) {
    switch (build) {
        case kernel_build::avx512: return 16;
        case kernel_build::avx2: return 8;
        case kernel_build::sse42: return 4;
        case kernel_build::scalar: break;
    }
    return 1;
}

void box_blur_rows(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
                   int32_t first_row, int32_t num_rows) {
    enter(build_for_level(isa_level()), src, dst, row_length, row_count, radius, first_row, num_rows);
}

namespace testing {

bool runs_here(kernel_build build) { return int32_t(build) <= int32_t(build_for_level(isa_level())); }

void run(kernel_build build, const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
         int32_t first_row, int32_t num_rows) {
    enter(build, src, dst, row_length, row_count, radius, first_row, num_rows);
}

void run_with_inverse(kernel_build build, const float* src, float* dst, int32_t row_length, int32_t row_count,
                      float radius, int32_t first_row, int32_t num_rows, float inverse) {
    switch (build) {
        case kernel_build::avx512:
            return avx512::box_blur_rows_with_inverse(src, dst, row_length, row_count, radius, first_row, num_rows,
                                                      inverse);
        case kernel_build::avx2:
            return avx2::box_blur_rows_with_inverse(src, dst, row_length, row_count, radius, first_row, num_rows,
                                                    inverse);
        case kernel_build::sse42:
            return sse42::box_blur_rows_with_inverse(src, dst, row_length, row_count, radius, first_row, num_rows,
                                                     inverse);
        case kernel_build::scalar:
            return scalar::box_blur_rows_with_inverse(src, dst, row_length, row_count, radius, first_row, num_rows,
                                                      inverse);
    }
}

float inverse(kernel_build build, float window_length) {
    switch (build) {
        case kernel_build::avx512: return avx512::inverse(window_length);
        case kernel_build::avx2: return avx2::inverse(window_length);
        case kernel_build::sse42: return sse42::inverse(window_length);
        case kernel_build::scalar: break;
    }
    return scalar::inverse(window_length);
}

}  // namespace testing

}  // namespace blur_kernels
