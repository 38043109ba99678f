// Device functions shared by every rasterizer kernel: coverage and height of a pixel, triangle
// values, atomic float maximum, bilinear samples with clamped corners.
#pragma once

#include <cfloat>
#include <cstdint>

#include <sycl/sycl.hpp>

#include "mesh_rasterizer/types.h"

namespace mesh_rasterizer {

inline constexpr float lowest_height = -FLT_MAX;

inline void compute_barycentric_weights(const vec2& a, const vec2& b, const vec2& c, const vec2& p, float& u,
                                        float& v, float& w) {
    const float e1x = b.x - a.x, e1y = b.y - a.y;
    const float e2x = c.x - a.x, e2y = c.y - a.y;
    const float qx = p.x - a.x, qy = p.y - a.y;
    const float d00 = e1x * e1x + e1y * e1y;
    const float d01 = e1x * e2x + e1y * e2y;
    const float d11 = e2x * e2x + e2y * e2y;
    const float d20 = qx * e1x + qy * e1y;
    const float d21 = qx * e2x + qy * e2y;
    const float denom = d00 * d11 - d01 * d01;
    v = (d11 * d20 - d01 * d21) / denom;
    w = (d00 * d21 - d01 * d20) / denom;
    u = 1.0f - (v + w);
}

// The triangle grown by 1.005 about its centroid, so shared edges leave no gaps.
struct grown_triangle {
    vec2 a, b, c;
};

inline grown_triangle grow(vec2 a, vec2 b, vec2 c) {
    const float gx = (a.x + b.x + c.x) * 0.33333334f;
    const float gy = (a.y + b.y + c.y) * 0.33333334f;
    auto g = [&](vec2 p) { return vec2{gx + 1.005f * (p.x - gx), gy + 1.005f * (p.y - gy)}; };
    return {g(a), g(b), g(c)};
}

// The grown triangle with the parts of its weights that do not depend on the point, formed
// once per triangle; height() then does exactly barycentric_interpolation's arithmetic.
struct prepared_triangle {
    float ax, ay, e1x, e1y, e2x, e2y, d00, d01, d11, denom, za, zb, zc;

    prepared_triangle(vec2 a, float z0, vec2 b, float z1, vec2 c, float z2) : za(z0), zb(z1), zc(z2) {
        const grown_triangle t = grow(a, b, c);
        ax = t.a.x, ay = t.a.y;
        e1x = t.b.x - t.a.x, e1y = t.b.y - t.a.y;
        e2x = t.c.x - t.a.x, e2y = t.c.y - t.a.y;
        d00 = e1x * e1x + e1y * e1y;
        d01 = e1x * e2x + e1y * e2y;
        d11 = e2x * e2x + e2y * e2y;
        denom = d00 * d11 - d01 * d01;
    }

    float height(const vec2& p) const {
        const float qx = p.x - ax, qy = p.y - ay;
        const float d20 = qx * e1x + qy * e1y;
        const float d21 = qx * e2x + qy * e2y;
        const float v = (d11 * d20 - d01 * d21) / denom;
        const float w = (d00 * d21 - d01 * d20) / denom;
        const float u = 1.0f - (v + w);
        if (!(u >= 0.0f) || !(v >= 0.0f) || !(w >= 0.0f)) return lowest_height;
        return u * za + v * zb + w * zc;
    }
};

// Height at p, or lowest_height outside the grown triangle (a NaN weight counts as outside).
inline float barycentric_interpolation(vec2 a, float za, vec2 b, float zb, vec2 c, float zc, const vec2& p) {
    return prepared_triangle(a, za, b, zb, c, zc).height(p);
}

// The pseudo-random value of triangle t, in [0, 1].
inline float triangle_value(uint32_t t) {
    uint32_t x = t == 0 ? 0xA2351342u : t;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const uint32_t r = x * 0x2545F381u - 1u;
    return float(r) * 2.3283064e-10f;
}

// Raises cell to v when v is larger, on the float's bit pattern; true when this call raised it.
inline bool atomic_max(float& cell, float v) {
    sycl::atomic_ref<uint32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                     sycl::access::address_space::global_space>
        ref(*reinterpret_cast<uint32_t*>(&cell));
    uint32_t seen = ref.load();
    while (v > sycl::bit_cast<float>(seen)) {
        if (ref.compare_exchange_weak(seen, sycl::bit_cast<uint32_t>(v))) return true;
    }
    return false;
}

// Lower and upper corner of a bilinear tap along one axis of n cells: the lower corner is the
// truncated coordinate raised to at least 0, the upper the next one limited to n - 1; both
// are then kept inside 0 .. n - 1, so no coordinate reads outside the grid.
struct taps {
    int32_t c0, c1;
    float f;
};

inline taps bilinear_taps(float u, int32_t n) {
    // Beyond the 32-bit range (or NaN) the conversion is undefined: clip in float first.
    const float clipped = sycl::fmin(sycl::fmax(u, -2.0f), float(n) + 1.0f);
    const int32_t t = u != u ? 0 : int32_t(clipped);
    if (t < 0 || t >= n) {
        // A corner would leave the grid: the nearest border cell, unblended.
        const int32_t c = t < 0 ? 0 : n - 1;
        return {c, c, 0.0f};
    }
    const int32_t c1 = t + 1 < n ? t + 1 : n - 1;
    return {t, c1, u - float(t)};
}

// (1 - fx)·a + fx·b per row, then the rows by fy as top + fy·(bottom − top).
template <class Read>
float bilinear_sample(const Read& read, float u, float v, int32_t w, int32_t h) {
    const taps x = bilinear_taps(u, w), y = bilinear_taps(v, h);
    const float top = (1.0f - x.f) * read(y.c0, x.c0) + x.f * read(y.c0, x.c1);
    const float bottom = (1.0f - x.f) * read(y.c1, x.c0) + x.f * read(y.c1, x.c1);
    return top + y.f * (bottom - top);
}

}  // namespace mesh_rasterizer
