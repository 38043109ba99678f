// The math builtins for scalars and vecs. Single precision calls the float overloads of <cmath>
// (fmax and fmin aside, inlined below); nothing here fuses operations except fma/mad.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "hostsycl/vec.hpp"

namespace sycl {

// SYCL 2020's bit_cast, usable in kernels.
template <typename To, typename From>
constexpr To bit_cast(const From& from) noexcept {
    // Delegates to std::bit_cast, so To and From must have the same size and be trivially
    // copyable, or the call does not compile.
    return std::bit_cast<To>(from);
}

namespace detail_math {
// Used as a return type, it removes an overload from the set unless T is a floating type, so
// integer arguments never reach the floating builtins below.
template <typename T>
using if_float = std::enable_if_t<std::is_floating_point_v<T>, T>;
// The integer counterpart: abs and abs_diff exist only for integral T.
template <typename T>
using if_int = std::enable_if_t<std::is_integral_v<T>, T>;
// Builds the result one lane at a time: a default-constructed vec is filled by applying f to each
// lane of a, in lane order from 0 to N-1.
template <typename T, int N, typename F>
inline vec<T, N> map(const vec<T, N>& a, F f) {
    vec<T, N> r;
    for (int i = 0; i < N; ++i) r[i] = f(a[i]);
    return r;
}
// Pairs lane i of a with lane i of b. The scalar-broadcast overloads reach here by first building
// a vec from the scalar.
template <typename T, int N, typename F>
inline vec<T, N> map(const vec<T, N>& a, const vec<T, N>& b, F f) {
    vec<T, N> r;
    for (int i = 0; i < N; ++i) r[i] = f(a[i], b[i]);
    return r;
}
// The three-operand form, used by fma, clamp and mix. Each lane combines a[i], b[i] and c[i].
template <typename T, int N, typename F>
inline vec<T, N> map(const vec<T, N>& a, const vec<T, N>& b, const vec<T, N>& c, F f) {
    vec<T, N> r;
    for (int i = 0; i < N; ++i) r[i] = f(a[i], b[i], c[i]);
    return r;
}

// fmax and fmin inline, bit for bit as glibc's x86-64 ones, which the compiler will not inline
// itself: it must keep their NaN and signed-zero rules. Ordered operands take maxss/minss, so a
// tie (+0 against -0) returns y. A quiet NaN yields the other operand; a signalling one, or
// two NaNs, yields the quieted NaN the hardware's x + y gives (x's when both are NaN).
#if defined(__x86_64__) && defined(__GLIBC__)
#define HOSTSYCL_EXACT_MINMAX 1
// The inlined path applies only to float and double on x86-64 with glibc. long double and every
// other target take std::fmax and std::fmin.
template <typename T>
inline constexpr bool exact_minmax = std::is_same_v<T, float> || std::is_same_v<T, double>;
#else
// Without that platform, the if constexpr in fmax and fmin always takes the <cmath> branch, so
// minmax_unordered and the ordered helpers are never instantiated.
template <typename T>
inline constexpr bool exact_minmax = false;
#endif

// An unsigned integer as wide as the floating type: 32 bits for float, 64 bits for double. It is
// only instantiated for those two types.
template <typename T>
using float_bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
// The top bit of the stored mantissa. For float, digits is 24, so this is bit 22 (0x00400000). For
// double, digits is 53, so this is bit 51.
template <typename T>
inline constexpr float_bits<T> quiet_bit = float_bits<T>(1) << (std::numeric_limits<T>::digits - 2);

// Reached only when at least one operand is NaN. It is kept cold and out of line so the common
// ordered path inlines small. Traces: (qNaN, 2) gives 2; (sNaN, 2) gives the quieted x; (NaN, NaN)
// gives the quieted x; (2, sNaN) gives the quieted y; (2, qNaN) gives 2.
template <typename T>
[[gnu::cold, gnu::noinline]] T minmax_unordered(T x, T y) {
    // Setting the quiet bit keeps the sign and payload bits as they were. A quiet NaN passes
    // through unchanged.
    const auto quieted = [](T v) { return std::bit_cast<T>(float_bits<T>(std::bit_cast<float_bits<T>>(v) | quiet_bit<T>)); };
    // Only called on values already known to be NaN. For those, a clear quiet bit marks a
    // signalling NaN.
    const auto signalling = [](T v) { return (std::bit_cast<float_bits<T>>(v) & quiet_bit<T>) == 0; };
    // x is examined first. This is why two NaNs give x's payload and not y's.
    if (std::isnan(x)) return std::isnan(y) || signalling(x) ? quieted(x) : y;
    // Here x is a number, so y must be the NaN, because the caller only comes here when the
    // operands are unordered.
    return signalling(y) ? quieted(y) : x;
}

#ifdef HOSTSYCL_EXACT_MINMAX
// The instructions themselves: written as a comparison, GCC turns a max against a constant
// into a branch, which mispredicts on data whose sign varies.
template <typename T>
inline T ordered_max(T x, T y) {
    // The operand goes into lane 0 of an SSE register, and only lane 0 is read back. The other
    // lanes never affect the result.
    if constexpr (sizeof(T) == 4)
        return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(x), _mm_set_ss(y)));
    else
        return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(x), _mm_set_sd(y)));
}
// Mirrors ordered_max with minss/minsd. It is likewise only called once both operands are known to
// be ordered.
template <typename T>
inline T ordered_min(T x, T y) {
    if constexpr (sizeof(T) == 4)
        return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(x), _mm_set_ss(y)));
    else
        return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(x), _mm_set_sd(y)));
}
#endif

