/*
 * Routes the box-blur row kernel to one of four instruction-set builds. The process's level comes
 * from velun::cached_isa_level over the shared atomic, and widest_build turns it into a
 * kernel_build. That enum's value indexes a table of each build's entry points. box_blur_rows
 * calls the dispatched build, while the testing hooks call a caller-chosen build.
 */
#include "blur/blur_kernels.h"

#include "blur/kernel_build_entries.h"
#include "interop/isa_level.h"

namespace blur_kernels {

std::atomic<int32_t> cached_isa_level{-1};

namespace {

int32_t isa_level() { return velun::cached_isa_level(cached_isa_level); }

struct build_entries {
    // Rows one group of the build handles together: 1, 2, 4 or 8.
    int32_t lanes;
    decltype(&scalar::box_blur_rows) rows;
    decltype(&scalar::box_blur_rows_with_inverse) rows_with_inverse;
    decltype(&scalar::inverse) inverse;
};

// In kernel_build order.
constexpr build_entries builds[] = {
    {1, scalar::box_blur_rows, scalar::box_blur_rows_with_inverse, scalar::inverse},
    {2, sse42::box_blur_rows, sse42::box_blur_rows_with_inverse, sse42::inverse},
    {4, avx2::box_blur_rows, avx2::box_blur_rows_with_inverse, avx2::inverse},
    {8, avx512::box_blur_rows, avx512::box_blur_rows_with_inverse, avx512::inverse},
};

// The enum's value is the table index, so the table must stay in kernel_build order.
const build_entries& entries(kernel_build build) { return builds[int32_t(build)]; }

}  // namespace

// Only the two end values are checked; the cast in build_for_level relies on the two enums
// numbering builds alike.
static_assert(int32_t(kernel_build::scalar) == int32_t(velun::isa_build::baseline) &&
              int32_t(kernel_build::avx512) == int32_t(velun::isa_build::avx512));

kernel_build build_for_level(int32_t level) { return kernel_build(int32_t(velun::widest_build(level))); }

int32_t lanes_of(kernel_build build) { return entries(build).lanes; }

kernel_build dispatched_build() { return build_for_level(isa_level()); }

void box_blur_rows(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
                   int32_t first_row, int32_t num_rows) {
    entries(dispatched_build()).rows(src, dst, row_length, row_count, radius, first_row, num_rows);
}

namespace testing {

// Builds are ordered by widening instruction sets, so any index up to the dispatched one runs
// here.
bool runs_here(kernel_build build) { return int32_t(build) <= int32_t(dispatched_build()); }

void run(kernel_build build, const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
         int32_t first_row, int32_t num_rows) {
    entries(build).rows(src, dst, row_length, row_count, radius, first_row, num_rows);
}

void run_with_inverse(kernel_build build, const float* src, float* dst, int32_t row_length, int32_t row_count,
                      float radius, int32_t first_row, int32_t num_rows, float inverse) {
    entries(build).rows_with_inverse(src, dst, row_length, row_count, radius, first_row, num_rows, inverse);
}

float inverse(kernel_build build, float window_length) { return entries(build).inverse(window_length); }

}  // namespace testing

}  // namespace blur_kernels
