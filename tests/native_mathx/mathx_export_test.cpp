/*
 * Tests the C exports MathX_Compute, MathX_Function and MathX_FreeErrorMessage through the Text
 * holder from mathx_fixture, where an empty text means success. MathX_Compute evaluates a formula
 * for each cell of the grid given by grid_info. It gets x and y coordinates, up to three input
 * grids a, b and c (null reads as zero) and a constants text, and writes into out. The tests cover
 * coordinate layout, constant lookup that ignores case (the first duplicate wins), bit-exact
 * agreement with plain float loops, untouched output after a failure, null and empty arguments,
 * loop caps, a total limit on vector elements, and refusal of text values. MathX_Function yields
 * one float, or NaN together with an error text.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <limits>
#include <random>
#include <vector>

#include "mathx_fixture.h"

namespace {

using mathx_test::bits;
using mathx_test::grid_info;
using mathx_test::Text;

// The prefill shows whether a cell was written at all.
const float nan_sentinel = std::numeric_limits<float>::quiet_NaN();

TEST(MathXCompute, CoordinatesOnFourByOne) {
    for (const bool unit : {true, false}) {
        std::vector<float> out(4, nan_sentinel);
        // Unit coordinates run col/w (0, 0.25, 0.5, 0.75). The other mode runs 2*col/w - 1 (-1,
        // -0.5, 0, 0.5).
        const MathXGridInfo info = grid_info(4, 1, unit);
        Text error(MathX_Compute("x", "", out.data(), nullptr, nullptr, nullptr, &info));
        ASSERT_TRUE(error.empty()) << error.str();
        const std::vector<float> expected =
            unit ? std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f} : std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bits(out[i]), bits(expected[i])) << "unit " << unit << " col " << i;
    }
}

TEST(MathXCompute, RowsRunDownTheGrid) {
    const MathXGridInfo info = grid_info(3, 5, true);
    std::vector<float> out(15, nan_sentinel);
    // Row-major layout: the cell at column 1, row 2 is out[7] and must hold 0.4*10 + 1/3. A null
    // constants text is also accepted.
    Text error(MathX_Compute("Y*10 + X", nullptr, out.data(), nullptr, nullptr, nullptr, &info));
    ASSERT_TRUE(error.empty()) << error.str();
    for (int r = 0; r < 5; ++r) {
        for (int col = 0; col < 3; ++col) {
            const float expected = (float(r) / 5.0f) * 10.0f + float(col) / 3.0f;
            EXPECT_EQ(out[size_t(col + r * 3)], expected) << col << "," << r;
        }
    }
}

TEST(MathXCompute, NullGridReadsZeroAndConstantsMatchAnyCase) {
    const MathXGridInfo info = grid_info(4, 3, true);
    std::vector<float> a{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<float> out(12, nan_sentinel);
    // b is null and reads as zero, so a + b reproduces a exactly.
    Text sum(MathX_Compute("a + b", "", out.data(), a.data(), nullptr, nullptr, &info));
    ASSERT_TRUE(sum.empty()) << sum.str();
    EXPECT_EQ(out, a);

    // The constant K matches k in the formula.
    Text scaled(MathX_Compute("k*x", "K=2", out.data(), nullptr, nullptr, nullptr, &info));
    ASSERT_TRUE(scaled.empty()) << scaled.str();
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[size_t(i)], 2.0f * (float(i % 4) / 4.0f));

    // With k given twice, the first value, 2, is used.
    Text first(MathX_Compute("k", "k=2;k=3", out.data(), nullptr, nullptr, nullptr, &info));
    ASSERT_TRUE(first.empty()) << first.str();
    for (float v : out) EXPECT_EQ(v, 2.0f);
}

// The same f32 arithmetic as a plain loop, cell by cell.
struct FormulaCase {
    const char* name;
    const char* formula;
    const char* constants;
    std::function<float(float x, float y, float a, float b, float c)> twin;
};

// Makes gtest print a parameter as its formula.
void PrintTo(const FormulaCase& c, std::ostream* os) { *os << c.formula; }

class MathXFormulas : public ::testing::TestWithParam<FormulaCase> {};

TEST_P(MathXFormulas, EqualTheirPlainLoop) {
    const FormulaCase& fc = GetParam();
    const int w = 37, h = 23;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    std::vector<float> a(size_t(w * h)), b(a.size()), c(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = dist(rng);
        b[i] = dist(rng);
        c[i] = dist(rng);
    }
    // A NaN input must give NaN wherever the plain loop gives NaN.
    a[5] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> out(a.size(), nan_sentinel);
    const MathXGridInfo info = grid_info(w, h, false);
    Text error(MathX_Compute(fc.formula, fc.constants, out.data(), a.data(), b.data(), c.data(), &info));
    ASSERT_TRUE(error.empty()) << error.str();
    for (int r = 0; r < h; ++r) {
        for (int col = 0; col < w; ++col) {
            const size_t i = size_t(col + r * w);
            // The same float operations, in the same order, as the centred coordinates of the
            // export.
            const float x = 2.0f * (float(col) / float(w)) - 1.0f;
            const float y = 2.0f * (float(r) / float(h)) - 1.0f;
            const float expected = fc.twin(x, y, a[i], b[i], c[i]);
            if (std::isnan(expected)) {
                EXPECT_TRUE(std::isnan(out[i])) << col << "," << r;
            } else {
                EXPECT_EQ(bits(out[i]), bits(expected)) << col << "," << r << ": " << out[i] << " vs " << expected;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MathXFormulas,
    ::testing::Values(
        FormulaCase{"linear", "a*2+b", "", [](float, float, float a, float b, float) { return a * 2.0f + b; }},
        FormulaCase{"trig", "sin(a*3) + c", "", [](float, float, float a, float, float c) { return std::sin(a * 3.0f) + c; }},
        FormulaCase{"ternary", "a > b ? a - b : x", "",
                    [](float x, float, float a, float b, float) { return a > b ? a - b : x; }},
        FormulaCase{"if", "if (y < 0, c, -c)", "", [](float, float y, float, float, float c) { return y < 0 ? c : -c; }},
        FormulaCase{"minmax", "min(a, b) * max(c, y)", "",
                    [](float, float y, float a, float b, float c) { return std::min(a, b) * std::max(c, y); }},
        FormulaCase{"constants", "Scale*a + Offset", "scale=0.5;offset=-1.25",
                    [](float, float, float a, float, float) { return 0.5f * a + -1.25f; }}),
    [](const ::testing::TestParamInfo<FormulaCase>& info) { return std::string(info.param.name); });

TEST(MathXCompute, FailuresLeaveTheGridUntouched) {
    const MathXGridInfo info = grid_info(5, 4, true);
    struct Case {
        const char* formula;
        const char* must_name;  // a part of the diagnostic
    };
    // The empty name for the syntax error matches any text; the unknown name must appear in the
    // diagnostic.
    for (const Case& c : {Case{"a +* (b", ""}, Case{"a + zork", "zork"}}) {
        std::vector<float> out(20, 42.0f);
        Text error(MathX_Compute(c.formula, "", out.data(), nullptr, nullptr, nullptr, &info));
        ASSERT_FALSE(error.empty()) << c.formula;
        EXPECT_NE(error.str(), "");
        EXPECT_NE(error.str().find(c.must_name), std::string::npos) << error.str();
        for (float v : out) EXPECT_EQ(v, 42.0f) << c.formula;
    }
}

TEST(MathXCompute, NullArgumentsAndEmptyGrids) {
    std::vector<float> out(4, 42.0f);
    const MathXGridInfo info = grid_info(2, 2, true);
    // A null formula, output or grid info gives the text "Unknown error".
    EXPECT_EQ(Text(MathX_Compute(nullptr, "", out.data(), nullptr, nullptr, nullptr, &info)).str(), "Unknown error");
    EXPECT_EQ(Text(MathX_Compute("x", "", nullptr, nullptr, nullptr, nullptr, &info)).str(), "Unknown error");
    EXPECT_EQ(Text(MathX_Compute("x", "", out.data(), nullptr, nullptr, nullptr, nullptr)).str(), "Unknown error");
    // Zero or negative sizes succeed without writing a cell.
    for (const auto& [w, h] : {std::pair{0, 2}, std::pair{2, 0}, std::pair{-3, 2}, std::pair{2, -5}}) {
        const MathXGridInfo empty = grid_info(w, h, true);
        EXPECT_TRUE(Text(MathX_Compute("x + 1", "", out.data(), nullptr, nullptr, nullptr, &empty)).empty());
        // A syntax error is still reported for an empty grid.
        EXPECT_FALSE(Text(MathX_Compute("x +", "", out.data(), nullptr, nullptr, nullptr, &empty)).empty());
    }
    for (float v : out) EXPECT_EQ(v, 42.0f);
}

TEST(MathXCompute, LoopsAreCapped) {
    const MathXGridInfo info = grid_info(3, 2, true);
    std::vector<float> out(6, nan_sentinel);
    Text ordinary(MathX_Compute("var s := 0; for (var i := 0; i < 1000; i += 1) { s += 1 }; s", "", out.data(),
                                nullptr, nullptr, nullptr, &info));
    ASSERT_TRUE(ordinary.empty()) << ordinary.str();
    // Every cell runs the 1000 iterations in full.
    for (float v : out) EXPECT_EQ(v, 1000.0f);

    // Conditions the compiler cannot fold: it refuses a constant endless loop by itself.
    for (const char* endless : {"while (x < 2) { a := a + 1 }; a", "repeat a := a + 1 until (x > 2); a",
                                "for (var i := 0; i >= 0; i += 0) { a := a + 1 }; a"}) {
        Text error(MathX_Compute(endless, "", out.data(), nullptr, nullptr, nullptr, &info));
        ASSERT_FALSE(error.empty()) << endless;
        // The cap is reported with a text containing "loop of the formula".
        EXPECT_NE(error.str().find("loop of the formula"), std::string::npos) << error.str();
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_asan = true;
#else
constexpr bool under_asan = false;
#endif

const std::string too_many_elements = "Error: the formula's vectors hold more than 1000000 elements in all";

// In a child process: limits the address space, then asks every worker for an 8 GB vector.
// The refusal comes before any worker compiles, so no allocation fails.
[[noreturn]] void compute_under_memory_limit() {
    // A 1 GiB address-space limit, both soft and hard.
    const rlimit limit{size_t(1) << 30, size_t(1) << 30};
    setrlimit(RLIMIT_AS, &limit);
    const MathXGridInfo info = grid_info(4, 4, true);
    std::vector<float> out(16, 0.0f);
    char* text = MathX_Compute("var v[2000000000]; v[0] + x", "", out.data(), nullptr, nullptr, nullptr, &info);
    // Success means the exact refusal text. _Exit ends the child without running destructors or
    // exit handlers.
    const bool ok = text != nullptr && std::string(text) == too_many_elements;
    std::_Exit(ok ? 0 : 1);
}

TEST(MathXCompute, HugeVectorIsRefusedBeforeAnyAllocation) {
    if (under_asan) GTEST_SKIP() << "the sanitizer's allocator ignores the address-space limit";
    // The threadsafe style re-executes the test binary for the child, rather than forking the
    // possibly threaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(compute_under_memory_limit(), ::testing::ExitedWithCode(0), "");
}

// Vectors of more than a million elements in all are refused by both exports, the grid
// untouched; a size is read as the compiler reads it.
TEST(MathXVectors, ElementLimitInBothExports) {
    struct Case {
        const char* formula;
        const char* constants;
        bool refused;
        float value;  // of an accepted formula
    };
    // The limit is on the total over all declarations: 600000 + 400000 = 1000000 is accepted, and
    // one more is refused. Four vectors of 300000 are refused even though only a1 is read. A size
    // may be an expression or a constant (n=2000000 refused). A vector declared inside a loop body
    // is counted once, and a commented-out declaration not at all.
    const Case cases[] = {
        {"var v[1000000000]; v[0]", "", true, 0.0f},
        {"var v[100000000]; v[0]", "", true, 0.0f},
        {"var v[1000001]; v[0]", "", true, 0.0f},
        {"var v[1000000]; v[999999] + 2", "", false, 2.0f},
        {"var v[999999]; v[0] + 1", "", false, 1.0f},
        {"var v[600000]; var w[400000]; v[0] + w[1] + 3", "", false, 3.0f},
        {"var v[600000]; var w[400001]; v[0] + w[1]", "", true, 0.0f},
        {"var a1[300000]; var a2[300000]; var a3[300000]; var a4[300000]; a1[0]", "", true, 0.0f},
        {"var v[2 * 600000]; v[0]", "", true, 0.0f},
        {"var v[N]; v[0]", "n=2000000", true, 0.0f},
        {"var v[n]; v[0] + 4", "n=10", false, 4.0f},
        {"for (var i := 0; i < 3; i += 1) { var v[700000]; v[0] += 1 }; 5", "", false, 5.0f},
        {"/* var v[1000000000]; */ 6", "", false, 6.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        const MathXGridInfo info = grid_info(2, 2, true);
        std::vector<float> out(4, nan_sentinel);
        Text computed(MathX_Compute(c.formula, c.constants, out.data(), nullptr, nullptr, nullptr, &info));
        float value = 0.0f;
        Text evaluated(MathX_Function(&value, c.formula, c.constants));
        if (c.refused) {
            EXPECT_EQ(computed.str(), too_many_elements);
            // A refused formula leaves every output cell bit-identical to the NaN prefill.
            for (float v : out) EXPECT_EQ(bits(v), bits(nan_sentinel));
            EXPECT_EQ(evaluated.str(), too_many_elements);
            // On failure the value is overwritten with NaN, and its exact bits are checked.
            EXPECT_EQ(bits(value), 0x7FC00000u);
        } else {
            ASSERT_TRUE(computed.empty()) << computed.str();
            for (float v : out) EXPECT_EQ(v, c.value);
            ASSERT_TRUE(evaluated.empty()) << evaluated.str();
            EXPECT_EQ(value, c.value);
        }
    }
}

