#include "hydrology/simplex_noise.h"

#include <cmath>

namespace hydrology {
namespace {

// The twelve edge midpoints of a cube: the usual simplex gradient set.
constexpr float gradients[12][3] = {
    {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1}, {-1, 0, 1},
    {1, 0, -1}, {-1, 0, -1}, {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1},
};

// Integer lattice hash; unsigned arithmetic so that wrap-around is defined.
inline int gradient_index(int32_t seed, int32_t i, int32_t j, int32_t k) {
    uint32_t h = uint32_t(seed) * 0x27d4eb2du;
    h ^= uint32_t(i) * 0x8da6b343u;
    h ^= uint32_t(j) * 0xd8163841u;
    h ^= uint32_t(k) * 0xcb1ab31fu;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return int(h % 12u);
}

inline float corner(int32_t seed, int32_t i, int32_t j, int32_t k, float x, float y, float z) {
    float t = 0.6f - x * x - y * y - z * z;
    if (t <= 0.0f) return 0.0f;
    const float* g = gradients[gradient_index(seed, i, j, k)];
    t *= t;
    return t * t * (g[0] * x + g[1] * y + g[2] * z);
}

}  // namespace

float simplex_fractal_noise::single(int32_t seed, float x, float y, float z) {
    constexpr float skew = 1.0f / 3.0f;
    constexpr float unskew = 1.0f / 6.0f;

    const float s = (x + y + z) * skew;
    const int32_t i = int32_t(std::floor(x + s));
    const int32_t j = int32_t(std::floor(y + s));
    const int32_t k = int32_t(std::floor(z + s));
    const float t = float(i + j + k) * unskew;
    const float x0 = x - (float(i) - t);
    const float y0 = y - (float(j) - t);
    const float z0 = z - (float(k) - t);

    // Which of the six tetrahedra of the skewed cube holds the point.
    int i1, j1, k1, i2, j2, k2;
    if (x0 >= y0) {
        if (y0 >= z0) { i1 = 1; j1 = 0; k1 = 0; i2 = 1; j2 = 1; k2 = 0; }
        else if (x0 >= z0) { i1 = 1; j1 = 0; k1 = 0; i2 = 1; j2 = 0; k2 = 1; }
        else { i1 = 0; j1 = 0; k1 = 1; i2 = 1; j2 = 0; k2 = 1; }
    } else {
        if (y0 < z0) { i1 = 0; j1 = 0; k1 = 1; i2 = 0; j2 = 1; k2 = 1; }
        else if (x0 < z0) { i1 = 0; j1 = 1; k1 = 0; i2 = 0; j2 = 1; k2 = 1; }
        else { i1 = 0; j1 = 1; k1 = 0; i2 = 1; j2 = 1; k2 = 0; }
    }

    const float x1 = x0 - float(i1) + unskew, y1 = y0 - float(j1) + unskew, z1 = z0 - float(k1) + unskew;
    const float x2 = x0 - float(i2) + 2.0f * unskew, y2 = y0 - float(j2) + 2.0f * unskew,
                z2 = z0 - float(k2) + 2.0f * unskew;
    const float x3 = x0 - 1.0f + 3.0f * unskew, y3 = y0 - 1.0f + 3.0f * unskew, z3 = z0 - 1.0f + 3.0f * unskew;

    const float n = corner(seed, i, j, k, x0, y0, z0) + corner(seed, i + i1, j + j1, k + k1, x1, y1, z1) +
                    corner(seed, i + i2, j + j2, k + k2, x2, y2, z2) + corner(seed, i + 1, j + 1, k + 1, x3, y3, z3);
    return 32.0f * n;
}

float simplex_fractal_noise::at(float x, float y, float z) const {
    x *= frequency_;
    y *= frequency_;
    z *= frequency_;
    int32_t seed = seed_;
    float sum = single(seed, x, y, z);
    float amplitude = 1.0f;
    float bound = 1.0f;
    for (int octave = 1; octave < octaves_; ++octave) {
        x *= 2.0f;
        y *= 2.0f;
        z *= 2.0f;
        amplitude *= 0.5f;
        bound += amplitude;
        seed = int32_t(uint32_t(seed) + 1u);  // wraps instead of overflowing
        sum += single(seed, x, y, z) * amplitude;
    }
    return sum * (1.0f / bound);
}

void simplex_fractal_noise::fill_row(float* out, int32_t count, float y, float z) const {
    for (int32_t x = 0; x < count; ++x) out[x] = at(float(x), y, z);
}

}  // namespace hydrology
