// Gradient noise for the warp textures that roughen every rock piece.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

namespace debris {

inline constexpr uint32_t noise_columns = 256;
inline constexpr uint32_t noise_rows = 512;  // the stamping reads windows of `noise_columns` rows

namespace noise_detail {

inline float mod289(float z) { return z - sycl::floor(z * (1.0f / 289.0f)) * 289.0f; }
inline float permute(float z) { return mod289((34.0f * z + 10.0f) * z); }
inline float frac(float z) { return z - sycl::floor(z); }
inline float fade(float t) { return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f); }
inline float mix(float a, float b, float t) { return a * (1.0f - t) + b * t; }

inline float corner(float ix, float iy, float fx, float fy) {
    const float i = permute(permute(ix) + iy);
    float gx = 2.0f * frac(i * (1.0f / 41.0f)) - 1.0f;
    const float gy = sycl::fabs(gx) - 0.5f;
    gx = gx - sycl::floor(gx + 0.5f);
    const float norm = 1.7928429f - 0.85373473f * (gx * gx + gy * gy);
    return (gx * norm) * fx + (gy * norm) * fy;
}

}  // namespace noise_detail

// Perlin gradient noise in its mod-289 form, scaled to about [-1, 1]; 0 at lattice points.
inline float gradient_noise(float x, float y) {
    using namespace noise_detail;
    const float x0 = sycl::floor(x), y0 = sycl::floor(y);
    const float ix0 = mod289(x0), ix1 = mod289(x0 + 1.0f), iy0 = mod289(y0), iy1 = mod289(y0 + 1.0f);
    const float fx0 = x - x0, fx1 = fx0 - 1.0f, fy0 = y - y0, fy1 = fy0 - 1.0f;
    const float n00 = corner(ix0, iy0, fx0, fy0), n10 = corner(ix1, iy0, fx1, fy0);
    const float n01 = corner(ix0, iy1, fx0, fy1), n11 = corner(ix1, iy1, fx1, fy1);
    const float u = fade(fx0), v = fade(fy0);
    return 2.3f * mix(mix(n00, n10, u), mix(n01, n11, u), v);
}

// Six octaves at texel (row, column) of a texture `columns` wide, moved apart by the seed.
inline float warp_noise(uint32_t row, uint32_t column, uint32_t seed, uint32_t columns) {
    constexpr float weight[6] = {0.8f, 0.8f, 0.4f, 0.2f, 0.1f, 0.05f};
    float frequency = 6.0f / float(columns);
    float value = 0.0f;
    for (uint32_t k = 0; k < 6; ++k) {
        const float x = frequency * float(column + k * (seed + 7u));
        const float y = frequency * float(row + k * (seed + 3u));
        value += weight[k] * gradient_noise(x, y);
        frequency = frequency * 2.0f;
    }
    return value;
}

// The two texture seeds of a run: the index hash of indices 0 and 1 under the run's seed.
inline uint32_t texture_seed_a(uint32_t seed) { return ((seed ^ 0x050C5D1Fu) * 16777619u) % 431u; }
inline uint32_t texture_seed_b(uint32_t seed) { return ((seed ^ 0x040C5B8Cu) * 16777619u) % 479u; }

}  // namespace debris
