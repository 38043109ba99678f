#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

struct Resolution {
    int32_t width = 0;
    int32_t height = 0;

    // Pyramid levels: one arithmetic shift per level, odd sizes round down.
    Resolution operator>>(int n) const { return {width >> n, height >> n}; }
    bool operator==(const Resolution&) const = default;
    int64_t cells() const { return int64_t(width) * int64_t(height); }
};

struct float2 {
    float x = 0.0f;
    float y = 0.0f;
    float2() = default;
    float2(float x_, float y_) : x(x_), y(y_) {}
    explicit float2(float v) : x(v), y(v) {}
};
inline float2 operator*(float2 a, float s) { return {a.x * s, a.y * s}; }
inline float2 operator+(float2 a, float2 b) { return {a.x + b.x, a.y + b.y}; }

struct int2 {
    int32_t x = 0;
    int32_t y = 0;
    int2() = default;
    int2(int32_t x_, int32_t y_) : x(x_), y(y_) {}
};

// Divides by the larger magnitude; (0, 0) gives NaN components, as callers expect.
inline float2 normalize_by_max_component(float2 v) {
    float m = v.x < 0 ? -v.x : v.x;
    float n = v.y < 0 ? -v.y : v.y;
    float d = m > n ? m : n;
    return {v.x / d, v.y / d};
}

// A row-major grid handle over host memory or owning its buffer. Cell indices are formed
// in 64 bits, so grids of 2^31 cells or more do not wrap.
template <class T>
class Map {
public:
    T* data = nullptr;
    int32_t width = 0;  // also the row stride
    int32_t height = 0;
    bool owns_data = false;
    Resolution resolution;

    Map() = default;
    Map(Resolution r, T* external) : data(external), width(r.width), height(r.height), resolution(r) {}
    explicit Map(Resolution r) : width(r.width), height(r.height), owns_data(true), resolution(r) {
        if (r.width < 0 || r.height < 0) throw std::bad_array_new_length();
        data = new T[size_t(r.cells())];
    }
    // Zero clears bytes (so does -0.0, which compares equal); any other value is set cell by cell.
    template <class V, class = std::enable_if_t<std::is_arithmetic_v<T> && std::is_convertible_v<V, T>>>
    Map(Resolution r, V value) : Map(r) {
        const int64_t n = r.cells();
        if (T(value) == T(0)) {
            std::memset(static_cast<void*>(data), 0, size_t(n) * sizeof(T));
        } else {
            for (int64_t i = 0; i < n; ++i) data[i] = T(value);
        }
    }
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    ~Map() {
        if (owns_data) delete[] data;
    }

    int64_t cells() const { return resolution.cells(); }
    T* at(int64_t x, int64_t y) const { return data + (x + y * int64_t(width)); }
    T* at(int2 p) const { return at(p.x, p.y); }

    void clear() { std::memset(static_cast<void*>(data), 0, size_t(cells()) * sizeof(T)); }
    void fill(float2 v);

    // Magic-kernel halving value of coarse cell p (called on the finer map).
    float sample_downsampled(int2 p) const;
    // 9-3-3-1 doubling value of fine cell p (called on the coarse map).
    float sample_upsampled(int2 p) const;
};

// Zero clears bytes; any other value is written by a static parallel loop.
template <class T>
void Map<T>::fill(float2 v) {
    static_assert(std::is_same_v<T, float2>);
    const int64_t n = cells();
    if (n <= 0) return;
    if (v.x == 0.0f && v.y == 0.0f) {
        std::memset(static_cast<void*>(data), 0, size_t(n) * sizeof(T));
        return;
    }
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) data[i] = v;
}

namespace map_detail {
inline int clamp_index(int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); }
}  // namespace map_detail

template <class T>
float Map<T>::sample_downsampled(int2 p) const {
    static_assert(std::is_same_v<T, float>);
    const int W = resolution.width, H = resolution.height;
    // 2x and 2y lie inside for every coarse cell of the halved size; the clamp only
    // keeps a caller outside that range from reading past the map.
    const int c[4] = {map_detail::clamp_index(2 * p.x - 1, W - 1), map_detail::clamp_index(2 * p.x, W - 1),
                      map_detail::clamp_index(2 * p.x + 1, W - 1), map_detail::clamp_index(2 * p.x + 2, W - 1)};
    const int r[4] = {map_detail::clamp_index(2 * p.y - 1, H - 1), map_detail::clamp_index(2 * p.y, H - 1),
                      map_detail::clamp_index(2 * p.y + 1, H - 1), map_detail::clamp_index(2 * p.y + 2, H - 1)};
    const float a[4] = {1.0f, 3.0f, 3.0f, 1.0f};
    float sum = 0.0f;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            float w = a[i] * a[j];
            sum += *at(c[i], r[j]) * w;
        }
    }
    return sum * 0.015625f;
}

template <class T>
float Map<T>::sample_upsampled(int2 p) const {
    static_assert(std::is_same_v<T, float>);
    const int W = resolution.width, H = resolution.height;
    // The centre is clamped too: a finer level of odd size has one column (or row) past
    // twice this map, and its centre index would otherwise fall outside.
    const int cx = map_detail::clamp_index(p.x >> 1, W - 1);
    const int cy = map_detail::clamp_index(p.y >> 1, H - 1);
    const int nx = map_detail::clamp_index((p.x & 1) ? cx + 1 : cx - 1, W - 1);
    const int ny = map_detail::clamp_index((p.y & 1) ? cy + 1 : cy - 1, H - 1);
    return (((9.0f * *at(cx, cy) + 3.0f * *at(nx, cy)) + 3.0f * *at(cx, ny)) + *at(nx, ny)) * 0.0625f;
}