// A text value could grow without bound while the formula runs (s := s + s): the language
// has none, so even a harmless comparison of two texts does not compile.
TEST(MathXVectors, TextValuesDoNotCompile) {
    float value = 0.0f;
    Text error(MathX_Function(&value, "'ab' == 'ab'", ""));
    EXPECT_FALSE(error.empty());
    // Refused at the quote that opens the text, not for some other fault of the formula.
    EXPECT_NE(error.str().find("token error: 'a"), std::string::npos) << error.str();
    EXPECT_EQ(bits(value), 0x7FC00000u);

    // The same comparison of numbers compiles and runs.
    Text numbers(MathX_Function(&value, "1 == 1", ""));
    EXPECT_TRUE(numbers.empty()) << numbers.str();
    EXPECT_EQ(value, 1.0f);
}

TEST(MathXFunction, ValueOrNaNWithAText) {
    float value = 0.0f;
    // ^ raises to a power: 2^10 = 1024.
    EXPECT_TRUE(Text(MathX_Function(&value, "2^10", "")).empty());
    EXPECT_EQ(value, 1024.0f);

    // Constants match case-insensitively: x=3 serves X and Y=0.5 serves y.
    EXPECT_TRUE(Text(MathX_Function(&value, "X * y", "x=3;Y=0.5")).empty());
    EXPECT_EQ(value, 1.5f);

    // x has no value here, unlike in a grid, so the formula fails.
    Text undefined(MathX_Function(&value, "x + 1", ""));
    ASSERT_FALSE(undefined.empty());
    EXPECT_NE(undefined.str(), "");
    EXPECT_EQ(bits(value), 0x7FC00000u);

    value = 0.0f;
    // The loop cap also applies when there is no grid.
    Text endless(MathX_Function(&value, "var s := 0; while (s >= 0) { s += 1 }; s", ""));
    ASSERT_FALSE(endless.empty());
    EXPECT_NE(endless.str().find("loop of the formula"), std::string::npos) << endless.str();
    EXPECT_EQ(bits(value), 0x7FC00000u);

    value = 0.0f;
    EXPECT_EQ(Text(MathX_Function(&value, nullptr, "")).str(), "Unknown error");
    EXPECT_EQ(bits(value), 0x7FC00000u);
    // A null value pointer is refused with "Unknown error".
    EXPECT_EQ(Text(MathX_Function(nullptr, "1", "")).str(), "Unknown error");
    // A null constants text counts as no constants.
    EXPECT_TRUE(Text(MathX_Function(&value, "1 + 2", nullptr)).empty());
    EXPECT_EQ(value, 3.0f);
}

TEST(MathXFreeErrorMessage, AcceptsNull) {
    // Passing null must not crash.
    MathX_FreeErrorMessage(nullptr);
    SUCCEED();
}

}  // namespace
