#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "blur/blur_kernels.h"
#include "interop/isa_level.h"
#include "native_blur/naive_blur.h"
#include "support/grids.h"

namespace {

using blur_kernels::kernel_build;
namespace hook = blur_kernels::testing;

const kernel_build all_builds[] = {kernel_build::scalar, kernel_build::sse42, kernel_build::avx2,
                                   kernel_build::avx512};

std::string name_of(kernel_build b) {
    switch (b) {
        case kernel_build::scalar: return "scalar";
        case kernel_build::sse42: return "sse42";
        case kernel_build::avx2: return "avx2";
        case kernel_build::avx512: return "avx512";
    }
    return "?";
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr float sentinel = -12345.0f;

class RowKernel : public ::testing::TestWithParam<kernel_build> {
protected:
    void SetUp() override {
        if (!hook::runs_here(GetParam())) GTEST_SKIP() << name_of(GetParam()) << " does not run on this processor";
    }
};

// A single row blurred with the exact inverse of the window length, against known results.
struct RowCase {
    float radius;
    std::vector<float> row;
    std::vector<float> expected;
};

TEST_P(RowKernel, KnownRows) {
    const RowCase cases[] = {
        {1.0f, {0, 0, 3, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 0, 0, 0, 0}},
        {1.0f, {3, 0, 0, 0}, {2, 1, 0, 0}},
        {1.0f, {0, 0, 0, 3}, {0, 0, 1, 2}},
        {1.5f, {0, 0, 0, 1, 0, 0, 0, 0}, {0, 0.125f, 0.25f, 0.25f, 0.25f, 0.125f, 0, 0}},
        {0.5f, {0, 0, 1, 0, 0, 0}, {0, 0.25f, 0.5f, 0.25f, 0, 0}},
        {0.25f, {0, 0, 2, 0, 0, 0}, {0, 1.0f / 3.0f, 4.0f / 3.0f, 1.0f / 3.0f, 0, 0}},
        {0.0f, {0.1f, 1.0f / 3.0f, 1.0f, -7.5f}, {0.1f, 1.0f / 3.0f, 1.0f, -7.5f}},
        {0.0f, {1e-9f, -1e-9f, 2.0f, 2.0f}, {0, 0, 2.0f, 2.0f}},
        // Exactly 2 ni + 2 cells: the left zone ends at the last cell.
        {2.0f, {5, 0, 0, 0, 0, 0}, {3, 2, 1, 0, 0, 0}},
    };
    for (const RowCase& c : cases) {
        const int32_t n = int32_t(c.row.size());
        const float inverse = 1.0f / naive_blur::window_for(c.radius).w;
        std::vector<float> out(size_t(n), sentinel);
        hook::run_with_inverse(GetParam(), c.row.data(), out.data(), n, 1, c.radius, 0, 1, inverse);
        for (int32_t x = 0; x < n; ++x)
            EXPECT_NEAR(out[size_t(x)], c.expected[size_t(x)], 1e-6f) << "radius " << c.radius << " x " << x;
        if (c.radius == 0.0f) {  // w = 1: every output is its input truncated to 2^-28
            for (int32_t x = 0; x < n; ++x)
                EXPECT_EQ(out[size_t(x)], std::trunc(double(c.row[size_t(x)]) * 0x1p28) * 0x1p-28) << x;
        }
    }
}

// Random grids, many radii on both sides of 32, against the 128-bit twin bit for bit, once with a
// forced inverse and once with the build's own (fed to the twin). Heights around 2^23 put the
// fixed-point values and sums on both sides of 2^51, where the conversions change method.
TEST_P(RowKernel, MatchesTwinBitForBit) {
    const float radii[] = {0.0f, 0.25f, 0.5f, 1.0f, 1.5f, 2.7f, 7.3f, 31.9f, 32.0f,
                           std::nextafter(32.0f, 100.0f), 32.03f, 40.3f, 47.9f};
    const struct {
        float lo, hi;
    } ranges[] = {{0.0f, 1.0f}, {-3.8f, 3.8f}, {-5000.0f, 5000.0f}, {-9e6f, 9e6f}, {8.3e6f, 8.5e6f}};
    const int32_t rows = 91;  // a full block of 64 rows, then one of 27 that ends in a partial group in every build
    uint32_t seed = 1;
    for (float radius : radii) {
        const int32_t ni = int32_t(radius);
        for (int32_t n : {2 * ni + 2, 2 * ni + 9, 3 * ni + 40}) {
            for (const auto& range : ranges) {
                const auto src = test_grids::uniform(size_t(n) * rows, seed++, range.lo, range.hi);
                const float w = naive_blur::window_for(radius).w;
                for (float inverse : {1.0f / w, hook::inverse(GetParam(), w)}) {
                    std::vector<float> got(src.size(), sentinel), want(src.size(), sentinel);
                    naive_blur::blur_rows(src.data(), want.data(), n, rows, radius, 0, rows, inverse);
                    if (inverse == hook::inverse(GetParam(), w))
                        hook::run(GetParam(), src.data(), got.data(), n, rows, radius, 0, rows);
                    else
                        hook::run_with_inverse(GetParam(), src.data(), got.data(), n, rows, radius, 0, rows, inverse);
                    int mismatches = 0;
                    for (size_t i = 0; i < got.size(); ++i) mismatches += !same_bits(got[i], want[i]);
                    EXPECT_EQ(mismatches, 0) << "radius " << radius << " n " << n << " range " << range.hi;
                }
            }
        }
    }
}

// Windows around the length from which the kernel stops keeping each cell's weighted terms and
// weighs the leaving cell again: 2 ni + 2 just below, at and above 256, and far beyond.
TEST_P(RowKernel, LongWindowsMatchTwinBitForBit) {
    const int32_t rows = 91;
    uint32_t seed = 500;
    for (float radius : {126.5f, 127.0f, 127.75f, 128.0f, 130.3f, 300.6f}) {
        const int32_t ni = int32_t(radius);
        for (int32_t n : {2 * ni + 2, 2 * ni + 9, 3 * ni + 40}) {
            for (float hi : {1.0f, 9e6f}) {
                const auto src = test_grids::uniform(size_t(n) * rows, seed++, -hi, hi);
                const float inverse = hook::inverse(GetParam(), naive_blur::window_for(radius).w);
                std::vector<float> got(src.size(), sentinel), want(src.size(), sentinel);
                naive_blur::blur_rows(src.data(), want.data(), n, rows, radius, 0, rows, inverse);
                hook::run(GetParam(), src.data(), got.data(), n, rows, radius, 0, rows);
                int mismatches = 0;
                for (size_t i = 0; i < got.size(); ++i) mismatches += !same_bits(got[i], want[i]);
                EXPECT_EQ(mismatches, 0) << "radius " << radius << " n " << n << " range " << hi;
            }
        }
    }
}

// A grid too large for the cache, into a 64-byte aligned destination: the kernel writes whole
// lines past the cache there. Every cell must still land, bit for bit, and nothing beyond.
TEST_P(RowKernel, LargeAlignedGridMatchesTwin) {
    const int32_t n = 1024, rows = 8208;  // 32 MiB and more; the last block is partial
    const auto src = test_grids::uniform(size_t(n) * rows, 77, -5000.0f, 5000.0f);
    const float radius = 5.5f;
    const float inverse = hook::inverse(GetParam(), naive_blur::window_for(radius).w);
    std::vector<float> want(src.size(), sentinel);
    naive_blur::blur_rows(src.data(), want.data(), n, rows, radius, 0, rows, inverse);
    const size_t pad = 16;
    std::vector<float> buffer(src.size() + 2 * pad + 16, sentinel);
    float* got = buffer.data() + pad;
    while (reinterpret_cast<uintptr_t>(got) % 64 != 0) ++got;
    hook::run(GetParam(), src.data(), got, n, rows, radius, 0, rows);
    int mismatches = 0;
    for (size_t i = 0; i < src.size(); ++i) mismatches += !same_bits(got[i], want[i]);
    EXPECT_EQ(mismatches, 0);
    int outside = 0;
    for (float* p = buffer.data(); p < got; ++p) outside += !same_bits(*p, sentinel);
    for (float* p = got + src.size(); p < buffer.data() + buffer.size(); ++p) outside += !same_bits(*p, sentinel);
    EXPECT_EQ(outside, 0);
}

// Rows 3..7 of a 12-row grid: the partial groups write their rows' cells and nothing else.
TEST_P(RowKernel, PartialGroupsTouchOnlyTheirRows) {
    const int32_t n = 20, rows = 12;
    const auto src = test_grids::uniform(size_t(n) * rows, 77, -1.0f, 1.0f);
    for (float radius : {2.5f, 40.0f}) {
        const float clamped = radius > 9.0f ? 9.0f : radius;
        std::vector<float> got(src.size(), sentinel), want(src.size(), sentinel);
        hook::run_with_inverse(GetParam(), src.data(), got.data(), n, rows, clamped, 3, 5, 0.25f);
        naive_blur::blur_rows(src.data(), want.data(), n, rows, clamped, 3, 5, 0.25f);
        for (int32_t x = 0; x < n; ++x)
            for (int32_t y = 0; y < rows; ++y) {
                const size_t i = size_t(x) * rows + size_t(y);
                if (y >= 3 && y < 8)
                    EXPECT_TRUE(same_bits(got[i], want[i])) << x << "," << y;
                else
                    EXPECT_EQ(got[i], sentinel) << x << "," << y;
            }
    }
    std::vector<float> untouched(src.size(), sentinel);
    for (int32_t num_rows : {0, -1}) hook::run(GetParam(), src.data(), untouched.data(), n, rows, 1.0f, 0, num_rows);
    for (float v : untouched) ASSERT_EQ(v, sentinel);
}

// Just above 32 the wide kernel keeps only sixteenths of the fraction.
TEST_P(RowKernel, WideKernelCutsTheFractionToSixteenths) {
    const int32_t n = 200, rows = 6;
    const auto src = test_grids::uniform(size_t(n) * rows, 5, -2.0f, 2.0f);
    const float inverse = 1.0f / 65.0f;
    std::vector<float> narrow32(src.size()), wide(src.size());
    hook::run_with_inverse(GetParam(), src.data(), narrow32.data(), n, rows, 32.0f, 0, rows, inverse);
    hook::run_with_inverse(GetParam(), src.data(), wide.data(), n, rows, 32.03f, 0, rows, inverse);
    EXPECT_EQ(std::memcmp(narrow32.data(), wide.data(), wide.size() * sizeof(float)), 0);

    std::vector<float> at40_3(src.size()), at40_25(src.size());
    hook::run_with_inverse(GetParam(), src.data(), at40_3.data(), n, rows, 40.3f, 0, rows, 1.0f / 81.5f);
    hook::run_with_inverse(GetParam(), src.data(), at40_25.data(), n, rows, 40.25f, 0, rows, 1.0f / 81.5f);
    EXPECT_EQ(std::memcmp(at40_3.data(), at40_25.data(), at40_3.size() * sizeof(float)), 0);
    EXPECT_EQ(naive_blur::window_for(40.3f).w, 81.5f);
}

// Non-finite and huge values give unspecified results in their own row only.
TEST_P(RowKernel, BadValuesStayInTheirRow) {
    const int32_t n = 24, rows = 16;
    auto src = test_grids::uniform(size_t(n) * rows, 9, 0.0f, 1.0f);
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 3e38f, -1e12f};
    for (int i = 0; i < 5; ++i) src[size_t(2 * i + 1) * n + size_t(i)] = bad[i];
    for (float radius : {3.0f, 11.0f}) {
        std::vector<float> got(src.size()), want(src.size());
        hook::run_with_inverse(GetParam(), src.data(), got.data(), n, rows, radius, 0, rows, 0.125f);
        for (int32_t y = 0; y < rows; ++y) {
            if (y % 2 == 1 && y < 10) continue;
            naive_blur::blur_rows(src.data(), want.data(), n, rows, radius, y, 1, 0.125f);
            for (int32_t x = 0; x < n; ++x) {
                const size_t i = size_t(x) * rows + size_t(y);
                EXPECT_TRUE(same_bits(got[i], want[i])) << x << "," << y;
            }
        }
    }
}

// One Newton step on the estimate leaves the inverse within a few units of the last place.
TEST_P(RowKernel, InverseIsCloseToOneOverTheWindow) {
    for (float w : {1.0f, 1.5f, 3.0f, 4.0f, 6.4f, 65.0f, 81.5f, 1001.0f}) {
        const double inv = hook::inverse(GetParam(), w);
        EXPECT_NEAR(inv * w, 1.0, 0x1p-21) << w;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, RowKernel, ::testing::ValuesIn(all_builds),
                         [](const auto& info) { return name_of(info.param); });

TEST(BlurDispatch, CachesTheLevelAndRunsItsBuild) {
    const int32_t n = 40, rows = 16;
    const auto src = test_grids::uniform(size_t(n) * rows, 3, 0.0f, 1.0f);
    std::vector<float> got(src.size()), want(src.size());
    blur_kernels::box_blur_rows(src.data(), got.data(), n, rows, 4.5f, 0, rows);
    const int32_t level = blur_kernels::cached_isa_level.load();
    EXPECT_EQ(level, velun::detect_isa_level());
    hook::run(blur_kernels::build_for_level(level), src.data(), want.data(), n, rows, 4.5f, 0, rows);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
}

// Threads racing through the first call each probe, and all store the same level.
TEST(BlurDispatch, ConcurrentFirstCallsAgree) {
    const int32_t n = 40, rows = 16;
    const auto src = test_grids::uniform(size_t(n) * rows, 4, 0.0f, 1.0f);
    std::vector<float> want(src.size());
    hook::run(blur_kernels::build_for_level(velun::detect_isa_level()), src.data(), want.data(), n, rows, 2.0f, 0,
              rows);
    blur_kernels::cached_isa_level.store(-1);
    std::vector<std::vector<float>> got(8, std::vector<float>(src.size()));
    std::vector<std::thread> threads;
    for (auto& out : got)
        threads.emplace_back([&src, &out] { blur_kernels::box_blur_rows(src.data(), out.data(), n, rows, 2.0f, 0, rows); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(blur_kernels::cached_isa_level.load(), velun::detect_isa_level());
    for (const auto& out : got) EXPECT_EQ(std::memcmp(out.data(), want.data(), want.size() * sizeof(float)), 0);
}

TEST(BlurDispatch, LevelsMapToBuilds) {
    const kernel_build expected[] = {kernel_build::scalar, kernel_build::scalar, kernel_build::sse42,
                                     kernel_build::sse42,  kernel_build::avx2,   kernel_build::avx2,
                                     kernel_build::avx512, kernel_build::avx512};
    for (int32_t level = 0; level < 8; ++level)
        EXPECT_EQ(blur_kernels::build_for_level(level), expected[level]) << level;
}

}  // namespace
