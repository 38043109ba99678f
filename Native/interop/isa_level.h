#pragma once

#include <atomic>
#include <cstdint>

namespace velun {

// The processor identification words the instruction-set level is decided from.
struct cpuid_words {
    uint32_t max_basic_leaf = 7;  // leaf 0 EAX; leaf 7 counts as all clear below 7
    uint32_t leaf1_ecx = 0;
    uint32_t leaf1_edx = 0;
    uint32_t leaf7_eax = 0;  // highest sub-leaf of leaf 7
    uint32_t leaf7_ebx = 0;
    uint32_t leaf7_ecx = 0;
    uint32_t leaf7_edx = 0;
    uint32_t leaf7_1_eax = 0;  // read only when leaf7_eax >= 1
    uint64_t xcr0 = 0;         // read only when the OS enabled XGETBV (leaf 1 ECX bit 27)
};

// The level scale shared by the vectorised kernel modules: 0 SSE2, 1 SSE4.1, 2 SSE4.2,
// 3 AVX, 4 AVX2+F16C+RDRAND, 5 AVX-512 F/CD/PF/ER, 6 AVX-512 F/CD/DQ/BW/VL, 7 level 6 with
// the newer AVX-512, AMX and VNNI sets. A processor without FMA stays at 3 or below, since the
// builds for levels 4 and up fuse their reciprocal step. Pure, so every case can be tested.
int32_t level_from(const cpuid_words& words);

// Executes CPUID (leaves 0, 1, and 7.0 and 7.1 when present) and XGETBV (only after OSXSAVE).
cpuid_words read_cpuid_words();

// level_from(read_cpuid_words()). Each kernel module keeps its own cached answer.
int32_t detect_isa_level();

// detect_isa_level() on first use, then the answer kept in `cache` (-1 until then). Threads
// racing through the first call all probe and all store the same level.
int32_t cached_isa_level(std::atomic<int32_t>& cache);

// The builds of a kernel module compiled for baseline x86-64, SSE4.2, AVX2+FMA and AVX-512,
// and the widest one a processor of the given level runs.
enum class isa_build : int32_t { baseline, sse42, avx2, avx512 };
isa_build widest_build(int32_t level);

}  // namespace velun
