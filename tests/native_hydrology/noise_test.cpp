/*
 * Checks the simplex fractal noise bit for bit and how the rivers add it to the terrain. A
 * parameterized suite reads a text file of reference cells. For each build it fills every (size,
 * seed, y) row once and compares each listed cell with that build's column. The other tests check
 * the build chosen from hand-made CPUID words, the octave sum against three single-octave samples,
 * row fills against point samples, value range, smoothness, seed dependence and zero at the
 * origin. A last test checks that the root level's heights equal the host terrain plus scaled
 * noise while the host grid itself stays unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "hydrology/hydrology.h"
#include "hydrology/simplex_noise.h"
#include "hydrology_test_support.h"
#include "interop/native_bridge.h"

using hydrology::noise_level;
using hydrology::simplex_fractal_noise;

namespace hydrology {
// Lets gtest print a build in test names and failure messages as "build N" rather than as raw
// bytes.
void PrintTo(noise_level level, std::ostream* out) { *out << "build " << int(level); }
}  // namespace hydrology

namespace {

// memcpy reads the float's bits without type-punning, so comparisons tell -0 from +0 and see NaN
// payloads.
uint32_t bits_of(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// One cell of a row the noise library filled, with its value from each of its builds.
struct LibraryCell {
    // size is both the row length and the noise frequency's divisor; x indexes the cell within row
    // y of that size.
    int32_t size, seed, y, x;
    uint32_t bits[3];  // SSE2, SSE4.1, AVX2
};

// Skips empty lines and lines starting with '#'. Throws on a missing file or on any line that
// fails to parse, so a damaged file fails the test rather than silently checking fewer cells.
std::vector<LibraryCell> library_cells() {
    const std::string path = std::string(VELUN_HYDROLOGY_TEST_DATA) + "/fractal_noise_rows.txt";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing test data " + path);
    std::vector<LibraryCell> cells;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        LibraryCell c{};
        // std::hex only affects the three bit words because it comes after the four decimal
        // fields, and each line gets a fresh stream that starts in decimal again.
        words >> c.size >> c.seed >> c.y >> c.x >> std::hex >> c.bits[0] >> c.bits[1] >> c.bits[2];
        if (!words) throw std::runtime_error("bad line in " + path + ": " + line);
        cells.push_back(c);
    }
    return cells;
}

// Gives each instantiation a readable suffix; the return after the switch covers values outside
// the three listed builds.
std::string level_name(const testing::TestParamInfo<noise_level>& info) {
    switch (info.param) {
        case noise_level::sse2: return "SSE2";
        case noise_level::sse41: return "SSE41";
        case noise_level::avx2: return "AVX2";
    }
    return "unknown";
}

}  // namespace

class LibraryRows : public testing::TestWithParam<noise_level> {};

// Rows as the rivers fill them (frequency 64 / size, three octaves), at sizes that end in a
// partial vector, with seeds that wrap across the octaves; every build against its own values.
TEST_P(LibraryRows, RowFillsMatchTheLibraryBitForBit) {
    const noise_level level = GetParam();
    // Subtracting one from the build's value picks its column in bits, which is ordered SSE2,
    // SSE4.1, AVX2 as in LibraryCell.
    const size_t column = size_t(level) - 1;
    const auto cells = library_cells();
    // Guards against a short or mostly commented-out data file passing with almost nothing
    // checked.
    ASSERT_GT(cells.size(), 500u);

    // Rows are keyed by (size, seed, y), so each row is filled once however many of its cells the
    // file lists.
    std::map<std::tuple<int32_t, int32_t, int32_t>, std::vector<float>> rows;
    int mismatches = 0;
    for (const LibraryCell& c : cells) {
        std::vector<float>& row = rows[{c.size, c.seed, c.y}];
        if (row.empty()) {
            // The NaN prefill makes any cell that fill_row leaves unwritten hold NaN bits instead
            // of a plausible value.
            row.assign(size_t(c.size), NAN);
            // Frequency 64 / size maps the row onto the same span of noise at every size; for
            // example, size 200 gives 0.32.
            simplex_fractal_noise(c.seed, 64.0f / float(c.size), 3, level).fill_row(row.data(), c.size, float(c.y), 0.0f);
        }
        const uint32_t ours = bits_of(row[size_t(c.x)]);
        // All mismatches are counted, but only the first ten are printed to keep the output
        // readable.
        if (ours != c.bits[column] && ++mismatches <= 10)
            ADD_FAILURE() << "size " << c.size << " seed " << c.seed << " at (" << c.x << ", " << c.y << "): " << std::hex
                          << ours << " instead of " << c.bits[column];
    }
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, LibraryRows, testing::Values(noise_level::sse2, noise_level::sse41, noise_level::avx2),
                         level_name);

// Each case changes one feature of a processor that has everything the AVX2 build needs, and
// checks which build noise_level_from picks.
TEST(SimplexNoise, BuildChosenAsTheLibraryChoosesIt) {
    constexpr uint32_t sse2 = 1u << 26;                                                      // leaf 1 EDX
    constexpr uint32_t fma = 1u << 12, sse41 = 1u << 19, xsave = 1u << 26, osxsave = 1u << 27, avx = 1u << 28;  // ECX
    constexpr uint32_t avx2 = 1u << 5, avx512f = 1u << 16;                                   // leaf 7 EBX
    velun::cpuid_words full;
    // A highest basic leaf of 13 puts leaf 7 in range; the "leaf 7 beyond the highest" case lowers
    // it to 6.
    full.max_basic_leaf = 13;
    full.leaf1_edx = sse2;
    full.leaf1_ecx = fma | sse41 | xsave | osxsave | avx;
    full.leaf7_ebx = avx2;
    // XCR0 bits 0 to 2 are the x87, SSE and AVX register states; 0x3 drops the YMM state and 0xE7
    // adds the AVX-512 states.
    full.xcr0 = 0x7;

    // Copies full and applies one edit, so each case differs from the full setup in one respect
    // only.
    const auto with = [&](auto change) {
        velun::cpuid_words w = full;
        change(w);
        return w;
    };
    using W = velun::cpuid_words;
    const struct {
        const char* name;
        velun::cpuid_words words;
        noise_level expected;
    } cases[] = {
        {"AVX2 and FMA", full, noise_level::avx2},
        // No AVX-512 build is compiled: such a processor runs the AVX2 one.
        {"AVX-512", with([](W& w) { w.leaf7_ebx |= avx512f; w.xcr0 = 0xE7; }), noise_level::avx2},
        {"no FMA", with([](W& w) { w.leaf1_ecx &= ~fma; }), noise_level::sse41},
        {"no AVX2", with([](W& w) { w.leaf7_ebx = 0; }), noise_level::sse41},
        {"YMM state off", with([](W& w) { w.xcr0 = 0x3; }), noise_level::sse41},
        {"no OSXSAVE", with([](W& w) { w.leaf1_ecx &= ~osxsave; }), noise_level::sse41},
        {"no XSAVE", with([](W& w) { w.leaf1_ecx &= ~xsave; }), noise_level::sse41},
        {"no AVX", with([](W& w) { w.leaf1_ecx &= ~avx; }), noise_level::sse41},
        {"leaf 7 beyond the highest", with([](W& w) { w.max_basic_leaf = 6; }), noise_level::sse41},
        {"no SSE4.1", with([](W& w) { w.leaf1_ecx &= ~sse41; }), noise_level::sse2},
        // Without a scalar build on x86-64 the SSE2 one is the floor.
        {"no SSE2", with([](W& w) { w.leaf1_edx = 0; }), noise_level::sse2},
        {"no leaf 1", with([](W& w) { w.max_basic_leaf = 0; }), noise_level::sse2},
    };
    for (const auto& c : cases) EXPECT_EQ(hydrology::noise_level_from(c.words), c.expected) << c.name;
}

// Seeds run 77, 78, 79 as the frequency doubles and the amplitude halves; the amplitudes sum to 1
// + 0.5 + 0.25 = 1.75, so dividing by 1.75 normalises the result.
TEST(SimplexNoise, FractalSumIsThreeScaledOctavesWithSuccessiveSeeds) {
    // The SSE builds round the octave sum as written, so the sum is exact.
    const simplex_fractal_noise noise(77, 0.125f, 3, noise_level::sse2);
    const auto single = [](int32_t seed, float x, float y) {
        return simplex_fractal_noise::single(seed, x, y, 0.0f, noise_level::sse2);
    };
    for (float y : {0.0f, 3.0f, 17.5f})
        for (float x : {0.0f, 1.0f, 9.0f, 63.0f}) {
            // With frequency 0.125, x = 9 gives octave inputs 1.125, 2.25 and 4.5.
            const float fx = x * 0.125f, fy = y * 0.125f;
            const float expected =
                (single(77, fx, fy) + single(78, fx * 2.0f, fy * 2.0f) * 0.5f + single(79, fx * 4.0f, fy * 4.0f) * 0.25f) *
                (1.0f / 1.75f);
            // Exact equality holds only if noise.at adds and scales the octaves in the same order
            // as this expression.
            EXPECT_EQ(noise.at(x, y, 0.0f), expected) << x << "," << y;
        }
}

// For each build, every cell of the row must equal the point sample at that column exactly.
TEST(SimplexNoise, RowFillEqualsPointSamples) {
    for (noise_level level : {noise_level::sse2, noise_level::avx2}) {
        const simplex_fractal_noise noise(5, 64.0f / 200.0f, 3, level);
        std::vector<float> row(200);
        noise.fill_row(row.data(), 200, 37.0f, 0.0f);
        for (int x = 0; x < 200; ++x) ASSERT_EQ(row[size_t(x)], noise.at(float(x), 37.0f, 0.0f)) << x;
    }
}

// Seeds 1 and 2 are sampled on a 128 by 128 grid at frequency 0.5.
TEST(SimplexNoise, ValueRangeSmoothnessAndSeedDependence) {
    const int n = 128;
    const simplex_fractal_noise a(1, 64.0f / float(n), 3), b(2, 64.0f / float(n), 3);
    float lo = 1e9f, hi = -1e9f;
    double mean = 0.0;
    int differ = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float v = a.at(float(x), float(y), 0.0f);
            ASSERT_TRUE(std::isfinite(v));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            mean += v;
            differ += v != b.at(float(x), float(y), 0.0f);
        }
    // n * n is 16384, so the mean is taken over every sampled cell.
    mean /= double(n * n);
    EXPECT_GE(lo, -1.0f);
    EXPECT_LE(hi, 1.0f);
    EXPECT_LT(lo, -0.4f);  // uses most of its range
    EXPECT_GT(hi, 0.4f);
    EXPECT_NEAR(mean, 0.0, 0.1);
    // 128 * 128 * 9 / 10 = 14745, so the two seeds must differ in over 90% of the cells.
    EXPECT_GT(differ, n * n * 9 / 10);

    // One octave varies continuously: a small step changes the value a little.
    for (float x = 0.0f; x < 20.0f; x += 0.37f) {
        // There are 55 steps of 0.37 below 20, and each compares two points 0.001 apart along x.
        const float d = simplex_fractal_noise::single(9, x + 0.001f, 0.3f * x, 0.0f) -
                        simplex_fractal_noise::single(9, x, 0.3f * x, 0.0f);
        EXPECT_LT(std::fabs(d), 0.05f) << x;
    }
}

// Comparing bits to 0u also rejects -0.0 at the origin, for every seed and every build.
TEST(SimplexNoise, ZeroAtTheLatticeOriginForEverySeed) {
    for (int seed : {0, 1, 1337, -5, 2147483647})
        for (noise_level level : {noise_level::sse2, noise_level::sse41, noise_level::avx2})
            EXPECT_EQ(bits_of(simplex_fractal_noise::single(seed, 0, 0, 0, level)), 0u) << seed;
}

// The rivers work on the host terrain plus the noise of their seed at the processor's build;
// the host grid keeps the clean terrain.
TEST(RiverNoise, RootTerrainIsTheHostTerrainPlusScaledNoise) {
    // An odd size of 37 gives a frequency of 64 / 37.
    const int32_t n = 37;
    const float strength = 0.0185f;
    auto terrain = hydrology_test::random_grid(n, n, 3u);
    const auto clean = terrain;
    hydrology::Hydrology context(velun::do_nothing_bridge);
    context.noise_enabled = true;
    context.rivers.seed = -3;
    // Each root height must satisfy noise * strength + clean, bit for bit.
    hydrology::Level& root = context.build_root(n, terrain.data());
    context.add_noise(root, strength);

    // base_heights shares the host array, and the host values stay unchanged after add_noise.
    EXPECT_EQ(root.base_heights->data, terrain.data());
    EXPECT_EQ(terrain, clean);
    // The reference noise uses the same seed, frequency, octave count and detected build as the
    // rivers.
    const simplex_fractal_noise noise(-3, 64.0f / float(n), 3, hydrology::detected_noise_level());
    std::vector<float> row(static_cast<size_t>(n));
    for (int32_t y = 0; y < n; ++y) {
        noise.fill_row(row.data(), n, float(y), 0.0f);
        for (int32_t x = 0; x < n; ++x)
            ASSERT_EQ(bits_of(*root.heights->at(x, y)), bits_of(row[size_t(x)] * strength + clean[size_t(x + y * n)]))
                << x << "," << y;
    }
}
