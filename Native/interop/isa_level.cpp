/*
 * Reads the processor's identification words and enabled register state, then ranks them on the
 * shared 0–7 level scale and picks the widest kernel build for a level. read_cpuid_words collects
 * the raw words, and read_state adds XCR0 when the OS allows it. level_from clears leaf 7 on
 * processors that lack it, and feature_level takes the highest tier whose CPU bits and OS-enabled
 * state both hold. Processors without FMA are capped at 3. cached_isa_level keeps the answer in a
 * caller-owned atomic, with -1 meaning not yet probed.
 */
#include "interop/isa_level.h"

#include <cpuid.h>

#include <initializer_list>

namespace velun {

namespace {

constexpr bool bit(uint64_t word, int n) { return (word >> n) & 1u; }

constexpr bool all_bits(uint64_t word, uint64_t mask) { return (word & mask) == mask; }

// Folds bit positions into one mask, e.g. bits({4, 5}) gives 0x30.
constexpr uint64_t bits(std::initializer_list<int> list) {
    uint64_t mask = 0;
    for (int n : list) mask |= uint64_t(1) << n;
    return mask;
}

// Leaf 7 EBX.
constexpr int avx2 = 5, avx512f = 16, avx512dq = 17, avx512pf = 26, avx512er = 27, avx512cd = 28, avx512bw = 30,
              avx512vl = 31;
// Leaf 1 ECX.
constexpr int fma = 12, sse41 = 19, sse42 = 20, osxsave = 27, avx = 28, f16c = 29, rdrand = 30;

// SSE, AVX, opmask, upper ZMM0-15 and ZMM16-31 state.
constexpr uint64_t avx512_state = 0xE6;
constexpr uint64_t avx_state = 0x06;

// Returns 5 for the PF/ER/CD set when the CD+DQ or BW+VL pairs are missing, and -1 when that set
// is missing too, so feature_level falls back to the AVX tiers.
int32_t avx512_level(const cpuid_words& w) {
    const uint32_t ebx = w.leaf7_ebx;
    const bool pf_er_cd = all_bits(ebx, bits({avx512pf, avx512er, avx512cd}));
    if (!(bit(ebx, avx512cd) && bit(ebx, avx512dq))) return pf_er_cd ? 5 : -1;
    if (!(bit(ebx, avx512bw) && bit(ebx, avx512vl))) return pf_er_cd ? 5 : -1;
    // Without sub-leaf 1 its word counts as zero, so level 7 cannot be reached and the result
    // stays 6.
    const uint32_t sub1_eax = w.leaf7_eax >= 1 ? w.leaf7_1_eax : 0;
    const bool level7 = all_bits(w.leaf7_ecx, bits({6, 8, 9, 10, 11, 12, 14})) &&
                        all_bits(w.leaf7_edx, bits({22, 23, 24, 25})) && all_bits(sub1_eax, bits({4, 5}));
    return level7 ? 7 : 6;
}

int32_t feature_level(const cpuid_words& w) {
    const bool os_state = bit(w.leaf1_ecx, osxsave);
    // XCR0 must have every bit of the AVX-512 state mask. A CPU that reports AVX-512F while the OS
    // keeps the ZMM state off falls through to the AVX tier.
    if (os_state && bit(w.leaf7_ebx, avx2) && bit(w.leaf7_ebx, avx512f) && all_bits(w.xcr0, avx512_state)) {
        const int32_t level = avx512_level(w);
        if (level >= 0) return level;
    }
    if (os_state && bit(w.leaf1_ecx, avx) && all_bits(w.xcr0, avx_state)) {
        // FMA is deliberately not checked here; level_from applies that cap afterwards, to this
        // tier and to the AVX-512 ones.
        return bit(w.leaf7_ebx, avx2) && bit(w.leaf1_ecx, f16c) && bit(w.leaf1_ecx, rdrand) ? 4 : 3;
    }
    if (bit(w.leaf1_ecx, sse42)) return 2;
    return bit(w.leaf1_ecx, sse41) ? 1 : 0;
}

// XCR0, only once OSXSAVE says the operating system enabled XGETBV.
cpuid_words read_state(cpuid_words w) {
    // When OSXSAVE is clear, xcr0 stays 0, so every state check in feature_level fails and the
    // result can be 2 at most.
    if (bit(w.leaf1_ecx, osxsave)) {
        uint32_t lo = 0, hi = 0;
        // XGETBV by opcode: the baseline build must not need -mxsave.
        __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
        w.xcr0 = (uint64_t(hi) << 32) | lo;
    }
    return w;
}

}  // namespace

int32_t level_from(const cpuid_words& offered) {
    cpuid_words words = offered;
    // Beyond the highest leaf some processors answer with another leaf's bits.
    if (words.max_basic_leaf < 7) words.leaf7_eax = words.leaf7_ebx = words.leaf7_ecx = words.leaf7_edx = 0;
    const int32_t level = feature_level(words);
    // Example: AVX2, F16C and RDRAND without FMA gives 4, reported as 3; an AVX-512 level 6
    // without FMA also drops to 3.
    return level >= 4 && !bit(words.leaf1_ecx, fma) ? 3 : level;
}

cpuid_words read_cpuid_words() {
    cpuid_words w;
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    w.max_basic_leaf = a;
    __cpuid(1, a, b, c, d);
    w.leaf1_ecx = c;
    w.leaf1_edx = d;
    // Leaf 7 and sub-leaf 1 fields keep their zero defaults, and max_basic_leaf now holds the real
    // leaf count, not the default 7.
    if (w.max_basic_leaf < 7) return read_state(w);
    __cpuid_count(7, 0, a, b, c, d);
    w.leaf7_eax = a;
    w.leaf7_ebx = b;
    w.leaf7_ecx = c;
    w.leaf7_edx = d;
    if (w.leaf7_eax >= 1) {
        __cpuid_count(7, 1, a, b, c, d);
        w.leaf7_1_eax = a;
    }
    return read_state(w);
}

int32_t detect_isa_level() { return level_from(read_cpuid_words()); }

// Relaxed ordering is enough because the level is the only shared value and every racing thread
// computes the same one.
int32_t cached_isa_level(std::atomic<int32_t>& cache) {
    int32_t level = cache.load(std::memory_order_relaxed);
    if (level < 0) {
        level = detect_isa_level();
        cache.store(level, std::memory_order_relaxed);
    }
    return level;
}

// Example: level 5 (PF/ER without BW/VL) runs the avx2 build, and level 3 (AVX without AVX2) runs
// the sse42 build.
isa_build widest_build(int32_t level) {
    if (level >= 6) return isa_build::avx512;
    if (level >= 4) return isa_build::avx2;
    if (level >= 2) return isa_build::sse42;
    return isa_build::baseline;
}

}  // namespace velun