// Both paths give the same NaN and signed-zero answers on the exact platform. Elsewhere the result
// is whatever std::fmax returns.
template <typename T>
inline T fmax(T x, T y) {
    if constexpr (exact_minmax<T>) {
        // This check must come before the instruction. maxss returns its second operand whenever
        // either operand is NaN, so fmax(2, NaN) would otherwise yield NaN instead of 2.
        if (__builtin_expect(__builtin_isunordered(x, y), 0)) return minmax_unordered(x, y);
        // Ordered operands only. Here the instruction alone matches the library, ties included.
        return ordered_max(x, y);
    } else {
        return std::fmax(x, y);
    }
}
// The same structure as fmax with the minimum instructions. Unordered inputs share
// minmax_unordered, because the NaN rules are identical for min and max.
template <typename T>
inline T fmin(T x, T y) {
    if constexpr (exact_minmax<T>) {
        if (__builtin_expect(__builtin_isunordered(x, y), 0)) return minmax_unordered(x, y);
        return ordered_min(x, y);
    } else {
        return std::fmin(x, y);
    }
}
}  // namespace detail_math

// Each use defines a scalar overload and a vec overload. The vec lambda has no captures, so expr
// may use only x and T. Its result is cast back to T in case the expression yields a wider type.
#define HOSTSYCL_UNARY(name, expr)                                                              \
    template <typename T>                                                                       \
    inline detail_math::if_float<T> name(T x) {                                                 \
        return expr;                                                                            \
    }                                                                                           \
    template <typename T, int N>                                                                \
    inline std::enable_if_t<std::is_floating_point_v<T>, vec<T, N>> name(const vec<T, N>& v) { \
        return detail_math::map(v, [](T x) { return static_cast<T>(expr); });                   \
    }

