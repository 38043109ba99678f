/*
 * Tests level_from, which turns a snapshot of CPUID leaves 1, 7 and sub-leaf 7.1 plus XCR0 into a
 * level from 0 to 7, and detect_isa_level on the real processor. Each case starts from
 * everything(), which has all features the scale knows. Helpers then clear or set bits in one word
 * to build a processor. The table shows which missing feature or missing OS-enabled state drops
 * the level, and to what.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "interop/isa_level.h"

namespace {

// Sets bit n for each listed n, so {4, 5} gives 0x30 and duplicates change nothing. Each n must be
// 0 to 31.
uint32_t bits(std::initializer_list<int> list) {
    uint32_t mask = 0;
    for (int n : list) mask |= uint32_t(1) << n;
    return mask;
}

// A processor with every feature the scale knows, AVX-512 state enabled.
velun::cpuid_words everything() {
    velun::cpuid_words w;
    w.leaf1_ecx = bits({12, 19, 20, 27, 28, 29, 30});  // FMA SSE4.1 SSE4.2 OSXSAVE AVX F16C RDRAND
    w.leaf1_edx = bits({26});                           // SSE2
    // Setting leaf7_eax to 1 lets the sub-leaf 1 word count. The case that sets it to 0 keeps
    // everything else yet drops from 7 to 6.
    w.leaf7_eax = 1;
    w.leaf7_ebx = bits({5, 16, 17, 26, 27, 28, 30, 31});
    w.leaf7_ecx = bits({6, 8, 9, 10, 11, 12, 14});
    w.leaf7_edx = bits({22, 23, 24, 25});
    w.leaf7_1_eax = bits({4, 5});
    // 0xE7 sets bits 0 to 2 and 5 to 7. Clearing any one of 5, 6 or 7 gives level 4, and keeping
    // only 0x07 removes the whole AVX-512 family.
    w.xcr0 = 0xE7;
    return w;
}

// The pointer-to-member lets one helper clear bits in any word. w is taken by value, so the
// caller's words stay unchanged.
velun::cpuid_words without(velun::cpuid_words w, uint32_t velun::cpuid_words::*word, std::initializer_list<int> list) {
    w.*word &= ~bits(list);
    return w;
}

// AVX-512 F/CD/DQ/BW/VL and nothing newer.
velun::cpuid_words skylake_server() {
    // Drops leaf 7 ebx bits 26 and 27 and zeroes ecx, edx and sub-leaf 1, which leaves level 6 at
    // most.
    auto w = without(everything(), &velun::cpuid_words::leaf7_ebx, {26, 27});
    w.leaf7_ecx = w.leaf7_edx = w.leaf7_1_eax = 0;
    return w;
}

velun::cpuid_words with_ebx(velun::cpuid_words w, std::initializer_list<int> list) {
    w.leaf7_ebx |= bits(list);
    return w;
}

// AVX-512 F/CD/PF/ER.
velun::cpuid_words many_core() {
    // Starts from skylake_server, clears ebx bits 17, 30 and 31 and sets 26 and 27. That lands on
    // 5, and adding 17 back keeps it at 5.
    return with_ebx(without(skylake_server(), &velun::cpuid_words::leaf7_ebx, {17, 30, 31}), {26, 27});
}

velun::cpuid_words with_xcr0(velun::cpuid_words w, uint64_t xcr0) {
    w.xcr0 = xcr0;
    return w;
}

// Leaf 7 stays fully set. So these cases show that missing OSXSAVE or AVX state alone cuts the
// level to what the SSE bits give: 2, 1 or 0.
velun::cpuid_words sse_only(std::initializer_list<int> sse_bits, uint64_t xcr0, bool osxsave_and_avx) {
    velun::cpuid_words w = everything();
    w.leaf1_ecx = bits(sse_bits) | (osxsave_and_avx ? bits({27, 28}) : 0u);
    w.xcr0 = xcr0;
    return w;
}

struct ProbeCase {
    std::string name;
    velun::cpuid_words words;
    int32_t level;
};

TEST(IsaLevel, DecidesTheLevelFromTheWordsAlone) {
    using W = velun::cpuid_words;
    const ProbeCase cases[] = {
        {"every feature", everything(), 7},
        {"no AMX-INT8", without(everything(), &W::leaf7_edx, {25}), 6},
        {"F CD DQ BW VL only", skylake_server(), 6},
        {"F CD PF ER", many_core(), 5},
        {"F CD DQ PF ER", with_ebx(many_core(), {17}), 5},
        {"F CD DQ without BW VL PF ER", without(skylake_server(), &W::leaf7_ebx, {30, 31}), 4},
        {"F CD DQ without BW VL PF ER or F16C",
         without(without(skylake_server(), &W::leaf7_ebx, {30, 31}), &W::leaf1_ecx, {29}), 3},
        {"AVX-512 state lacks bit 5", with_xcr0(everything(), 0xC7), 4},
        {"AVX-512 state lacks bit 6", with_xcr0(everything(), 0xA7), 4},
        {"AVX-512 state lacks bit 7", with_xcr0(everything(), 0x67), 4},
        {"AVX2 without F16C", without(with_xcr0(everything(), 0x07), &W::leaf1_ecx, {29}), 3},
        {"AVX2 without RDRAND", without(with_xcr0(everything(), 0x07), &W::leaf1_ecx, {30}), 3},
        {"no OSXSAVE, SSE4.2", sse_only({12, 19, 20, 28}, 0xE7, false), 2},
        {"no OSXSAVE, SSE4.1", sse_only({19}, 0xE7, false), 1},
        {"no OSXSAVE, SSE2", sse_only({}, 0xE7, false), 0},
        {"AVX without its state, SSE4.2", sse_only({19, 20}, 0xE3, true), 2},
        {"AVX without its state, SSE4.1", sse_only({19}, 0xE3, true), 1},
        {"AVX without its state, SSE2", sse_only({}, 0xE3, true), 0},
        {"no leaf 7 sub-leaf 1", [] { auto w = everything(); w.leaf7_eax = 0; return w; }(), 6},
        // Leaf 7 beyond the highest leaf is not trusted: no AVX2, so the AVX family gives 3.
        {"highest leaf 6", [] { auto w = everything(); w.max_basic_leaf = 6; return w; }(), 3},
        // The builds above level 3 fuse their reciprocal step.
        {"AVX2 without FMA", without(with_xcr0(everything(), 0x07), &W::leaf1_ecx, {12}), 3},
        {"AVX-512 without FMA", without(skylake_server(), &W::leaf1_ecx, {12}), 3},
        {"every feature but FMA", without(everything(), &W::leaf1_ecx, {12}), 3},
    };
    for (const ProbeCase& c : cases) EXPECT_EQ(velun::level_from(c.words), c.level) << c.name;
}

// The real processor's level can only be checked for range and for agreement with level_from on
// the same words.
TEST(IsaLevel, DetectedLevelIsOnTheScale) {
    const int32_t level = velun::detect_isa_level();
    EXPECT_GE(level, 0);
    EXPECT_LE(level, 7);
    EXPECT_EQ(level, velun::level_from(velun::read_cpuid_words()));
}

}  // namespace
