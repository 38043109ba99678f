#include "hydrology/simplex_noise.h"

#include <cmath>

namespace hydrology {
namespace {

// Lattice steps are kept premultiplied by these primes, so a corner's offset is one addition.
constexpr int32_t x_prime = 1619, y_prime = 31337, z_prime = 6971;

constexpr float skew = 1.0f / 3.0f;
constexpr float unskew = 1.0f / 6.0f;
constexpr float last_corner = 3.0f / 6.0f - 1.0f;

inline int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
inline int32_t wrap_mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

// The vector conversions answer INT32_MIN outside the int range, where a C++ cast is undefined.
inline bool fits_int(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }
inline int32_t convert_like_vector(float v) { return fits_int(v) ? int32_t(v) : INT32_MIN; }

// The SSE2 build floors through a truncating conversion: +0 for -0, and wrong beyond the int range.
inline float floor_for(noise_level level, float a) {
    if (level != noise_level::sse2) return std::floor(a);
    const float truncated = float(fits_int(a) ? int32_t(a) : INT32_MIN);
    return truncated - (a < truncated ? 1.0f : 0.0f);
}

inline int32_t hash(int32_t seed, int32_t x, int32_t y, int32_t z) {
    int32_t h = seed ^ x ^ y ^ z;
    h = wrap_mul(wrap_mul(wrap_mul(h, h), 60493), h);
    return (h >> 13) ^ h;
}

// Twelve cube-edge gradients picked from the hash's low bits, the signs from bits 0 and 1.
inline float gradient_dot(int32_t seed, int32_t xi, int32_t yi, int32_t zi, float x, float y, float z) {
    const int32_t h = hash(seed, xi, yi, zi);
    const int32_t h13 = h & 13;
    const float u = h13 < 8 ? x : y;
    const float v = h13 < 2 ? y : (h13 == 12 ? x : z);
    return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
}

// 0.6 - x² - y² - z²; the AVX2 build rounds once per term.
template <bool fused>
inline float falloff(float x, float y, float z) {
    if constexpr (fused) return std::fma(-z, z, std::fma(-y, y, std::fma(-x, x, 0.6f)));
    return 0.6f - x * x - y * y - z * z;
}

template <bool fused>
float simplex(noise_level level, int32_t seed, float x, float y, float z) {
    const float f = skew * (x + y + z);
    const float xs = floor_for(level, x + f), ys = floor_for(level, y + f), zs = floor_for(level, z + f);
    const int32_t i = wrap_mul(convert_like_vector(xs), x_prime);
    const int32_t j = wrap_mul(convert_like_vector(ys), y_prime);
    const int32_t k = wrap_mul(convert_like_vector(zs), z_prime);

    const float g = unskew * (xs + ys + zs);
    const float x0 = x - (xs - g), y0 = y - (ys - g), z0 = z - (zs - g);

    // Which of the six tetrahedra of the skewed cube holds the point.
    const bool x_ge_y = x0 >= y0, y_ge_z = y0 >= z0, x_ge_z = x0 >= z0;
    const bool i1 = x_ge_y && x_ge_z, j1 = !x_ge_y && y_ge_z, k1 = !x_ge_z && !y_ge_z;
    const bool i2 = x_ge_y || x_ge_z, j2 = !x_ge_y || y_ge_z, k2 = !(x_ge_z && y_ge_z);

    // A step not taken subtracts +0, as the masked vector subtraction does.
    const auto step = [](bool taken) { return taken ? 1.0f : 0.0f; };
    const float x1 = (x0 - step(i1)) + unskew, y1 = (y0 - step(j1)) + unskew, z1 = (z0 - step(k1)) + unskew;
    const float x2 = (x0 - step(i2)) + skew, y2 = (y0 - step(j2)) + skew, z2 = (z0 - step(k2)) + skew;
    const float x3 = x0 + last_corner, y3 = y0 + last_corner, z3 = z0 + last_corner;

    const auto corner = [seed](float t, int32_t ci, int32_t cj, int32_t ck, float cx, float cy, float cz) {
        // A corner out of reach adds +0, as the vector code masks it.
        if (!(t >= 0.0f)) return 0.0f;
        t *= t;
        return t * t * gradient_dot(seed, ci, cj, ck, cx, cy, cz);
    };
    const auto prime_if = [](bool taken, int32_t prime) { return taken ? prime : 0; };
    const float v0 = corner(falloff<fused>(x0, y0, z0), i, j, k, x0, y0, z0);
    const float v1 = corner(falloff<fused>(x1, y1, z1), wrap_add(i, prime_if(i1, x_prime)),
                            wrap_add(j, prime_if(j1, y_prime)), wrap_add(k, prime_if(k1, z_prime)), x1, y1, z1);
    const float v2 = corner(falloff<fused>(x2, y2, z2), wrap_add(i, prime_if(i2, x_prime)),
                            wrap_add(j, prime_if(j2, y_prime)), wrap_add(k, prime_if(k2, z_prime)), x2, y2, z2);
    const float v3 = corner(falloff<fused>(x3, y3, z3), wrap_add(i, x_prime), wrap_add(j, y_prime),
                            wrap_add(k, z_prime), x3, y3, z3);
    // The far corners are summed first, in the order the vector code adds them.
    return 32.0f * (((v3 + v2) + v1) + v0);
}

template <bool fused>
float fractal(noise_level level, int32_t seed, int octaves, float bounding, float x, float y, float z) {
    float sum = simplex<fused>(level, seed, x, y, z);
    float amplitude = 1.0f;
    for (int octave = 1; octave < octaves; ++octave) {
        x *= 2.0f;
        y *= 2.0f;
        z *= 2.0f;
        seed = wrap_add(seed, 1);
        amplitude *= 0.5f;
        const float layer = simplex<fused>(level, seed, x, y, z);
        if constexpr (fused)
            sum = std::fma(layer, amplitude, sum);
        else
            sum = layer * amplitude + sum;
    }
    return sum * bounding;
}

float fractal_bounding(int octaves) {
    float amplitude = 0.5f, total = 1.0f;
    for (int octave = 1; octave < octaves; ++octave) {
        total += amplitude;
        amplitude *= 0.5f;
    }
    return 1.0f / total;
}

constexpr bool bit(uint64_t word, int n) { return (word >> n) & 1u; }

}  // namespace

noise_level noise_level_from(const velun::cpuid_words& w) {
    // Leaf 1 EDX bit 26 SSE2; ECX bits 12 FMA, 19 SSE4.1, 26 XSAVE, 27 OSXSAVE, 28 AVX; leaf 7 EBX bit 5 AVX2.
    if (w.max_basic_leaf < 1 || !bit(w.leaf1_edx, 26) || !bit(w.leaf1_ecx, 19)) return noise_level::sse2;
    const bool avx = bit(w.leaf1_ecx, 26) && bit(w.leaf1_ecx, 27) && bit(w.leaf1_ecx, 28) && (w.xcr0 & 0x6) == 0x6;
    if (!avx || w.max_basic_leaf < 7) return noise_level::sse41;
    return bit(w.leaf1_ecx, 12) && bit(w.leaf7_ebx, 5) ? noise_level::avx2 : noise_level::sse41;
}

noise_level detected_noise_level() {
    static const noise_level level = noise_level_from(velun::read_cpuid_words());
    return level;
}

simplex_fractal_noise::simplex_fractal_noise(int32_t seed, float frequency, int octaves, noise_level level)
    : seed_(seed), frequency_(frequency), octaves_(octaves), level_(level), bounding_(fractal_bounding(octaves)) {}

float simplex_fractal_noise::single(int32_t seed, float x, float y, float z, noise_level level) {
    return level == noise_level::avx2 ? simplex<true>(level, seed, x, y, z) : simplex<false>(level, seed, x, y, z);
}

float simplex_fractal_noise::at(float x, float y, float z) const {
    x *= frequency_;
    y *= frequency_;
    z *= frequency_;
    return level_ == noise_level::avx2 ? fractal<true>(level_, seed_, octaves_, bounding_, x, y, z)
                                       : fractal<false>(level_, seed_, octaves_, bounding_, x, y, z);
}

void simplex_fractal_noise::fill_row(float* out, int32_t count, float y, float z) const {
    for (int32_t x = 0; x < count; ++x) out[x] = at(float(x), y, z);
}

}  // namespace hydrology