// rsqrt divides after a rounded sqrt, so it is rounded twice, and rsqrt(0) is +inf. exp10 goes
// through pow(10, x). degrees and radians multiply by 180/pi and pi/180, rounded to T. sign
// returns +0 for +0, -0 and NaN, because both comparisons fail on those inputs.
HOSTSYCL_UNARY(sqrt, std::sqrt(x))
HOSTSYCL_UNARY(rsqrt, T(1) / std::sqrt(x))
HOSTSYCL_UNARY(cbrt, std::cbrt(x))
HOSTSYCL_UNARY(fabs, std::fabs(x))
HOSTSYCL_UNARY(floor, std::floor(x))
HOSTSYCL_UNARY(ceil, std::ceil(x))
HOSTSYCL_UNARY(round, std::round(x))
HOSTSYCL_UNARY(trunc, std::trunc(x))
HOSTSYCL_UNARY(rint, std::rint(x))
HOSTSYCL_UNARY(exp, std::exp(x))
HOSTSYCL_UNARY(exp2, std::exp2(x))
HOSTSYCL_UNARY(exp10, std::pow(T(10), x))
HOSTSYCL_UNARY(expm1, std::expm1(x))
HOSTSYCL_UNARY(log, std::log(x))
HOSTSYCL_UNARY(log2, std::log2(x))
HOSTSYCL_UNARY(log10, std::log10(x))
HOSTSYCL_UNARY(log1p, std::log1p(x))
HOSTSYCL_UNARY(sin, std::sin(x))
HOSTSYCL_UNARY(cos, std::cos(x))
HOSTSYCL_UNARY(tan, std::tan(x))
HOSTSYCL_UNARY(asin, std::asin(x))
HOSTSYCL_UNARY(acos, std::acos(x))
HOSTSYCL_UNARY(atan, std::atan(x))
HOSTSYCL_UNARY(sinh, std::sinh(x))
HOSTSYCL_UNARY(cosh, std::cosh(x))
HOSTSYCL_UNARY(tanh, std::tanh(x))
HOSTSYCL_UNARY(asinh, std::asinh(x))
HOSTSYCL_UNARY(acosh, std::acosh(x))
HOSTSYCL_UNARY(atanh, std::atanh(x))
HOSTSYCL_UNARY(erf, std::erf(x))
HOSTSYCL_UNARY(erfc, std::erfc(x))
HOSTSYCL_UNARY(tgamma, std::tgamma(x))
HOSTSYCL_UNARY(lgamma, std::lgamma(x))
HOSTSYCL_UNARY(degrees, x * T(57.295779513082320876798154814105))
HOSTSYCL_UNARY(radians, x * T(0.017453292519943295769236907684886))
HOSTSYCL_UNARY(sign, (x > T(0) ? T(1) : (x < T(0) ? T(-1) : T(0))))
#undef HOSTSYCL_UNARY

#define HOSTSYCL_BINARY(name, expr)                                                                    \
    template <typename T>                                                                              \
    inline detail_math::if_float<T> name(T x, T y) {                                                   \
        return expr;                                                                                   \
    }                                                                                                  \
    template <typename T, int N>                                                                       \
    inline std::enable_if_t<std::is_floating_point_v<T>, vec<T, N>> name(const vec<T, N>& a,         \
                                                                         const vec<T, N>& b) {        \
        return detail_math::map(a, b, [](T x, T y) { return static_cast<T>(expr); });                 \
    }                                                                                                  \
    template <typename T, int N>                                                                       \
    inline std::enable_if_t<std::is_floating_point_v<T>, vec<T, N>> name(const vec<T, N>& a, T s) {  \
        return detail_math::map(a, vec<T, N>(s), [](T x, T y) { return static_cast<T>(expr); });      \
    }

HOSTSYCL_BINARY(fmin, detail_math::fmin(x, y))
HOSTSYCL_BINARY(fmax, detail_math::fmax(x, y))
HOSTSYCL_BINARY(fmod, std::fmod(x, y))
HOSTSYCL_BINARY(pow, std::pow(x, y))
HOSTSYCL_BINARY(powr, std::pow(x, y))
HOSTSYCL_BINARY(atan2, std::atan2(x, y))
HOSTSYCL_BINARY(hypot, std::hypot(x, y))
HOSTSYCL_BINARY(copysign, std::copysign(x, y))
HOSTSYCL_BINARY(fdim, std::fdim(x, y))
HOSTSYCL_BINARY(step, (y < x ? T(0) : T(1)))
#undef HOSTSYCL_BINARY

