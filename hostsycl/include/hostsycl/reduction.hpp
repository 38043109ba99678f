// Function objects, known identities, reductions and reducers.
#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>

#include "hostsycl/properties.hpp"

namespace sycl {

// The typed form converts its operands' result to T, so logical_and<int> of 2 and 3 is 1. The void
// form deduces both argument types and returns whatever the expression yields.
#define HOSTSYCL_FUNCTOR(name, expr)                                         \
    template <typename T = void>                                             \
    struct name {                                                            \
        T operator()(const T& x, const T& y) const { return expr; }          \
    };                                                                       \
    template <>                                                              \
    struct name<void> {                                                      \
        template <typename T, typename U>                                    \
        auto operator()(T&& x, U&& y) const {                                \
            return expr;                                                     \
        }                                                                    \
    };
// minimum and maximum return x on a tie or when the comparison fails. For example, minimum(NaN, 1)
// is NaN, while minimum(1, NaN) is 1.
HOSTSYCL_FUNCTOR(plus, x + y)
HOSTSYCL_FUNCTOR(multiplies, x* y)
HOSTSYCL_FUNCTOR(bit_and, x& y)
HOSTSYCL_FUNCTOR(bit_or, x | y)
HOSTSYCL_FUNCTOR(bit_xor, x ^ y)
HOSTSYCL_FUNCTOR(logical_and, x&& y)
HOSTSYCL_FUNCTOR(logical_or, x || y)
HOSTSYCL_FUNCTOR(minimum, (y < x ? y : x))
HOSTSYCL_FUNCTOR(maximum, (x < y ? y : x))
#undef HOSTSYCL_FUNCTOR

template <typename Op, typename T>
struct known_identity {};
// The functor's own parameter U is ignored, so plus<int> and plus<> both give 0 for any T.
template <typename T, typename U>
struct known_identity<plus<U>, T> {
    static constexpr T value = T(0);
};
template <typename T, typename U>
struct known_identity<multiplies<U>, T> {
    static constexpr T value = T(1);
};
template <typename T, typename U>
struct known_identity<bit_or<U>, T> {
    static constexpr T value = T(0);
};
template <typename T, typename U>
struct known_identity<bit_xor<U>, T> {
    static constexpr T value = T(0);
};
template <typename T, typename U>
struct known_identity<bit_and<U>, T> {
    // ~T(0) is cast back to T because small types promote. For unsigned char, ~ yields int -1, and
    // the cast makes it 0xFF.
    static constexpr T value = static_cast<T>(~T(0));
};
template <typename T, typename U>
struct known_identity<minimum<U>, T> {
    // Floats start at +inf, so any finite value replaces it. Integer types start at their maximum.
    static constexpr T value =
        std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::max();
};
template <typename T, typename U>
struct known_identity<maximum<U>, T> {
    // Uses -inf, or lowest() for integer types. lowest() is used rather than min() because min()
    // is a small positive value for floating types.
    static constexpr T value =
        std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::lowest();
};
template <typename Op, typename T>
inline constexpr T known_identity_v = known_identity<Op, T>::value;

template <typename Op, typename T, typename = void>
struct has_known_identity : std::false_type {};
// Detected through the value member, so logical_and, logical_or and user operators report no
// identity.
template <typename Op, typename T>
struct has_known_identity<Op, T, std::void_t<decltype(known_identity<Op, T>::value)>> : std::true_type {};
template <typename Op, typename T>
inline constexpr bool has_known_identity_v = has_known_identity<Op, T>::value;

// Holds a running value for a kernel. It cannot be copied, so a kernel works with one object by
// reference.
template <typename T, typename Op, int Dims = 0>
class reducer {
public:
    // The running value starts at the identity, so a reducer that is never combined yields the
    // identity.
    reducer(const T& identity, Op op) : value_(identity), identity_(identity), op_(op) {}
    reducer(const reducer&) = delete;
    reducer& operator=(const reducer&) = delete;

    reducer& combine(const T& v) {
        // The running value is the left operand. For a non-commutative op, the order in which
        // combine is called changes the result.
        value_ = op_(value_, v);
        return *this;
    }
    T identity() const { return identity_; }

    // Every compound operator calls combine whatever Op is, so += on a multiplies reducer
    // multiplies.
    friend reducer& operator+=(reducer& r, const T& v) { return r.combine(v); }
    friend reducer& operator*=(reducer& r, const T& v) { return r.combine(v); }
    friend reducer& operator|=(reducer& r, const T& v) { return r.combine(v); }
    friend reducer& operator&=(reducer& r, const T& v) { return r.combine(v); }
    friend reducer& operator^=(reducer& r, const T& v) { return r.combine(v); }
    // Combines T(1), so it increments only when Op is plus.
    friend reducer& operator++(reducer& r) { return r.combine(T(1)); }

    // Runtime internals.
    const T& hostsycl_value() const { return value_; }

private:
    T value_;
    T identity_;
    Op op_;
};

namespace detail_red {
// One reduction variable of a kernel: where the result goes, how it combines.
template <typename T, typename Op>
struct variable {
    using value_type = T;
    using op_type = Op;
    // Where the final result of the reduction is written.
    T* target;
    T identity;
    Op op;
    // True when initialize_to_identity was among the properties.
    bool initialize_to_identity;
};
template <typename>
struct is_variable : std::false_type {};
// Recognises reduction variables, whatever their value and operator types.
template <typename T, typename Op>
struct is_variable<variable<T, Op>> : std::true_type {};
}  // namespace detail_red

template <typename T, typename Op>
detail_red::variable<T, Op> reduction(T* target, Op op, const property_list& props = {}) {
    // Compilation stops here for an operator without a known identity. The overload below takes
    // the identity explicitly instead.
    static_assert(has_known_identity_v<Op, T>, "give the identity of this operation");
    return {target, known_identity_v<Op, T>, op, props.has_property<property::reduction::initialize_to_identity>()};
}
template <typename T, typename Op>
detail_red::variable<T, Op> reduction(T* target, const T& identity, Op op, const property_list& props = {}) {
    // The identity is taken as given, with no check that it is neutral for op.
    return {target, identity, op, props.has_property<property::reduction::initialize_to_identity>()};
}

}  // namespace sycl
