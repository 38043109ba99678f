// The box-blur row kernel, compiled once per instruction-set build (Native/blur/CMakeLists.txt).
// Every build computes the same bits for a given inverse of the window length; only that
// inverse comes from a build-specific reciprocal estimate.
#include <immintrin.h>
#include <stdint.h>
#include <stdlib.h>

#include "blur/kernel_build_entries.h"

// GCC 12's AVX-512 intrinsics seed their "undefined" operands with themselves.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#ifndef VELUN_ISA_BUILD
#error "compiled only through velun_isa_builds"
#endif

namespace blur_kernels::VELUN_ISA_BUILD {

namespace {

#if defined(__AVX512F__)
constexpr int native_lanes = 8;
#elif defined(__AVX2__)
constexpr int native_lanes = 4;
#elif defined(__SSE4_2__)
constexpr int native_lanes = 2;
#else
constexpr int native_lanes = 1;
#endif

#define VELUN_INLINE inline __attribute__((always_inline))

// One value per lane (row of a group). A group's 64-bit sums fill exactly one register of the
// build: wider groups spill to the stack on every step.
template <int L>
struct lanes {
    typedef uint64_t u64 __attribute__((vector_size(8 * L)));
    typedef int64_t i64 __attribute__((vector_size(8 * L)));
    typedef double f64 __attribute__((vector_size(8 * L)));
    typedef float f32 __attribute__((vector_size(4 * L)));
    typedef int32_t i32 __attribute__((vector_size(4 * L)));
};

constexpr double fixed_scale = 268435456.0;  // 2^28
constexpr double fixed_unit = 1.0 / fixed_scale;

VELUN_INLINE int64_t truncate_to_int64(double d) { return _mm_cvttsd_si64(_mm_set_sd(d)); }
VELUN_INLINE int32_t truncate_to_int32(double d) { return _mm_cvttsd_si32(_mm_set_sd(d)); }

// Everything the rows of one call share.
struct window {
    int32_t ni;        // whole cells on each side
    uint64_t weight;   // F at the variant's scale: 28 fraction bits (narrow) or sixteenths (wide)
    uint64_t opening;  // E = (ni + 1 + f) * 2^28
    float length;      // w
};

template <bool Wide>
window window_for(float radius) {
    window k;
    k.ni = _mm_cvttss_si32(_mm_set_ss(radius));
    float f = radius - float(k.ni);
    uint64_t fraction_bits;
    if (Wide) {
        const int32_t q = truncate_to_int32(double(f) * 16.0);
        f = float(q) / 16.0f;
        k.weight = uint64_t(q);
        fraction_bits = uint64_t(q) << 24;
    } else {
        fraction_bits = uint64_t(truncate_to_int64(double(f) * fixed_scale));
        k.weight = fraction_bits;
    }
    k.length = ((float(int64_t(2) * k.ni) + f) + f) + 1.0f;
    k.opening = uint64_t(truncate_to_int64(double(float(k.ni)) * fixed_scale)) + (uint64_t(1) << 28) + fraction_bits;
    return k;
}

// Columns of the group's rows, a chunk at a time: each row is read as contiguous memory and
// turned into one lane of consecutive column vectors, so a step loads one vector instead of
// gathering a value from each row (the rows lie a power-of-two stride apart and evict each other).
// Inactive lanes read nothing and hold 0. Columns must be asked for in non-decreasing order.
constexpr int32_t chunk_columns = 64;

template <int L, bool Full>
struct column_reader {
    typedef typename lanes<L>::f32 column;
    column chunk[chunk_columns];
    const float* src;
    int32_t rows[L];
    int32_t row_length;
    int32_t active;
    int32_t base;

    void start(const float* grid, int32_t n, int32_t first, int32_t active_rows) {
        src = grid;
        row_length = n;
        active = active_rows;
        base = -chunk_columns;
        for (int l = 0; l < L; ++l) rows[l] = (Full || l < active) ? (first + l) * n : 0;
        if (!Full) __builtin_memset(chunk, 0, sizeof chunk);
    }

    VELUN_INLINE column at(int32_t x) {
        if constexpr (L == 1) {
            // A single row is contiguous already.
            column one;
            one[0] = src[rows[0] + x];
            return one;
        }
        if (uint32_t(x - base) >= uint32_t(chunk_columns)) refill(x);
        return chunk[x - base];
    }