template <typename T>
inline detail_math::if_float<T> pown(T x, int n) {
    // n is converted to T, so pown(x, 0) is 1 for every x, NaN included, as std::pow defines. For
    // float, an n beyond 2^24 may round before the power is taken.
    return std::pow(x, T(n));
}
template <typename T>
inline detail_math::if_float<T> rootn(T x, int n) {
    // The exponent 1/n is itself rounded, so rootn(8.0f, 3) need not be exactly 2. A negative x
    // gives NaN because the exponent is not an integer: rootn(-8, 3) is NaN. n = 0 raises x to
    // +inf.
    return std::pow(x, T(1) / T(n));
}
template <typename T>
inline detail_math::if_float<T> ldexp(T x, int n) {
    // Scales by a power of two without computing that power: ldexp(1.5, 3) is 12.
    return std::ldexp(x, n);
}
template <typename T>
inline detail_math::if_float<T> fma(T a, T b, T c) {
    // One rounding of a*b + c, with no intermediate rounding of the product.
    return std::fma(a, b, c);
}
template <typename T, int N>
inline std::enable_if_t<std::is_floating_point_v<T>, vec<T, N>> fma(const vec<T, N>& a, const vec<T, N>& b,
                                                                    const vec<T, N>& c) {
    // The fused operation is applied lane by lane. No broadcast overload exists, so all three
    // operands must be vecs.
    return detail_math::map(a, b, c, [](T x, T y, T z) { return std::fma(x, y, z); });
}
template <typename T>
inline detail_math::if_float<T> mad(T a, T b, T c) {
    // mad is also computed fused, so mad and fma give identical results, never the separately
    // rounded a*b + c.
    return std::fma(a, b, c);
}
template <typename T>
inline detail_math::if_float<T> sincos(T x, T* c) {
    *c = std::cos(x);
    // The cosine is stored through c before the sine is returned, so c must point to writable
    // storage.
    return std::sin(x);
}
template <typename T>
inline detail_math::if_float<T> fract(T x, T* ip) {
    // The integral part comes from floor, so negative inputs round down: for -0.25, *ip is -1 and
    // the result is 0.75.
    T f = std::floor(x);
    *ip = f;
    // For a tiny negative float such as -1e-10, x - f rounds to 1.0f. The fmin caps it at
    // 0x1.fffffep-1, the largest float below 1.
    return detail_math::fmin(x - f, T(0x1.fffffep-1));
}
template <typename T>
inline detail_math::if_float<T> modf(T x, T* ip) {
    // Unlike fract, modf truncates toward zero: modf(-2.5) returns -0.5 with *ip = -2, where fract
    // would give 0.5 with *ip = -3.
    return std::modf(x, ip);
}

