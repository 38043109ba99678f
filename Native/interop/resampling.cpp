/*
 * Halves float maps with the 1-3-3-1 magic kernel, one parallel row at a time, and can sharpen the
 * halved map with a 3×3 kernel. Each row splits into border columns, which go through
 * Map::sample_downsampled with clamping, and an interior loop that reads raw row pointers. Every
 * result is a new owning Map returned to the caller.
 */
#include "interop/resampling.h"

#include <algorithm>
#include <type_traits>

#include <tbb/parallel_for.h>

namespace {

// One row of the 1-3-3-1 halving. Columns whose four taps lie inside need no clamping and the
// loop vectorises; each cell still sums its sixteen products in sample_downsampled's order.
void downsample_row(const Map<float>& source, Map<float>& out, int y) {
    const int W = source.width, H = source.height;
    const float* r[4];
    // Rows are clamped once per output row; output row 0 reads fine rows 0, 0, 1 and 2.
    for (int j = 0; j < 4; ++j) r[j] = source.at(0, std::clamp(2 * y - 1 + j, 0, H - 1));
    float* o = out.at(0, y);
    // Coarse column x reads fine columns 2x - 1 to 2x + 2.
    const int inner_end = std::max(1, std::min(out.width, (W - 1) / 2));
    // Column 0 reads fine column -1, so it always needs clamping; the min skips it for an empty
    // output.
    for (int x = 0; x < std::min(1, out.width); ++x) o[x] = source.sample_downsampled(int2(x, y));
    constexpr float weights[4] = {1.0f, 3.0f, 3.0f, 1.0f};
    for (int x = 1; x < inner_end; ++x) {
        const int c = 2 * x - 1;
        float sum = 0.0f;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) sum += r[j][c + i] * (weights[i] * weights[j]);
        }
        // 0.015625 is 1/64, the sum of the sixteen weights (8 × 8), so a flat area keeps its
        // value.
        o[x] = sum * 0.015625f;
    }
    for (int x = inner_end; x < out.width; ++x) o[x] = source.sample_downsampled(int2(x, y));
}

}  // namespace

template <class T>
std::unique_ptr<Map<T>> resampling::downsample_map_magic(const Map<T>* source) {
    static_assert(std::is_same_v<T, float>);
    auto result = std::make_unique<Map<T>>(source->resolution >> 1);
    Map<T>& out = *result;
    // Each task writes only its own output row and reads the unchanged source, so rows need no
    // synchronisation.
    tbb::parallel_for(0, out.height, [&](int y) { downsample_row(*source, out, y); });
    return result;
}

template <class T>
std::unique_ptr<Map<T>> resampling::sharpen_map_magic(const Map<T>* source) {
    auto result = std::make_unique<Map<T>>(source->resolution);
    Map<T>& out = *result;
    const int W = source->resolution.width, H = source->resolution.height;
    // Corner weights 1/16, edge weights -3/8 and centre 2.25 sum to 0.25 - 1.5 + 2.25 = 1, so flat
    // areas are unchanged; clamped neighbours repeat the border cells.
    tbb::parallel_for(0, H, [&](int y) {
        const int up = std::max(y - 1, 0), down = std::min(y + 1, H - 1);
        for (int x = 0; x < W; ++x) {
            const int left = std::max(x - 1, 0), right = std::min(x + 1, W - 1);
            auto s = [&](int cx, int cy) { return *source->at(cx, cy); };
            const float corners = ((s(right, up) + s(left, up)) + s(left, down)) + s(right, down);
            const float edges = ((s(right, y) + s(x, up)) + s(left, y)) + s(x, down);
            *out.at(x, y) = (corners * 0.0625f - edges * 0.375f) + 2.25f * s(x, y);
        }
    });
    return result;
}

template <class T>
std::unique_ptr<Map<T>> resampling::downsample_map_magic_sharp(const Map<T>* source) {
    auto halved = downsample_map_magic(source);
    return sharpen_map_magic(halved.get());
}

// Only the float versions are emitted; sharpen_map_magic is instantiated through
// downsample_map_magic_sharp.
template std::unique_ptr<Map<float>> resampling::downsample_map_magic<float>(const Map<float>*);
template std::unique_ptr<Map<float>> resampling::downsample_map_magic_sharp<float>(const Map<float>*);
