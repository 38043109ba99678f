// The per-row lighting kernels, compiled once per instruction-set build (Native/lighting/CMakeLists.txt).
// The 8- and 16-lane builds fuse a multiply-add at the places listed in `fused`'s callers and
// nowhere else; the 4-lane builds round every product and sum.
#include <immintrin.h>
#include <stdint.h>

#include "lighting/kernel_build_entries.h"

// GCC 12's AVX-512 intrinsics seed their "undefined" operands with themselves.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#ifndef VELUN_ISA_BUILD
#error "compiled only through velun_isa_builds"
#endif

namespace lighting_kernels::VELUN_ISA_BUILD {

namespace {

#define VELUN_INLINE inline __attribute__((always_inline))

#if defined(__AVX512F__)
// One register of 32-bit floats: 512, 256 or 128 bits divided by 32.
constexpr int L = 16;
#elif defined(__AVX2__)
constexpr int L = 8;
#else
constexpr int L = 4;
#endif

// GCC vector types of L lanes. Arithmetic and comparisons act lane by lane, and casts to the
// native register types reinterpret the bits.
typedef float vf __attribute__((vector_size(4 * L)));
typedef int32_t vi __attribute__((vector_size(4 * L)));

#if defined(__AVX512F__)
typedef __m512 native_f;
VELUN_INLINE vf load_full(const float* p) { return (vf)_mm512_loadu_ps(p); }
VELUN_INLINE vi load_full(const int32_t* p) { return (vi)_mm512_loadu_si512(p); }
VELUN_INLINE void store_full(float* p, vf v) { _mm512_storeu_ps(p, (native_f)v); }
VELUN_INLINE vf fused(vf a, vf b, vf c) { return (vf)_mm512_fmadd_ps((native_f)a, (native_f)b, (native_f)c); }
VELUN_INLINE vf fused_neg(vf a, vf b, vf c) { return (vf)_mm512_fnmadd_ps((native_f)a, (native_f)b, (native_f)c); }
// The AVX-512 estimate carries about 14 bits and the others about 12; normals_row refines it with
// one Newton step.
VELUN_INLINE vf estimate(vf x) { return (vf)_mm512_rcp14_ps((native_f)x); }
VELUN_INLINE vf root(vf x) { return (vf)_mm512_sqrt_ps((native_f)x); }
// The hardware max returns its second operand when either is NaN, so a NaN lane becomes 0, which
// gives diffuse_row its NaN rule.
VELUN_INLINE vf at_least_zero(vf x) { return (vf)_mm512_max_ps((native_f)x, _mm512_setzero_ps()); }
#elif defined(__AVX2__)
typedef __m256 native_f;
VELUN_INLINE vf load_full(const float* p) { return (vf)_mm256_loadu_ps(p); }
VELUN_INLINE vi load_full(const int32_t* p) { return (vi)_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VELUN_INLINE void store_full(float* p, vf v) { _mm256_storeu_ps(p, (native_f)v); }
VELUN_INLINE vf fused(vf a, vf b, vf c) { return (vf)_mm256_fmadd_ps((native_f)a, (native_f)b, (native_f)c); }
VELUN_INLINE vf fused_neg(vf a, vf b, vf c) { return (vf)_mm256_fnmadd_ps((native_f)a, (native_f)b, (native_f)c); }
VELUN_INLINE vf estimate(vf x) { return (vf)_mm256_rcp_ps((native_f)x); }
VELUN_INLINE vf root(vf x) { return (vf)_mm256_sqrt_ps((native_f)x); }
VELUN_INLINE vf at_least_zero(vf x) { return (vf)_mm256_max_ps((native_f)x, _mm256_setzero_ps()); }
#else
typedef __m128 native_f;
VELUN_INLINE vf load_full(const float* p) { return (vf)_mm_loadu_ps(p); }
VELUN_INLINE vi load_full(const int32_t* p) { return (vi)_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VELUN_INLINE void store_full(float* p, vf v) { _mm_storeu_ps(p, (native_f)v); }
VELUN_INLINE vf fused(vf a, vf b, vf c) { return a * b + c; }
VELUN_INLINE vf fused_neg(vf a, vf b, vf c) { return c - a * b; }
VELUN_INLINE vf estimate(vf x) { return (vf)_mm_rcp_ps((native_f)x); }
VELUN_INLINE vf root(vf x) { return (vf)_mm_sqrt_ps((native_f)x); }
VELUN_INLINE vf at_least_zero(vf x) { return (vf)_mm_max_ps((native_f)x, _mm_setzero_ps()); }
#endif

// Adding a scalar to a zero vector broadcasts it to every lane.
VELUN_INLINE vf splat(float v) { return vf{} + v; }

// Cells x0 .. x0 + active - 1 of a row; the lanes past `active` neither read nor write.
struct group {
    int32_t x0, active;
    bool full() const { return active == L; }
};

template <class T, class V>
VELUN_INLINE V load(const T* row, group g) {
    // A partial tail group reads only its active lanes and leaves the rest 0, so no load runs past
    // the row end.
    if (g.full()) return load_full(row + g.x0);
    V v = {};
    for (int l = 0; l < g.active; ++l) v[l] = row[g.x0 + l];
    return v;
}

// Cells x + shift, clamped to the row.
VELUN_INLINE vf load_shifted(const float* row, int32_t width, group g, int32_t shift) {
    // The full load is taken only when the whole shifted window lies inside the row. Otherwise
    // each lane clamps, so with shift -1 cell 0 takes itself as its left neighbour.
    if (g.full() && g.x0 + shift >= 0 && g.x0 + L - 1 + shift <= width - 1) return load_full(row + g.x0 + shift);
    vf v = {};
    for (int l = 0; l < g.active; ++l) {
        int32_t x = g.x0 + l + shift;
        x = x < 0 ? 0 : (x > width - 1 ? width - 1 : x);
        v[l] = row[x];
    }
    return v;
}

VELUN_INLINE void store(float* row, group g, vf v) {
    if (g.full()) return store_full(row + g.x0, v);
    for (int l = 0; l < g.active; ++l) row[g.x0 + l] = v[l];
}

template <class Body>
VELUN_INLINE void for_groups(int32_t width, Body body) {
    // Width 10 with 4 lanes gives groups (0, 4), (4, 4) and (8, 2); width 0 gives none.
    for (int32_t x0 = 0; x0 < width; x0 += L) body(group{x0, width - x0 < L ? width - x0 : L});
}

}  // namespace

extern const int32_t lanes = L;

void normals_row(int32_t width, int32_t height, float scale_x, float scale_y, float vertical, const float* heights,
                 float* normal_x, float* normal_y, float* normal_z, int32_t row) {
    // Rows clamp as well, so row 0 uses itself as its previous row and the last row as its next.
    const int32_t yp = row > 0 ? row - 1 : 0;
    const int32_t yn = row + 1 > height - 1 ? height - 1 : row + 1;
    const float* hp = heights + yp * width;
    const float* hc = heights + row * width;
    const float* hn = heights + yn * width;
    const int32_t offset = row * width;
    for_groups(width, [&](group g) {
        const vf three = splat(3.0f), ten = splat(10.0f);
        const vf left_p = load_shifted(hp, width, g, -1), right_p = load_shifted(hp, width, g, 1);
        const vf left_c = load_shifted(hc, width, g, -1), right_c = load_shifted(hc, width, g, 1);
        const vf left_n = load_shifted(hn, width, g, -1), right_n = load_shifted(hn, width, g, 1);
        const vf centre_p = load<float, vf>(hp, g), centre_n = load<float, vf>(hn, g);
        // gx = 10(right_c - left_c) + 3(right_p - left_p) + 3(right_n - left_n).
        const vf gx = fused_neg(ten, left_c, fused(ten, right_c, three * right_p) + three * right_n - three * left_p) -
                      three * left_n;
        // gy = 10(centre_p - centre_n) + 3(left_p - left_n) + 3(right_p - right_n): previous row
        // minus next.
        const vf gy = fused_neg(ten, centre_n, fused(ten, centre_p, three * left_p) + three * right_p - three * left_n) -
                      three * right_n;
        // On flat ground gx = gy = 0, so the normal is (0, 0, vertical / |vertical|).
        const vf a = splat(scale_x) * gx, b = splat(scale_y) * gy;
        const vf v = splat(vertical);
        const vf len = root(fused(a, a, b * b) + v * v);
        const vf r = estimate(len);
        // r(2 - len r) is one Newton step toward 1/len. The per-lane select gives a zero inverse
        // where len is 0, so those normals are (0, 0, 0) rather than NaN.
        const vf inv = len == 0.0f ? vf{} : r * fused_neg(len, r, splat(2.0f));
        store(normal_x + offset, g, a * inv);
        store(normal_y + offset, g, b * inv);
        store(normal_z + offset, g, v * inv);
    });
}

void diffuse_row(int32_t width, float light_x, float light_y, float light_z, const float* normal_x,
                 const float* normal_y, const float* normal_z, float* diffuse, int32_t row) {
    const int32_t offset = row * width;
    for_groups(width, [&](group g) {
        const vf nx = load<float, vf>(normal_x + offset, g), ny = load<float, vf>(normal_y + offset, g),
                 nz = load<float, vf>(normal_z + offset, g);
        const vf dot = fused(nz, splat(light_z), fused(nx, splat(light_x), ny * splat(light_y)));
        store(diffuse + offset, g, at_least_zero(dot));
    });
}

void compose_row(int32_t width, const float* diffuse, const float* shadow, const float* ao, const float* tint_r,
                 const float* tint_g, const float* tint_b, float* out_r, float* out_g, float* out_b,
                 const float* sun_color, const float* sky_color, float tint, bool direct, bool sky, bool shadows,
                 bool ao_on, int32_t row) {
    const int32_t offset = row * width;
    const float* tints[3] = {tint_r, tint_g, tint_b};
    float* outs[3] = {out_r, out_g, out_b};
    for_groups(width, [&](group g) {
        // With direct off, d is 1 and s is 0, so lit is 0 and neither grid is read. With sky off,
        // a is 0 and only the sun term remains.
        const vf d = direct ? load<float, vf>(diffuse + offset, g) : splat(1.0f);
        const vf s = direct ? (shadows ? load<float, vf>(shadow + offset, g) : splat(1.0f)) : splat(0.0f);
        const vf a = sky ? (ao_on ? load<float, vf>(ao + offset, g) : splat(1.0f)) : splat(0.0f);
        const vf lit = s * d;
        for (int c = 0; c < 3; ++c) {
            // Each channel falls back to the scalar tint on its own, so one tint grid may be null
            // while the others are given.
            const vf t = tints[c] ? load<float, vf>(tints[c] + offset, g) : splat(tint);
            store(outs[c] + offset, g, t * fused(lit, splat(sun_color[c]), a * splat(sky_color[c])));
        }
    });
}

void resolve_shadows_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row) {
    const int32_t offset = row * width;
    for_groups(width, [&](group g) {
        // Counts convert to float exactly up to 2^24; larger counts round before scaling.
        store(out + offset, g, __builtin_convertvector((load<int32_t, vi>(hits + offset, g)), vf) * splat(scale));
    });
}

void resolve_ao_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row) {
    const int32_t offset = row * width;
    for_groups(width, [&](group g) {
        const vi h = load<int32_t, vi>(hits + offset, g);
        // The per-lane select clamps negative sums, from negative n . ray terms, to 0 before
        // conversion.
        store(out + offset, g, __builtin_convertvector(h > 0 ? h : vi{}, vf) * splat(scale));
    });
}

}  // namespace lighting_kernels::VELUN_ISA_BUILD
