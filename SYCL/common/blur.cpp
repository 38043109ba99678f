/*
 * Blurs each row of a square grid with a box of fractional radius, one work item per row. Each
 * work item keeps a running sum that slides one cell per output. Indices past either end read the
 * end cell, and only the two edge loops pay for that clamping.
 */
#include "common/blur.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace blur::detail {

template <bool ClampEdges, bool Transpose>
void fastblur_half_pass(sycl::queue& queue, const float* in, float* out, int32_t n, float radius) {
    static_assert(ClampEdges, "only the pass with clamped row ends exists");
    if (n <= 0) return;
    // Radius 2.5 gives a = 2 whole cells on each side and f = 0.5 for the next cell out; w divides
    // by the total weight 2 * radius + 1 = 6.
    const int32_t a = int32_t(std::trunc(radius));
    const float f = radius - std::trunc(radius);
    const float one_minus_f = 1.0f - f;
    const float w = 1.0f / (2.0f * radius + 1.0f);
    queue.parallel_for(sycl::range<1>(size_t(n)), [=](sycl::item<1> item) {
        const size_t y = item[0];
        const size_t size = size_t(n);
        const int64_t last = int64_t(n) - 1;
        const float* row = in + y * size;
        auto clamped = [row, last](int64_t k) { return row[k < 0 ? 0 : (k > last ? last : k)]; };
        auto put = [out, y, size](int64_t j, float value) {
            if constexpr (Transpose)
                out[size_t(j) * size + y] = value;
            else
                out[y * size + size_t(j)] = value;
        };

        // The first window counts row[0] itself plus a whole and one fractional cell to its left,
        // all clamped to row[0], hence weight radius + 1.
        float sum = (radius + 1.0f) * row[0];
        for (int64_t k = 1; k <= a; ++k) sum += clamped(k);
        sum += f * clamped(int64_t(a) + 1);
        put(0, sum * w);

        // Outputs [1, middle_begin) leave from the clamped left end, [middle_end, n) enter
        // from the clamped right end; in between no index is clamped. A row shorter than
        // 2a + 2 has no middle and is walked with every index clamped.
        const int64_t middle_begin = a < 0 ? n : std::min<int64_t>(int64_t(a) + 2, n);
        // The unclamped middle needs j - a - 2 >= 0 and j + a + 1 <= n - 1: with n = 10 and a = 2
        // it is [4, 7).
        const int64_t middle_end = a < 0 ? n : std::max<int64_t>(middle_begin, int64_t(n) - a - 1);
        for (int64_t j = 1; j < middle_begin; ++j) {
            // Moving from j - 1 to j, cell j + a rises from weight f to 1 and j - a - 1 falls from
            // 1 to f; then j + a + 1 enters and j - a - 2 leaves at weight f.
            sum = sycl::fma(one_minus_f, clamped(j + a) - clamped(j - a - 1), sum);
            sum = sycl::fma(f, clamped(j + a + 1) - clamped(j - a - 2), sum);
            put(j, sum * w);
        }
        for (int64_t j = middle_begin; j < middle_end; ++j) {
            sum = sycl::fma(one_minus_f, row[j + a] - row[j - a - 1], sum);
            sum = sycl::fma(f, row[j + a + 1] - row[j - a - 2], sum);
            put(j, sum * w);
        }
        for (int64_t j = middle_end; j < n; ++j) {
            sum = sycl::fma(one_minus_f, clamped(j + a) - clamped(j - a - 1), sum);
            sum = sycl::fma(f, clamped(j + a + 1) - clamped(j - a - 2), sum);
            put(j, sum * w);
        }
    });
}

template void fastblur_half_pass<true, false>(sycl::queue&, const float*, float*, int32_t, float);
template void fastblur_half_pass<true, true>(sycl::queue&, const float*, float*, int32_t, float);

}  // namespace blur::detail
