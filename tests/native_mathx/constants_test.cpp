/*
 * Tests mathx::parse_constants, which reads name=value pairs into two parallel vectors, and
 * mathx::lower_case. The table shows the rules. A pair is kept only if a float reads right after
 * '='; trailing text after the number is ignored. A leading space or '+', an empty value, a
 * non-number and a value out of float range drop the pair, while inf, Infinity and NaN are
 * accepted. Names keep their spaces, and "k;m=3" shows a name runs up to '=' even across a
 * semicolon. Duplicates are kept in order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mathx/mathx.h"

namespace {

struct ConstantsCase {
    const char* text;
    std::vector<std::string> names;
    std::vector<float> values;
};

class ParseConstants : public ::testing::TestWithParam<ConstantsCase> {};

TEST_P(ParseConstants, KeepsThePairsThatRead) {
    const ConstantsCase& c = GetParam();
    std::vector<std::string> names;
    std::vector<float> values;
    mathx::parse_constants(c.text, names, values);
    EXPECT_EQ(names, c.names);
    ASSERT_EQ(values.size(), c.values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // NaN never equals itself, so an expected NaN is checked with isnan.
        if (std::isnan(c.values[i])) {
            EXPECT_TRUE(std::isnan(values[i])) << i;
        } else {
            EXPECT_EQ(values[i], c.values[i]) << i;
        }
    }
}

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseConstants,
    ::testing::Values(ConstantsCase{"", {}, {}},
                      ConstantsCase{"k=2;m=0.5", {"k", "m"}, {2.0f, 0.5f}},
                      ConstantsCase{"k=2abc", {"k"}, {2.0f}},
                      ConstantsCase{"k= 2", {}, {}},
                      ConstantsCase{"k;m=3", {"k;m"}, {3.0f}},
                      ConstantsCase{" k =1;", {" k "}, {1.0f}},
                      ConstantsCase{"a=-1e3", {"a"}, {-1000.0f}},
                      ConstantsCase{"a=+1;b=2", {"b"}, {2.0f}},
                      ConstantsCase{"a=inf;b=-Infinity", {"a", "b"}, {inf, -inf}},
                      ConstantsCase{"a=NaN", {"a"}, {nan}},
                      ConstantsCase{"a=1e39;b=-1e39;c=3", {"c"}, {3.0f}},
                      ConstantsCase{"a=;b=x;c=.5", {"c"}, {0.5f}},
                      ConstantsCase{"noequals", {}, {}},
                      ConstantsCase{"k=2;k=3", {"k", "k"}, {2.0f, 3.0f}}));

TEST(LowerCase, LowersOnlyAsciiCapitals) {
    // Only ASCII capitals change; bytes above 0x7F pass through untouched.
    EXPECT_EQ(mathx::lower_case("SIN(X)+'Ab\xc3\x84'"), "sin(x)+'ab\xc3\x84'");
}

}  // namespace
