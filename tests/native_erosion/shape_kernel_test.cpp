/*
 * Checks that each instruction-set build of the row shaping kernel gives the same change per cell
 * as the twin's cell-by-cell shape_change. The suite takes one isa_build as its parameter, and a
 * build the processor cannot run is skipped in SetUp rather than failed. For each terrain, width
 * and height, a grid is filled from a generator seeded by the size. Each row, with its clamped
 * upper and lower neighbour rows, then goes through hook::run, and every cell is compared with the
 * twin's value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "erosion/shape_kernels.h"
#include "erosion_twin.h"

namespace {

using parallel_erosion::ShapeConstants;
using velun::isa_build;
namespace hook = parallel_erosion::shape_kernels::testing;

// Names each build for the test names and skip messages; "?" covers a value outside the four
// cases.
std::string build_name(isa_build b) {
    switch (b) {
        case isa_build::baseline: return "baseline";
        case isa_build::sse42: return "sse42";
        case isa_build::avx2: return "avx2";
        case isa_build::avx512: return "avx512";
    }
    return "?";
}

// NaN payloads may differ with operand order; every other value must match bit for bit.
bool same_value(float a, float b) {
    // Any two NaNs count as equal whatever their sign or payload; other values are compared by
    // bits, so 0.0 and -0.0 differ.
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class ShapeRow : public ::testing::TestWithParam<isa_build> {
protected:
    void SetUp() override {
        if (!hook::runs_here(GetParam())) GTEST_SKIP() << build_name(GetParam()) << " does not run on this processor";
    }
};

struct Terrain {
    std::string name;
    float (*height)(std::mt19937& rng);
};

float smooth(std::mt19937& rng) { return std::uniform_real_distribution<float>(-50.0f, 50.0f)(rng); }
// Few distinct levels: many neighbours equal to their centre, and flats with no lower neighbour.
float terraced(std::mt19937& rng) { return float(std::uniform_int_distribution<int>(0, 2)(rng)) * 0.5f; }
// Four of the sixteen picks give a special value, so about a quarter of cells are special; the
// rest fall back to smooth, which draws again from the same generator.
float with_specials(std::mt19937& rng) {
    const int pick = std::uniform_int_distribution<int>(0, 15)(rng);
    if (pick == 0) return std::numeric_limits<float>::infinity();
    if (pick == 1) return -std::numeric_limits<float>::infinity();
    if (pick == 2) return std::numeric_limits<float>::quiet_NaN();
    if (pick == 3) return -0.0f;
    return smooth(rng);
}

// Every build against the twin's cell-by-cell shaping, over widths that leave every remainder of
// the vector loop and rows at the top, inside and at the bottom of a grid.
TEST_P(ShapeRow, MatchesTheTwinOnEveryRowAndWidth) {
    const Terrain terrains[] = {{"smooth", smooth}, {"terraced", terraced}, {"with_specials", with_specials}};
    const float B = 0.37f, omega = 0.6f, gain = 3.0f, strength = 0.45f;
    // The kernel gets its constants packed, including omega * omega * 0.9 computed here; the twin
    // is given B, omega, gain and strength separately.
    const ShapeConstants k{B, omega, omega * omega * 0.9f, gain, strength};
    for (const Terrain& terrain : terrains) {
        for (const int w : {1, 2, 3, 5, 16, 17, 31, 33, 67}) {
            for (const int h : {1, 2, 4}) {
                // The seed depends only on the size, e.g. width 17 and height 4 give 531, so a
                // failing case reproduces on its own.
                std::mt19937 rng(unsigned(w * 31 + h));
                std::vector<float> grid(size_t(w) * h);
                for (float& v : grid) v = terrain.height(rng);
                for (int y = 0; y < h; ++y) {
                    SCOPED_TRACE(terrain.name + " width " + std::to_string(w) + " height " + std::to_string(h) +
                                 " row " + std::to_string(y));
                    const float* row = grid.data() + size_t(y) * w;
                    // Edge rows stand in for their missing neighbour: row 0 is its own upper row,
                    // and with height 1 all three pointers name the same row.
                    const float* up = grid.data() + size_t(y > 0 ? y - 1 : 0) * w;
                    const float* down = grid.data() + size_t(y + 1 < h ? y + 1 : h - 1) * w;
                    // One slot past the width holds the sentinel -777, which must survive the
                    // call.
                    std::vector<float> change(size_t(w) + 1, -777.0f);
                    hook::run(GetParam(), k, up, row, down, change.data(), w);
                    for (int x = 0; x < w; ++x) {
                        const float expected = erosion_twin::shape_change(grid, w, h, x, y, B, omega, gain, strength);
                        ASSERT_TRUE(same_value(change[size_t(x)], expected))
                            << "x " << x << ": " << change[size_t(x)] << " vs " << expected;
                    }
                    EXPECT_EQ(change[size_t(w)], -777.0f) << "written past the row";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, ShapeRow,
                         ::testing::Values(isa_build::baseline, isa_build::sse42, isa_build::avx2,
                                           isa_build::avx512),
                         [](const auto& info) { return build_name(info.param); });

}  // namespace