    __attribute__((noinline)) void refill(int32_t x) {
        base = x;
        const int32_t count = row_length - x < chunk_columns ? row_length - x : chunk_columns;
        float* out = reinterpret_cast<float*>(chunk);
        if constexpr (Full && L > 1) {
            if (count == chunk_columns) return transpose_tiles(x, out);
        }
        for (int l = 0; l < (Full ? L : active); ++l) {
            const float* row = src + rows[l] + x;
            for (int32_t c = 0; c < count; ++c) out[c * L + l] = row[c];
        }
    }

    // A whole chunk of full rows, L x L tiles at a time through registers.
    VELUN_INLINE void transpose_tiles(int32_t x, float* out) {
        const float* r[L];
        for (int l = 0; l < L; ++l) r[l] = src + rows[l] + x;
        // The rows lie far apart, too many streams for the hardware prefetcher: ask for the next
        // chunk now so it arrives while this one is summed.
        if (x + 2 * chunk_columns <= row_length)
            for (int l = 0; l < L; ++l)
                for (int32_t c = 0; c < chunk_columns; c += 16) __builtin_prefetch(r[l] + chunk_columns + c);
#if defined(__AVX__)
        if constexpr (L == 8) {
            // Named registers rather than arrays: GCC keeps arrays of vectors on the stack.
            for (int32_t c = 0; c < chunk_columns; c += 8) {
                const __m256 a0 = _mm256_loadu_ps(r[0] + c), a1 = _mm256_loadu_ps(r[1] + c);
                const __m256 a2 = _mm256_loadu_ps(r[2] + c), a3 = _mm256_loadu_ps(r[3] + c);
                const __m256 a4 = _mm256_loadu_ps(r[4] + c), a5 = _mm256_loadu_ps(r[5] + c);
                const __m256 a6 = _mm256_loadu_ps(r[6] + c), a7 = _mm256_loadu_ps(r[7] + c);
                const __m256 b0 = _mm256_unpacklo_ps(a0, a1), b1 = _mm256_unpackhi_ps(a0, a1);
                const __m256 b2 = _mm256_unpacklo_ps(a2, a3), b3 = _mm256_unpackhi_ps(a2, a3);
                const __m256 b4 = _mm256_unpacklo_ps(a4, a5), b5 = _mm256_unpackhi_ps(a4, a5);
                const __m256 b6 = _mm256_unpacklo_ps(a6, a7), b7 = _mm256_unpackhi_ps(a6, a7);
                // c0..c3 (rows 0-3) and c4..c7 (rows 4-7) hold columns 0-3 in their low halves and
                // columns 4-7 in their high halves.
                const __m256 c0 = _mm256_shuffle_ps(b0, b2, _MM_SHUFFLE(1, 0, 1, 0));
                const __m256 c1 = _mm256_shuffle_ps(b0, b2, _MM_SHUFFLE(3, 2, 3, 2));
                const __m256 c2 = _mm256_shuffle_ps(b1, b3, _MM_SHUFFLE(1, 0, 1, 0));
                const __m256 c3 = _mm256_shuffle_ps(b1, b3, _MM_SHUFFLE(3, 2, 3, 2));
                const __m256 c4 = _mm256_shuffle_ps(b4, b6, _MM_SHUFFLE(1, 0, 1, 0));
                const __m256 c5 = _mm256_shuffle_ps(b4, b6, _MM_SHUFFLE(3, 2, 3, 2));
                const __m256 c6 = _mm256_shuffle_ps(b5, b7, _MM_SHUFFLE(1, 0, 1, 0));
                const __m256 c7 = _mm256_shuffle_ps(b5, b7, _MM_SHUFFLE(3, 2, 3, 2));
                float* o = out + c * 8;
                _mm256_storeu_ps(o + 0 * 8, _mm256_permute2f128_ps(c0, c4, 0x20));
                _mm256_storeu_ps(o + 1 * 8, _mm256_permute2f128_ps(c1, c5, 0x20));
                _mm256_storeu_ps(o + 2 * 8, _mm256_permute2f128_ps(c2, c6, 0x20));
                _mm256_storeu_ps(o + 3 * 8, _mm256_permute2f128_ps(c3, c7, 0x20));
                _mm256_storeu_ps(o + 4 * 8, _mm256_permute2f128_ps(c0, c4, 0x31));
                _mm256_storeu_ps(o + 5 * 8, _mm256_permute2f128_ps(c1, c5, 0x31));
                _mm256_storeu_ps(o + 6 * 8, _mm256_permute2f128_ps(c2, c6, 0x31));
                _mm256_storeu_ps(o + 7 * 8, _mm256_permute2f128_ps(c3, c7, 0x31));
            }
            return;
        }
#endif
        if constexpr (L == 4) {
            for (int32_t c = 0; c < chunk_columns; c += 4) {
                __m128 a0 = _mm_loadu_ps(r[0] + c), a1 = _mm_loadu_ps(r[1] + c);
                __m128 a2 = _mm_loadu_ps(r[2] + c), a3 = _mm_loadu_ps(r[3] + c);
                _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
                _mm_storeu_ps(out + c * 4, a0);
                _mm_storeu_ps(out + c * 4 + 4, a1);
                _mm_storeu_ps(out + c * 4 + 8, a2);
                _mm_storeu_ps(out + c * 4 + 12, a3);
            }
            return;
        }
        if constexpr (L == 2) {
            for (int32_t c = 0; c < chunk_columns; c += 4) {
                const __m128 a0 = _mm_loadu_ps(r[0] + c), a1 = _mm_loadu_ps(r[1] + c);
                _mm_storeu_ps(out + c * 2, _mm_unpacklo_ps(a0, a1));
                _mm_storeu_ps(out + c * 2 + 4, _mm_unpackhi_ps(a0, a1));
            }
            return;
        }
        for (int l = 0; l < L; ++l)
            for (int32_t c = 0; c < chunk_columns; ++c) out[c * L + l] = r[l][c];
    }
};

#if (defined(__AVX2__) || defined(__SSE4_2__)) && !defined(__AVX512DQ__)
#define VELUN_SPLIT_MULTIPLY 1
// The widest integer register of the build, and the 64-bit lane operations on it.
// Doubles below 2^51 in magnitude convert to and from 64-bit integers exactly by way of this
// constant; cvttsd2si and cvtsi2sd give the same bits there, and the rare lane beyond takes them.
constexpr double magic = 6755399441055744.0;  // 2^52 + 2^51
constexpr double exact_limit = 2251799813685248.0;  // 2^51
#if defined(__AVX2__)
typedef __m256i wide_reg;
typedef __m256d wide_dreg;
VELUN_INLINE wide_dreg truncated(wide_dreg d) { return _mm256_round_pd(d, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
VELUN_INLINE bool below_limit(wide_dreg t) {
    const wide_dreg size = _mm256_andnot_pd(_mm256_set1_pd(-0.0), t);
    return _mm256_movemask_pd(_mm256_cmp_pd(size, _mm256_set1_pd(exact_limit), _CMP_LT_OQ)) == 0xF;
}
VELUN_INLINE bool below_limit(wide_reg s) {
    const wide_reg biased = _mm256_add_epi64(s, _mm256_set1_epi64x(int64_t(1) << 51));
    const wide_reg outside = _mm256_or_si256(_mm256_cmpgt_epi64(biased, _mm256_set1_epi64x((int64_t(1) << 52) - 1)),
                                             _mm256_cmpgt_epi64(_mm256_setzero_si256(), biased));
    return _mm256_testz_si256(outside, outside);
}
VELUN_INLINE wide_reg exact_int(wide_dreg t) {
    const wide_dreg m = _mm256_set1_pd(magic);
    return _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(t, m)), _mm256_castpd_si256(m));
}
VELUN_INLINE wide_dreg exact_double(wide_reg s) {
    const wide_dreg m = _mm256_set1_pd(magic);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_add_epi64(s, _mm256_castpd_si256(m))), m);
}
VELUN_INLINE wide_reg broadcast(uint32_t w) { return _mm256_set1_epi64x(int64_t(w)); }
VELUN_INLINE wide_reg mul_low32(wide_reg a, wide_reg b) { return _mm256_mul_epu32(a, b); }
VELUN_INLINE wide_reg high32(wide_reg a) { return _mm256_srli_epi64(a, 32); }
VELUN_INLINE wide_reg plus_high(wide_reg low, wide_reg high) {
    return _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
}
#else
typedef __m128i wide_reg;
typedef __m128d wide_dreg;
VELUN_INLINE wide_dreg truncated(wide_dreg d) { return _mm_round_pd(d, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
VELUN_INLINE bool below_limit(wide_dreg t) {
    const wide_dreg size = _mm_andnot_pd(_mm_set1_pd(-0.0), t);
    return _mm_movemask_pd(_mm_cmplt_pd(size, _mm_set1_pd(exact_limit))) == 0x3;
}
VELUN_INLINE bool below_limit(wide_reg s) {
    const wide_reg biased = _mm_add_epi64(s, _mm_set1_epi64x(int64_t(1) << 51));
    const wide_reg outside = _mm_or_si128(_mm_cmpgt_epi64(biased, _mm_set1_epi64x((int64_t(1) << 52) - 1)),
                                          _mm_cmpgt_epi64(_mm_setzero_si128(), biased));
    return _mm_testz_si128(outside, outside);
}
VELUN_INLINE wide_reg exact_int(wide_dreg t) {
    const wide_dreg m = _mm_set1_pd(magic);
    return _mm_sub_epi64(_mm_castpd_si128(_mm_add_pd(t, m)), _mm_castpd_si128(m));
}
VELUN_INLINE wide_dreg exact_double(wide_reg s) {
    const wide_dreg m = _mm_set1_pd(magic);
    return _mm_sub_pd(_mm_castsi128_pd(_mm_add_epi64(s, _mm_castpd_si128(m))), m);
}
VELUN_INLINE wide_reg broadcast(uint32_t w) { return _mm_set1_epi64x(int64_t(w)); }
VELUN_INLINE wide_reg mul_low32(wide_reg a, wide_reg b) { return _mm_mul_epu32(a, b); }
VELUN_INLINE wide_reg high32(wide_reg a) { return _mm_srli_epi64(a, 32); }
VELUN_INLINE wide_reg plus_high(wide_reg low, wide_reg high) { return _mm_add_epi64(low, _mm_slli_epi64(high, 32)); }
#endif
#endif

// v * 2^28 truncated toward zero; NaN and out-of-range values give INT64_MIN in every build.
template <int L>
VELUN_INLINE typename lanes<L>::u64 to_fixed(const typename lanes<L>::f32& v) {
    using U = typename lanes<L>::u64;
#if defined(__AVX512DQ__)
    if constexpr (L == 8) {
        // Scaling by 2^28 is exact in single precision too, up to an overflow to infinity that
        // only values far beyond 2^63 reach; both convert to INT64_MIN as in double precision.
        const __m256 scaled = _mm256_mul_ps((__m256)v, _mm256_set1_ps(float(fixed_scale)));
        return (U)_mm512_cvttps_epi64(scaled);
    }
#endif
    const typename lanes<L>::f64 d = __builtin_convertvector(v, typename lanes<L>::f64) * fixed_scale;
#if defined(VELUN_SPLIT_MULTIPLY)
    constexpr int regs = int(sizeof d / sizeof(wide_dreg));
    if constexpr (regs >= 1 && sizeof d % sizeof(wide_dreg) == 0) {
        union {
            typename lanes<L>::f64 whole;
            wide_dreg part[regs];
        } in{d};
        union {
            U whole;
            wide_reg part[regs];
        } out;
        bool exact = true;
        for (int i = 0; i < regs; ++i) {
            const wide_dreg t = truncated(in.part[i]);
            exact = exact && below_limit(t);
            out.part[i] = exact_int(t);
        }
        if (exact) return out.whole;
    }
#endif
    U out;
    for (int l = 0; l < L; ++l) out[l] = uint64_t(truncate_to_int64(d[l]));
    return out;
}

// a * w modulo 2^64 for a weight below 2^32. Without a 64-bit vector multiply the product is
// put together from 32-bit ones, and one of them suffices when `a` is known to be below 2^32.
template <int L, bool SmallA>
VELUN_INLINE typename lanes<L>::u64 times_weight(const typename lanes<L>::u64& a, uint32_t w) {
#if defined(VELUN_SPLIT_MULTIPLY)
    constexpr int regs = int(sizeof(typename lanes<L>::u64) / sizeof(wide_reg));
    if constexpr (regs >= 1 && sizeof(typename lanes<L>::u64) % sizeof(wide_reg) == 0) {
        union {
            typename lanes<L>::u64 whole;
            wide_reg part[regs];
        } in{a}, out;
        const wide_reg weight = broadcast(w);
        for (int i = 0; i < regs; ++i) {
            out.part[i] = mul_low32(in.part[i], weight);
            if constexpr (!SmallA) out.part[i] = plus_high(out.part[i], mul_low32(high32(in.part[i]), weight));
        }
        return out.whole;
    }
#endif
    return a * uint64_t(w);
}

// T(F, V) and T(G, V) with G = one - F: the products rounded down to whole fixed-point units.
// V is split at the scale's bit so no product leaves 64 bits for |v| < 2^35; beyond that the
// terms wrap, which is defined for unsigned lanes.
template <int L, bool Wide>
VELUN_INLINE void weighted_pair(const typename lanes<L>::u64& v, uint64_t weight, typename lanes<L>::u64& tf,
                                typename lanes<L>::u64& tg) {
    using U = typename lanes<L>::u64;
    using I = typename lanes<L>::i64;
    constexpr int shift = Wide ? 4 : 28;
    constexpr uint64_t mask = (uint64_t(1) << shift) - 1;
    const U low = times_weight<L, true>(v & mask, uint32_t(weight));
    tf = times_weight<L, false>((U)((I)v >> shift), uint32_t(weight)) + (low >> shift);
    // floor((one - F) V / one) = V - ceil(F V / one); the carry is 1 when F V has a remainder.
    tg = v - tf - (((low & mask) + mask) >> shift);
}

// T(E, V0), the cells left of the row that all take the first value.
template <int L, bool Wide>
VELUN_INLINE typename lanes<L>::u64 opening_term(const typename lanes<L>::u64& v0, uint64_t opening) {
    using U = typename lanes<L>::u64;
    using I = typename lanes<L>::i64;
    if constexpr (Wide) {
        // E reaches 2^57: bits 28..91 of the full product.
        U out;
        for (int l = 0; l < L; ++l) {
            const __int128 product = __int128(int64_t(opening)) * __int128(int64_t(v0[l]));
            out[l] = uint64_t(product >> 28);
        }
        return out;
    } else {
        constexpr uint64_t mask = (uint64_t(1) << 28) - 1;
        return opening * (U)((I)v0 >> 28) + ((opening * (v0 & mask)) >> 28);
    }
}

// The running sums as doubles, rounded to nearest.
template <int L>
VELUN_INLINE typename lanes<L>::f64 to_double(const typename lanes<L>::u64& sum) {
#if defined(VELUN_SPLIT_MULTIPLY)
    constexpr int regs = int(sizeof sum / sizeof(wide_reg));
    if constexpr (regs >= 1 && sizeof sum % sizeof(wide_reg) == 0) {
        union {
            typename lanes<L>::u64 whole;
            wide_reg part[regs];
        } in{sum};
        union {
            typename lanes<L>::f64 whole;
            wide_dreg part[regs];
        } out;
        bool exact = true;
        for (int i = 0; i < regs; ++i) {
            exact = exact && below_limit(in.part[i]);
            out.part[i] = exact_double(in.part[i]);
        }
        if (exact) return out.whole;
    }
#endif
    return __builtin_convertvector((typename lanes<L>::i64)sum, typename lanes<L>::f64);
}

// `scale` is the inverse times 2^-28. Both scalings by a power of two are exact here (the sums are
// whole numbers and the products stay far from the double range's ends), so one product rounds
// exactly as sum * 2^-28 * inverse does.
template <int L>
VELUN_INLINE void put_column(float* out, const typename lanes<L>::u64& sum, double scale) {
    const typename lanes<L>::f64 scaled = to_double<L>(sum);
    const typename lanes<L>::f32 value = __builtin_convertvector(scaled * scale, typename lanes<L>::f32);
    __builtin_memcpy(out, &value, sizeof value);
}

// The rows of one group, one per lane, stepping through the columns together. A group can stop
// and resume, so the groups of a block take turns over a few columns and the block's output
// leaves in whole 64-row lines instead of a few values per line.
//
// A cell leaves the window with the same pair T(F, V), T(G, V) it entered with 2 ni + 2 steps
// earlier, so for windows that fit a ring the leaving cell's share is kept from its entry rather
// than read and weighted again. The sums wrap modulo 2^64, so adding the shares in another
// grouping gives the same bits.
constexpr int32_t max_ring_cells = 256;

// The ring's length for a window: the smallest power of two holding its 2 ni + 2 shares, so a
// short window's ring stays in the first-level cache; 0 where the window is too long.
inline int32_t ring_cells_for(int32_t ni) {
    if (2 * ni + 2 > max_ring_cells) return 0;
    int32_t cells = 2;
    while (cells < 2 * ni + 2) cells *= 2;
    return cells;
}

template <int L, bool Wide, bool Full>
struct row_group {
    using U = typename lanes<L>::u64;
    // One reader for the cells entering the window, one for those leaving it when the window is
    // too long for the ring.
    column_reader<L, Full> leading, trailing;
    U v0, sum, entering_g, leaving_f, entering_f;
    // Cell c's leaving share, T(F, V[c - 1]) + T(G, V[c]), at c & ring_mask; null when the window
    // does not fit a ring.
    U* ring;
    int32_t ring_mask;
    const window* k;
    double scale;  // the inverse of the window length times 2^-28
    bool cached;

    void start(const float* src, int32_t n, int32_t first, int32_t active, const window& w, double inv, U* shares,
               int32_t shares_length) {
        leading.start(src, n, first, active);
        trailing.start(src, n, first, active);
        k = &w;
        scale = inv * fixed_unit;
        ring = shares;
        ring_mask = shares_length - 1;
        cached = shares != nullptr;
        v0 = to_fixed<L>(leading.at(0));
        sum = opening_term<L, Wide>(v0, w.opening);
        U tf, tg;
        weighted_pair<L, Wide>(v0, w.weight, leaving_f, tg);  // cell -1 clamps to 0
        entering_f = leaving_f;
        for (int32_t x = 0; x < w.ni; ++x) {
            const U v = to_fixed<L>(leading.at(x));
            sum += v;
            if (cached) {
                weighted_pair<L, Wide>(v, w.weight, tf, tg);
                ring[x] = entering_f + tg;
                entering_f = tf;
            }
        }
        weighted_pair<L, Wide>(to_fixed<L>(leading.at(w.ni)), w.weight, tf, tg);
        sum += tf;
        entering_g = tg;  // cell x + ni goes from weight f to 1 at step x
        if (cached) {
            ring[w.ni] = entering_f + tg;
            entering_f = tf;
        }
    }

    // Columns begin .. end - 1, column x's values at out[(x - begin) * stride].
    VELUN_INLINE void advance(int32_t begin, int32_t end, float* out, int32_t stride) {
        if (cached)
            advance_cached(begin, end, out, stride);
        else
            advance_reading(begin, end, out, stride);
    }

    // The running state is copied into locals for the loop: as members it would go through memory
    // on every step (the output stores may alias them), and the sum's chain would wait on each
    // store to reach the next load.
    VELUN_INLINE void advance_cached(int32_t begin, int32_t end, float* out, int32_t stride) {
        const int32_t ni = k->ni;
        const uint64_t weight = k->weight;
        const int32_t n = leading.row_length;
        const double unit = scale;
        const U first = v0;
        const int32_t mask = ring_mask;
        U s = sum, eg = entering_g, ef = entering_f;
        int32_t x = begin;
        U tf, tg;
        // Left zone: the two cells leaving on the left lie before the row and count exactly V0.
        for (; x < end && x <= ni; ++x) {
            const int32_t right = x + ni + 1;
            weighted_pair<L, Wide>(to_fixed<L>(leading.at(right)), weight, tf, tg);
            ring[right & mask] = ef + tg;
            s = s - first + eg + tf;
            eg = tg;
            ef = tf;
            put_column<L>(out + (x - begin) * stride, s, unit);
        }
        // The cell leaving at x is read before the one entering takes its slot: when 2 ni + 2 is the
        // ring's length the two share it. Clamped cells past n - 1 never leave.
        for (; x < end; ++x) {
            const int32_t right = x + ni + 1 < n ? x + ni + 1 : n - 1;
            weighted_pair<L, Wide>(to_fixed<L>(leading.at(right)), weight, tf, tg);
            const U leaving = ring[(x - ni - 1) & mask];
            ring[(x + ni + 1) & mask] = ef + tg;
            s = s - leaving + eg + tf;
            eg = tg;
            ef = tf;
            put_column<L>(out + (x - begin) * stride, s, unit);
        }
        sum = s;
        entering_g = eg;
        entering_f = ef;
    }

    VELUN_INLINE void advance_reading(int32_t begin, int32_t end, float* out, int32_t stride) {
        const int32_t ni = k->ni;
        const uint64_t weight = k->weight;
        const int32_t n = leading.row_length;
        const double unit = scale;
        const U first = v0;
        U s = sum, eg = entering_g, lf_prev = leaving_f;
        int32_t x = begin;
        U tf, tg;
        for (; x < end && x <= ni; ++x) {
            weighted_pair<L, Wide>(to_fixed<L>(leading.at(x + ni + 1)), weight, tf, tg);
            s = s - first + eg + tf;
            eg = tg;
            put_column<L>(out + (x - begin) * stride, s, unit);
        }
        for (; x < end; ++x) {
            const int32_t right = x + ni + 1 < n ? x + ni + 1 : n - 1;
            weighted_pair<L, Wide>(to_fixed<L>(leading.at(right)), weight, tf, tg);
            U lf, lg;
            weighted_pair<L, Wide>(to_fixed<L>(trailing.at(x - ni - 1)), weight, lf, lg);
            s = s - lf_prev - lg + eg + tf;
            eg = tg;
            lf_prev = lf;
            put_column<L>(out + (x - begin) * stride, s, unit);
        }
        sum = s;
        entering_g = eg;
        leaving_f = lf_prev;
    }
};

// The rows written together. The output goes out transposed, a line per column, and each line
// lands on its own page of a large grid: 64 rows make every line four whole cache lines, so a
// page's translation is looked up once per 256 bytes instead of once per 64.
constexpr int32_t block_rows = 64;

VELUN_INLINE void stream_line(float* out, const float* line) {
    for (int32_t j = 0; j < block_rows; j += 16) {
#if defined(__AVX512F__)
        _mm512_stream_ps(out + j, _mm512_load_ps(line + j));
#elif defined(__AVX__)
        _mm256_stream_ps(out + j, _mm256_load_ps(line + j));
        _mm256_stream_ps(out + j + 8, _mm256_load_ps(line + j + 8));
#else
        for (int32_t i = 0; i < 16; i += 4) _mm_stream_ps(out + j + i, _mm_load_ps(line + j + i));
#endif
    }
}

template <bool Wide>
void blur_rows(const float* src, float* dst, int32_t n, int32_t row_count, const window& k, int32_t first_row,
               int32_t num_rows, float inverse) {
    constexpr int L = native_lanes;
    static_assert(block_rows % L == 0, "a block holds whole groups");
    row_group<L, Wide, true> full[block_rows / L];
    row_group<L, Wide, false> partial;
    alignas(64) float stage[chunk_columns * block_rows];
    // The rings live on the heap, sized to the window: at block_rows rows the longest would fill
    // 128 KiB of a host thread's stack. Without the memory every group reads its leaving cells.
    typedef typename row_group<L, Wide, true>::U U;
    constexpr int32_t groups = block_rows / L + 1;
    const int32_t ring_length = ring_cells_for(k.ni);
    U* rings = nullptr;
    if (ring_length > 0) {
        const size_t bytes = (size_t(groups) * size_t(ring_length) * sizeof(U) + 63) / 64 * 64;
        rings = static_cast<U*>(aligned_alloc(64, bytes));
    }
    const auto ring_of = [&](int32_t g) { return rings == nullptr ? rings : rings + size_t(g) * size_t(ring_length); };
    const int32_t end_row = first_row + num_rows;
    // Output lines lie a whole row apart, each a full cache line when aligned: writing them past
    // the cache saves reading every line in first. Grids that fit the cache keep plain stores.
    const bool streaming = (uintptr_t(dst) | uintptr_t(row_count) * sizeof(float)) % 64 == 0 &&
                           int64_t(n) * row_count * int64_t(sizeof(float)) >= (int64_t(32) << 20);
    for (int32_t block = first_row; block < end_row; block += block_rows) {
        const int32_t rows = end_row - block < block_rows ? end_row - block : block_rows;
        const int32_t full_groups = rows / L;
        for (int32_t g = 0; g < full_groups; ++g)
            full[g].start(src, n, block + g * L, L, k, double(inverse), ring_of(g), ring_length);
        if (rows % L != 0)
            partial.start(src, n, block + full_groups * L, rows % L, k, double(inverse), ring_of(groups - 1),
                          ring_length);
        for (int32_t x = 0; x < n; x += chunk_columns) {
            const int32_t x_end = n - x < chunk_columns ? n : x + chunk_columns;
            for (int32_t g = 0; g < full_groups; ++g) full[g].advance(x, x_end, stage + g * L, block_rows);
            if (rows % L != 0) partial.advance(x, x_end, stage + full_groups * L, block_rows);
            // A whole block's line is one fixed-size copy; a variable length becomes a slow string move.
            if (rows == block_rows && streaming) {
                for (int32_t c = x; c < x_end; ++c)
                    stream_line(dst + int64_t(c) * row_count + block, stage + (c - x) * block_rows);
            } else if (rows == block_rows) {
                for (int32_t c = x; c < x_end; ++c)
                    __builtin_memcpy(dst + int64_t(c) * row_count + block, stage + (c - x) * block_rows,
                                     block_rows * sizeof(float));
            } else {
                for (int32_t c = x; c < x_end; ++c)
                    __builtin_memcpy(dst + int64_t(c) * row_count + block, stage + (c - x) * block_rows,
                                     uint32_t(rows) * sizeof(float));
            }
        }
    }
    if (streaming) _mm_sfence();  // the streamed lines reach memory before the caller hands them on
    free(rings);
}

}  // namespace

// One Newton-Raphson step on the processor's reciprocal estimate.
float inverse(float window_length) {
    const __m128 w = _mm_set_ss(window_length);
    const __m128 two = _mm_set_ss(2.0f);
#if defined(__AVX512F__)
    const __m128 e = _mm_rcp14_ss(w, w);
    return _mm_cvtss_f32(_mm_mul_ss(e, _mm_fnmadd_ss(w, e, two)));
#elif defined(__FMA__)
    const __m128 e = _mm_rcp_ss(w);
    return _mm_cvtss_f32(_mm_mul_ss(e, _mm_fnmadd_ss(w, e, two)));
#else
    const __m128 e = _mm_rcp_ss(w);
    return _mm_cvtss_f32(_mm_mul_ss(_mm_sub_ss(two, _mm_mul_ss(w, e)), e));
#endif
}

void box_blur_rows_narrow(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
                          int32_t first_row, int32_t num_rows) {
    const window k = window_for<false>(radius);
    blur_rows<false>(src, dst, row_length, row_count, k, first_row, num_rows, inverse(k.length));
}

void box_blur_rows_wide(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
                        int32_t first_row, int32_t num_rows) {
    const window k = window_for<true>(radius);
    blur_rows<true>(src, dst, row_length, row_count, k, first_row, num_rows, inverse(k.length));
}

void box_blur_rows(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
                   int32_t first_row, int32_t num_rows) {
    if (radius > 32.0f)
        box_blur_rows_wide(src, dst, row_length, row_count, radius, first_row, num_rows);
    else
        box_blur_rows_narrow(src, dst, row_length, row_count, radius, first_row, num_rows);
}

void box_blur_rows_with_inverse(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius,
                                int32_t first_row, int32_t num_rows, float inverse) {
    if (radius > 32.0f)
        blur_rows<true>(src, dst, row_length, row_count, window_for<true>(radius), first_row, num_rows, inverse);
    else
        blur_rows<false>(src, dst, row_length, row_count, window_for<false>(radius), first_row, num_rows, inverse);
}

}  // namespace blur_kernels::VELUN_ISA_BUILD
