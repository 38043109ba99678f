#include "interop/resampling.h"

#include <algorithm>

#include <tbb/parallel_for.h>

template <class T>
std::unique_ptr<Map<T>> resampling::downsample_map_magic(const Map<T>* source) {
    auto result = std::make_unique<Map<T>>(source->resolution >> 1);
    Map<T>& out = *result;
    tbb::parallel_for(0, out.height, [&](int y) {
        for (int x = 0; x < out.width; ++x) *out.at(x, y) = source->sample_downsampled(int2(x, y));
    });
    return result;
}

template <class T>
std::unique_ptr<Map<T>> resampling::sharpen_map_magic(const Map<T>* source) {
    auto result = std::make_unique<Map<T>>(source->resolution);
    Map<T>& out = *result;
    const int W = source->resolution.width, H = source->resolution.height;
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

template std::unique_ptr<Map<float>> resampling::downsample_map_magic<float>(const Map<float>*);
template std::unique_ptr<Map<float>> resampling::downsample_map_magic_sharp<float>(const Map<float>*);
