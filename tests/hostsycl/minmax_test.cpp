// sycl::fmax and sycl::fmin are inlined; they must give exactly the bits the C library's
// fmax/fmin give, NaN payloads, signs and signalling NaNs included.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <sycl/sycl.hpp>

namespace hostsycl_test {
namespace {

// Through volatile pointers, so the library's functions run rather than the compiler's folding.
float (*volatile libm_fmaxf)(float, float) = ::fmaxf;
float (*volatile libm_fminf)(float, float) = ::fminf;
double (*volatile libm_fmax)(double, double) = ::fmax;
double (*volatile libm_fmin)(double, double) = ::fmin;

template <class T>
using bits_of = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;

template <class T>
bits_of<T> bits(T v) {
    return std::bit_cast<bits_of<T>>(v);
}

// Zeros, infinities, denormals, the normal range's ends, and quiet and signalling NaNs with
// either sign and with and without payload.
template <class T>
std::vector<T> special_values() {
    using L = std::numeric_limits<T>;
    using B = bits_of<T>;
    const B sign = B(1) << (sizeof(T) * 8 - 1);
    const B exponent = bits(L::infinity());
    const B quiet = B(1) << (L::digits - 2);
    const std::vector<B> nans = {exponent | quiet, exponent | quiet | 0x2a, exponent | 1, exponent | (quiet >> 1) | 5,
                                 exponent | (quiet - 1)};
    std::vector<T> v = {T(0), L::infinity(), L::denorm_min(), T(L::min() - L::denorm_min()), L::min(),
                        L::max(), T(1), T(1.5), L::epsilon()};
    for (B n : nans) v.push_back(std::bit_cast<T>(n));
    const size_t positive = v.size();
    for (size_t i = 0; i < positive; ++i) v.push_back(std::bit_cast<T>(B(bits(v[i]) ^ sign)));
    return v;
}

template <class T, class Inline, class Library>
void expect_same_bits(const char* name, Inline inline_form, Library library, T x, T y) {
    const T mine = inline_form(x, y), theirs = library(x, y);
    ASSERT_EQ(bits(mine), bits(theirs)) << name << " x bits " << std::hex << bits(x) << " y bits " << bits(y);
}

template <class T, class Library>
void compare_all(Library lib_max, Library lib_min) {
    const auto max_form = [](T x, T y) { return sycl::fmax(x, y); };
    const auto min_form = [](T x, T y) { return sycl::fmin(x, y); };
    const std::vector<T> table = special_values<T>();
    for (T x : table) {
        for (T y : table) {
            expect_same_bits("fmax", max_form, lib_max, x, y);
            expect_same_bits("fmin", min_form, lib_min, x, y);
        }
    }

    // Random bit patterns, against each other, against their own negation and against the table,
    // so ties and NaNs turn up beside the bulk of ordinary values.
    std::mt19937_64 rng(20261217);
    const auto draw = [&] { return std::bit_cast<T>(bits_of<T>(rng())); };
    for (int i = 0; i < 400000; ++i) {
        const T x = draw();
        const T y = i % 4 == 0 ? -x : (i % 4 == 1 ? table[size_t(rng() % table.size())] : draw());
        expect_same_bits("fmax", max_form, lib_max, x, y);
        expect_same_bits("fmin", min_form, lib_min, x, y);
        expect_same_bits("fmax", max_form, lib_max, y, x);
        expect_same_bits("fmin", min_form, lib_min, y, x);
    }
}

TEST(MinMax, FloatMatchesTheLibraryBitForBit) { compare_all<float>(libm_fmaxf, libm_fminf); }

TEST(MinMax, DoubleMatchesTheLibraryBitForBit) { compare_all<double>(libm_fmax, libm_fmin); }

TEST(MinMax, VecFormsAndClampFollowTheScalarRules) {
    const std::vector<float> table = special_values<float>();
    for (float x : table) {
        for (float y : table) {
            const sycl::float2 a(x, y), b(y, x);
            const sycl::float2 hi = sycl::fmax(a, b), lo = sycl::fmin(a, y);
            EXPECT_EQ(bits(hi.x()), bits(libm_fmaxf(x, y)));
            EXPECT_EQ(bits(hi.y()), bits(libm_fmaxf(y, x)));
            EXPECT_EQ(bits(lo.x()), bits(libm_fminf(x, y)));
            EXPECT_EQ(bits(lo.y()), bits(libm_fminf(y, y)));
            EXPECT_EQ(bits(sycl::clamp(x, y, 1.0f)), bits(libm_fminf(libm_fmaxf(x, y), 1.0f)));
        }
    }
}

}  // namespace
}  // namespace hostsycl_test
