/*
 * Checks that mathx::compute writes byte-identical output whatever worker count it is handed, and
 * that a formula that fails to compile returns an error and leaves the output untouched. The run
 * helper fills the output with a -7 sentinel and passes the constant string "k=3". It hands the
 * same input array to two argument slots with a null between them, and fails the test on any
 * returned error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mathx/mathx.h"
#include "mathx_fixture.h"

namespace {

using mathx_test::grid_info;

std::vector<float> run(const char* formula, int w, int h, unsigned workers, const std::vector<float>& a) {
    std::vector<float> out(size_t(w) * size_t(h), -7.0f);
    const MathXGridInfo info = grid_info(w, h, false);
    const auto error = mathx::compute(formula, "k=3", out.data(), a.data(), nullptr, a.data(), info, workers);
    EXPECT_FALSE(error.has_value()) << *error;
    return out;
}

TEST(MathXWorkers, SameBytesForAnyWorkerCount) {
    for (const char* formula : {"sin(x*7)*cos(y*5) + a*k", "a := a + 1; b := b + x; a + b + c"}) {
        for (const auto& [w, h] : {std::pair{13, 17}, std::pair{5, 2}, std::pair{1, 9}}) {
            std::mt19937 rng(3);
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            std::vector<float> a(size_t(w * h));
            for (float& v : a) v = dist(rng);
            const std::vector<float> one = run(formula, w, h, 1, a);
            for (unsigned workers : {3u, 8u}) {
                const std::vector<float> many = run(formula, w, h, workers, a);
                // memcmp compares raw bytes, so a +0 versus -0 or a NaN with different bits fails
                // here even where float equality would not.
                EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * 4), 0)
                    << formula << " " << w << "x" << h << " workers " << workers;
            }
            for (float v : one) EXPECT_NE(v, -7.0f) << "every cell is written";
        }
    }
}

TEST(MathXWorkers, ACompileFailureIsReportedOnceWithNoCellWritten) {
    std::vector<float> out(6, 5.0f);
    const MathXGridInfo info = grid_info(3, 2, true);
    const auto error = mathx::compute("a +", "", out.data(), nullptr, nullptr, nullptr, info, 4);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
    // Every cell still holds the 5 it started with, so a worker writing a cell before the error
    // would be caught.
    for (float v : out) EXPECT_EQ(v, 5.0f);
}

}  // namespace
