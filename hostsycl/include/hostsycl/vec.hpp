// sycl::vec<T, N> for N = 2, 3, 4 with element-wise arithmetic; a three-element vec is padded
// to four elements, as on devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sycl {

// Alignment is the padded byte size, so float3 is aligned to 16 and double2 to 16. This matches
// the storage computed below.
template <typename T, int N>
class alignas(sizeof(T) * (N == 3 ? 4 : N)) vec {
    static_assert(N == 2 || N == 3 || N == 4, "vec has 2, 3 or 4 elements");
    // Number of elements actually stored: 4 for N == 3, otherwise N. The extra slot of a
    // three-element vec is padding that the arithmetic never reads.
    static constexpr int storage = N == 3 ? 4 : N;

public:
    using element_type = T;
    using value_type = T;

    vec() = default;
    // Fills every stored slot, including the padding slot of a three-element vec. A broadcast
    // float3 therefore holds s in all four slots.
    explicit constexpr vec(const T& s) {
        for (int i = 0; i < storage; ++i) v_[i] = s;
    }
    // The defaulted template parameter M makes each constructor and accessor take part in overload
    // resolution only for the listed sizes. A two-argument constructor is thus not available on
    // vec<T, 4>.
    template <int M = N, typename = std::enable_if_t<M == 2>>
    constexpr vec(const T& a, const T& b) : v_{a, b} {}
    template <int M = N, typename = std::enable_if_t<M == 3>>
    constexpr vec(const T& a, const T& b, const T& c) : v_{a, b, c, T()} {}
    template <int M = N, typename = std::enable_if_t<M == 3>>
    constexpr vec(const vec<T, 2>& ab, const T& c) : v_{ab[0], ab[1], c, T()} {}
    template <int M = N, typename = std::enable_if_t<M == 4>>
    constexpr vec(const T& a, const T& b, const T& c, const T& d) : v_{a, b, c, d} {}
    template <int M = N, typename = std::enable_if_t<M == 4>>
    constexpr vec(const vec<T, 3>& abc, const T& d) : v_{abc[0], abc[1], abc[2], d} {}

    // size() is the logical count N, while byte_size() counts the padding too. For float3, size()
    // is 3 and byte_size() is 16.
    static constexpr std::size_t size() noexcept { return N; }
    static constexpr std::size_t byte_size() noexcept { return sizeof(T) * storage; }

    // The index is not checked against N. For a three-element vec, index 3 reaches the padding
    // slot.
    T& operator[](int i) { return v_[i]; }
    const T& operator[](int i) const { return v_[i]; }

    T& x() { return v_[0]; }
    const T& x() const { return v_[0]; }
    T& y() { return v_[1]; }
    const T& y() const { return v_[1]; }
    template <int M = N, typename = std::enable_if_t<(M >= 3)>>
    T& z() {
        return v_[2];
    }
    template <int M = N, typename = std::enable_if_t<(M >= 3)>>
    const T& z() const {
        return v_[2];
    }
    template <int M = N, typename = std::enable_if_t<(M >= 4)>>
    T& w() {
        return v_[3];
    }
    template <int M = N, typename = std::enable_if_t<(M >= 4)>>
    const T& w() const {
        return v_[3];
    }
    T& r() { return v_[0]; }
    const T& r() const { return v_[0]; }
    T& g() { return v_[1]; }
    const T& g() const { return v_[1]; }
    template <int M = N, typename = std::enable_if_t<(M >= 3)>>
    T& b() {
        return v_[2];
    }
    template <int M = N, typename = std::enable_if_t<(M >= 3)>>
    const T& b() const {
        return v_[2];
    }

    // Converts only the N logical elements with static_cast. The result's padding slot keeps the
    // zero from the member initializer of a default-constructed vec.
    template <typename U>
    vec<U, N> convert() const {
        vec<U, N> r;
        for (int i = 0; i < N; ++i) r[i] = static_cast<U>(v_[i]);
        return r;
    }

    // Negates only the first N elements. The padding slot of the result stays zero instead of
    // holding a negated copy.
    vec operator-() const {
        vec r;
        for (int i = 0; i < N; ++i) r.v_[i] = -v_[i];
        return r;
    }
    vec operator+() const { return *this; }

// For one operator, defines vec-vec, vec-scalar and scalar-vec forms plus the two compound
// assignments. Each loop runs to N, not storage, so the padding of new results stays zero. The
// compound forms leave the target's padding untouched.
#define HOSTSYCL_VEC_OP(op)                                                     \
    friend vec operator op(const vec& a, const vec& b) {                       \
        vec r;                                                                  \
        for (int i = 0; i < N; ++i) r.v_[i] = a.v_[i] op b.v_[i];              \
        return r;                                                               \
    }                                                                           \
    friend vec operator op(const vec& a, const T& s) {                         \
        vec r;                                                                  \
        for (int i = 0; i < N; ++i) r.v_[i] = a.v_[i] op s;                    \
        return r;                                                               \
    }                                                                           \
    friend vec operator op(const T& s, const vec& a) {                         \
        vec r;                                                                  \
        for (int i = 0; i < N; ++i) r.v_[i] = s op a.v_[i];                    \
        return r;                                                               \
    }                                                                           \
    friend vec& operator op##=(vec& a, const vec& b) {                         \
        for (int i = 0; i < N; ++i) a.v_[i] = a.v_[i] op b.v_[i];              \
        return a;                                                               \
    }                                                                           \
    friend vec& operator op##=(vec& a, const T& s) {                           \
        for (int i = 0; i < N; ++i) a.v_[i] = a.v_[i] op s;                    \
        return a;                                                               \
    }
    HOSTSYCL_VEC_OP(+)
    HOSTSYCL_VEC_OP(-)
    HOSTSYCL_VEC_OP(*)
    HOSTSYCL_VEC_OP(/)
#undef HOSTSYCL_VEC_OP

private:
    // The empty brace initializer zero-initializes all storage slots. As a result, a
    // default-constructed vec, and every fresh result built from one, starts with zeros and a zero
    // padding slot.
    T v_[storage] = {};
};

// Deduction from elements, as in SYCL 2020.
template <class T, class... U>
vec(T, U...) -> vec<T, sizeof...(U) + 1>;

using char2 = vec<std::int8_t, 2>;
using char3 = vec<std::int8_t, 3>;
using char4 = vec<std::int8_t, 4>;
using uchar2 = vec<std::uint8_t, 2>;
using uchar3 = vec<std::uint8_t, 3>;
using uchar4 = vec<std::uint8_t, 4>;
using int2 = vec<std::int32_t, 2>;
using int3 = vec<std::int32_t, 3>;
using int4 = vec<std::int32_t, 4>;
using uint2 = vec<std::uint32_t, 2>;
using uint3 = vec<std::uint32_t, 3>;
using uint4 = vec<std::uint32_t, 4>;
using long2 = vec<std::int64_t, 2>;
using long3 = vec<std::int64_t, 3>;
using long4 = vec<std::int64_t, 4>;
using ulong2 = vec<std::uint64_t, 2>;
using ulong3 = vec<std::uint64_t, 3>;
using ulong4 = vec<std::uint64_t, 4>;
using float2 = vec<float, 2>;
using float3 = vec<float, 3>;
using float4 = vec<float, 4>;
using double2 = vec<double, 2>;
using double3 = vec<double, 3>;
using double4 = vec<double, 4>;

// Guards the padded layout: a float3 must take the same 16 bytes as a float4.
static_assert(sizeof(vec<float, 3>) == 16, "a three-element float vec occupies 16 bytes");

}  // namespace sycl