// Common functions: clamp, mix, smoothstep and min/max for floats and integers.
template <typename T>
inline std::enable_if_t<std::is_arithmetic_v<T>, T> min(T a, T b) {
    // Returns a on a tie or when the comparison fails. A NaN in a therefore propagates, while a
    // NaN in b is dropped.
    return b < a ? b : a;
}
template <typename T>
inline std::enable_if_t<std::is_arithmetic_v<T>, T> max(T a, T b) {
    // As with min, a wins ties and unordered comparisons, so max(NaN, 1) is NaN and max(1, NaN) is
    // 1.
    return a < b ? b : a;
}
// For integers, max is applied first and min second. So clamp(5, 0, 3) is 3, and with lo above hi,
// clamp(1, 4, 2) becomes min(4, 2) = 2.
template <typename T>
inline std::enable_if_t<std::is_arithmetic_v<T>, T> clamp(T x, T lo, T hi) {
    // Floating clamp is fmin(fmax(x, lo), hi): a NaN comes out as the lower bound.
    if constexpr (std::is_floating_point_v<T>)
        return detail_math::fmin(detail_math::fmax(x, lo), hi);
    else
        return sycl::min(sycl::max(x, lo), hi);
}
// Per-lane comparison min, not fmin, so vec lanes follow the scalar min's NaN rule even for
// floats.
template <typename T, int N>
inline vec<T, N> min(const vec<T, N>& a, const vec<T, N>& b) {
    return detail_math::map(a, b, [](T x, T y) { return sycl::min(x, y); });
}
// Each lane is compared with the same scalar s.
template <typename T, int N>
inline vec<T, N> min(const vec<T, N>& a, T s) {
    return detail_math::map(a, [s](T x) { return sycl::min(x, s); });
}
// Per-lane comparison max, with the same tie and NaN behaviour as the scalar max.
template <typename T, int N>
inline vec<T, N> max(const vec<T, N>& a, const vec<T, N>& b) {
    return detail_math::map(a, b, [](T x, T y) { return sycl::max(x, y); });
}
// Each lane is compared with the same scalar s.
template <typename T, int N>
inline vec<T, N> max(const vec<T, N>& a, T s) {
    return detail_math::map(a, [s](T x) { return sycl::max(x, s); });
}
// Each lane gets its own bounds. Float lanes go through the fmin/fmax path of the scalar clamp.
template <typename T, int N>
inline vec<T, N> clamp(const vec<T, N>& x, const vec<T, N>& lo, const vec<T, N>& hi) {
    return detail_math::map(x, lo, hi, [](T a, T l, T h) { return sycl::clamp(a, l, h); });
}
// One pair of bounds is shared by every lane.
template <typename T, int N>
inline vec<T, N> clamp(const vec<T, N>& x, T lo, T hi) {
    return detail_math::map(x, [lo, hi](T a) { return sycl::clamp(a, lo, hi); });
}
template <typename T>
inline detail_math::if_float<T> mix(T x, T y, T a) {
    // One multiply and one add, each rounded separately. a = 0 returns x exactly, but a = 1 may
    // miss y by a rounding. a outside [0, 1] extrapolates: mix(2, 4, 1.5) is 5.
    return x + (y - x) * a;
}
template <typename T, int N>
inline vec<T, N> mix(const vec<T, N>& x, const vec<T, N>& y, const vec<T, N>& a) {
    // The three-vec form applies the same unfused formula per lane.
    return detail_math::map(x, y, a, [](T p, T q, T s) { return p + (q - p) * s; });
}
template <typename T, int N>
inline vec<T, N> mix(const vec<T, N>& x, const vec<T, N>& y, T a) {
    // One scalar weight is shared by every lane.
    return detail_math::map(x, y, [a](T p, T q) { return p + (q - p) * a; });
}
template <typename T>
inline detail_math::if_float<T> smoothstep(T e0, T e1, T x) {
    // Example: e0 = 0, e1 = 1, x = 0.5 gives t = 0.5. With e0 == e1 the division yields +-inf or
    // NaN, which the clamp turns into 1, 0 or 0 respectively.
    T t = sycl::clamp((x - e0) / (e1 - e0), T(0), T(1));
    // Computes the cubic 3t^2 - 2t^3. It is 0 at t = 0 and 1 at t = 1, with zero slope at both
    // ends, and 0.5 at t = 0.5.
    return t * t * (T(3) - T(2) * t);
}
template <typename T, int N>
inline vec<T, N> step(T edge, const vec<T, N>& x) {
    // Returns 0 only when v < edge. v == edge and a NaN v both give 1.
    return detail_math::map(x, [edge](T v) { return v < edge ? T(0) : T(1); });
}

// Integer functions.
template <typename T>
inline detail_math::if_int<T> abs(T x) {
    // Unsigned values have no sign to remove and are returned as they are.
    if constexpr (std::is_signed_v<T>)
        return x < 0 ? T(-x) : x;
    else
        return x;
}
template <typename T>
inline detail_math::if_int<T> abs_diff(T a, T b) {
    // The smaller value is subtracted from the larger, so unsigned inputs never wrap: abs_diff(3u,
    // 5u) is 2.
    return a > b ? T(a - b) : T(b - a);
}

