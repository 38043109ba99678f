#pragma once

#include <memory>

#include "interop/map.h"

// Factor-two resampling with the magic kernel: halving by [1 3 3 1]^2 / 64 (optionally
// sharpened), doubling by 9-3-3-1 / 16 through Map::sample_upsampled.
class resampling {
public:
    template <class T>
    static std::unique_ptr<Map<T>> downsample_map_magic(const Map<T>* source);
    template <class T>
    static std::unique_ptr<Map<T>> downsample_map_magic_sharp(const Map<T>* source);

private:
    template <class T>
    static std::unique_ptr<Map<T>> sharpen_map_magic(const Map<T>* source);
};