// Relational functions return int for scalars, as in SYCL 2020.
template <typename T>
inline std::enable_if_t<std::is_floating_point_v<T>, bool> isnan(T x) {
    // Returns std::isnan's bool directly.
    return std::isnan(x);
}
template <typename T>
inline std::enable_if_t<std::is_floating_point_v<T>, bool> isinf(T x) {
    // Returns std::isinf's bool directly.
    return std::isinf(x);
}
template <typename T>
inline std::enable_if_t<std::is_floating_point_v<T>, bool> isfinite(T x) {
    // Returns std::isfinite's bool directly.
    return std::isfinite(x);
}
template <typename T>
inline std::enable_if_t<std::is_floating_point_v<T>, bool> signbit(T x) {
    // Returns std::signbit's bool directly, which is true for -0 and for negative NaNs as well.
    return std::signbit(x);
}

// Geometric functions.
template <typename T, int N>
inline T dot(const vec<T, N>& a, const vec<T, N>& b) {
    // Starts from lane 0's product, so N must be at least 1. Lanes are summed in order, with each
    // multiply and add rounded separately.
    T s = a[0] * b[0];
    for (int i = 1; i < N; ++i) s = s + a[i] * b[i];
    return s;
}
template <typename T>
inline detail_math::if_float<T> dot(T a, T b) {
    // For scalars, the dot product is just the product.
    return a * b;
}
template <typename T, int N>
inline T length(const vec<T, N>& a) {
    // Squares and sums without any rescaling. A float vec with a lane of 1e20 squares to inf, so
    // its length is inf.
    return std::sqrt(sycl::dot(a, a));
}
template <typename T>
inline detail_math::if_float<T> length(T a) {
    // The length of a scalar is its magnitude.
    return std::fabs(a);
}
template <typename T, int N>
inline T distance(const vec<T, N>& a, const vec<T, N>& b) {
    // The subtraction uses vec's own operator-, and the length is taken of the difference.
    return sycl::length(a - b);
}
template <typename T, int N>
inline vec<T, N> normalize(const vec<T, N>& a) {
    T l = sycl::length(a);
    // A zero vector is returned unchanged instead of being divided by zero.
    if (l == T(0)) return a;
    return a / l;
}
template <typename T>
inline vec<T, 3> cross(const vec<T, 3>& a, const vec<T, 3>& b) {
    // The right-handed cross product: cross((1,0,0), (0,1,0)) is (0,0,1).
    return vec<T, 3>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}
template <typename T>
inline vec<T, 4> cross(const vec<T, 4>& a, const vec<T, 4>& b) {
    // Only the first three lanes of each operand are used. The w lane of the result is always 0.
    return vec<T, 4>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0], T(0));
}
template <typename T, int N>
inline T fast_length(const vec<T, N>& a) {
    // No reduced-precision path exists here, so this gives the same result as length.
    return sycl::length(a);
}
template <typename T, int N>
inline vec<T, N> fast_normalize(const vec<T, N>& a) {
    // Likewise the same result as normalize, including its zero-vector case.
    return sycl::normalize(a);
}

// Reduced-precision variants run at full precision on the host.
namespace native {
// Each native form forwards to the full-precision builtin. The return type is deduced, so scalar
// and vec arguments both work where the builtin accepts them.
template <typename T>
inline auto sqrt(T x) { return sycl::sqrt(x); }
template <typename T>
inline auto rsqrt(T x) { return sycl::rsqrt(x); }
template <typename T>
inline auto exp(T x) { return sycl::exp(x); }
template <typename T>
inline auto exp2(T x) { return sycl::exp2(x); }
template <typename T>
inline auto log(T x) { return sycl::log(x); }
template <typename T>
inline auto log2(T x) { return sycl::log2(x); }
template <typename T>
inline auto sin(T x) { return sycl::sin(x); }
template <typename T>
inline auto cos(T x) { return sycl::cos(x); }
template <typename T>
inline auto tan(T x) { return sycl::tan(x); }
template <typename T>
inline auto powr(T x, T y) { return sycl::powr(x, y); }
// Plain division, with no reciprocal approximation.
template <typename T>
inline auto divide(T x, T y) { return x / y; }
// Exactly 1/x, so recip(0) is +inf.
template <typename T>
inline auto recip(T x) { return T(1) / x; }
}  // namespace native
namespace half_precision = native;

}  // namespace sycl
