// atomic_ref over int, unsigned, 64-bit integers, float and double; floating-point
// read-modify-write operations are compare-and-swap loops on the value's bit pattern.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "hostsycl/properties.hpp"

namespace sycl {

// Each order maps to a compiler built-in order through detail_atomic::order; scopes are taken as
// arguments but no operation here reads them.
enum class memory_order : int { relaxed, acquire, release, acq_rel, seq_cst };
enum class memory_scope : int { work_item, sub_group, work_group, device, system };

inline constexpr auto memory_order_relaxed = memory_order::relaxed;
inline constexpr auto memory_order_acquire = memory_order::acquire;
inline constexpr auto memory_order_release = memory_order::release;
inline constexpr auto memory_order_acq_rel = memory_order::acq_rel;
inline constexpr auto memory_order_seq_cst = memory_order::seq_cst;
inline constexpr auto memory_scope_work_item = memory_scope::work_item;
inline constexpr auto memory_scope_sub_group = memory_scope::sub_group;
inline constexpr auto memory_scope_work_group = memory_scope::work_group;
inline constexpr auto memory_scope_device = memory_scope::device;
inline constexpr auto memory_scope_system = memory_scope::system;

// Whatever order and scope are given, a full sequentially consistent fence is issued, which is at
// least as strong as any of them.
inline void atomic_fence(memory_order, memory_scope) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

namespace detail_atomic {
// Relaxed, acquire, release and acq_rel map one to one; seq_cst and any other value fall to the
// default as SEQ_CST.
constexpr int order(memory_order o) {
    switch (o) {
        case memory_order::relaxed: return __ATOMIC_RELAXED;
        case memory_order::acquire: return __ATOMIC_ACQUIRE;
        case memory_order::release: return __ATOMIC_RELEASE;
        case memory_order::acq_rel: return __ATOMIC_ACQ_REL;
        default: return __ATOMIC_SEQ_CST;
    }
}
// The failure order of a compare-exchange may not release.
constexpr int failure_order(memory_order o) {
    switch (o) {
        // Release keeps no acquire half, so a failed load is relaxed; acq_rel keeps its acquire
        // half.
        case memory_order::release: return __ATOMIC_RELAXED;
        case memory_order::acq_rel: return __ATOMIC_ACQUIRE;
        default: return order(o);
    }
}
// An unsigned integer of the value's size, so a float is moved as 32 bits and a double as 64
// through the integer built-ins.
template <typename T>
using bits_t = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
}  // namespace detail_atomic

// Holds only a pointer to the referenced object, so copies act on the same value; the object must
// outlive every ref and be aligned to required_alignment for the built-ins.
template <typename T, memory_order DefaultOrder, memory_scope DefaultScope,
          access::address_space Space = access::address_space::generic_space>
class atomic_ref {
    static_assert(std::is_arithmetic_v<T> && (sizeof(T) == 4 || sizeof(T) == 8),
                  "atomic_ref supports 32- and 64-bit integers and floating-point types");
    using bits = detail_atomic::bits_t<T>;
    static constexpr bool is_float = std::is_floating_point_v<T>;

public:
    using value_type = T;
    static constexpr std::size_t required_alignment = sizeof(T);
    static constexpr bool is_always_lock_free = true;
    // A load cannot release, so acq_rel reads with acquire and release reads relaxed; the write
    // order below is the mirror image, turning acquire into relaxed.
    static constexpr memory_order default_read_order =
        DefaultOrder == memory_order::acq_rel ? memory_order::acquire
                                              : (DefaultOrder == memory_order::release ? memory_order::relaxed : DefaultOrder);
    static constexpr memory_order default_write_order =
        DefaultOrder == memory_order::acq_rel ? memory_order::release
                                              : (DefaultOrder == memory_order::acquire ? memory_order::relaxed : DefaultOrder);
    static constexpr memory_order default_read_modify_write_order = DefaultOrder;
    static constexpr memory_scope default_scope = DefaultScope;

    explicit atomic_ref(T& ref) : ptr_(&ref) {}
    atomic_ref(const atomic_ref&) noexcept = default;
    atomic_ref& operator=(const atomic_ref&) = delete;

    bool is_lock_free() const noexcept { return true; }

    // The value goes through its bits, so a float is stored with its exact pattern.
    void store(T v, memory_order o = default_write_order, memory_scope = default_scope) const noexcept {
        __atomic_store_n(raw(), to_bits(v), detail_atomic::order(o));
    }
    // Returns v itself, not a reload, so a concurrent write after the store does not show in the
    // result.
    T operator=(T v) const noexcept {
        store(v);
        return v;
    }
    T load(memory_order o = default_read_order, memory_scope = default_scope) const noexcept {
        return from_bits(__atomic_load_n(raw(), detail_atomic::order(o)));
    }
    operator T() const noexcept { return load(); }
    T exchange(T v, memory_order o = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
        return from_bits(__atomic_exchange_n(raw(), to_bits(v), detail_atomic::order(o)));
    }

    // On failure expected receives the value found, ready for the next attempt.
    bool compare_exchange_weak(T& expected, T desired, memory_order success, memory_order failure,
                               memory_scope = default_scope) const noexcept {
        return cas(expected, desired, true, detail_atomic::order(success), detail_atomic::failure_order(failure));
    }
    // The one order serves as the failure order too; failure_order strips its release part.
    bool compare_exchange_weak(T& expected, T desired, memory_order o = default_read_modify_write_order,
                               memory_scope s = default_scope) const noexcept {
        return compare_exchange_weak(expected, desired, o, o, s);
    }
    bool compare_exchange_strong(T& expected, T desired, memory_order success, memory_order failure,
                                 memory_scope = default_scope) const noexcept {
        return cas(expected, desired, false, detail_atomic::order(success), detail_atomic::failure_order(failure));
    }
    bool compare_exchange_strong(T& expected, T desired, memory_order o = default_read_modify_write_order,
                                 memory_scope s = default_scope) const noexcept {
        return compare_exchange_strong(expected, desired, o, o, s);
    }

    // Integers use the native fetch-add on ptr_; floats go through the compare-and-swap loop in
    // update.
    T fetch_add(T v, memory_order o = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
        if constexpr (is_float)
            return update([v](T x) { return x + v; }, o);
        else
            return __atomic_fetch_add(ptr_, v, detail_atomic::order(o));
    }
    T fetch_sub(T v, memory_order o = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
        if constexpr (is_float)
            return update([v](T x) { return x - v; }, o);
        else
            return __atomic_fetch_sub(ptr_, v, detail_atomic::order(o));
    }
    // Always a compare-and-swap loop, integers included. A NaN v compares false and leaves x in
    // place, as does a NaN x: 5 < NaN is false, so NaN stays.
    T fetch_min(T v, memory_order o = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
        return update([v](T x) { return v < x ? v : x; }, o);
    }
    T fetch_max(T v, memory_order o = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
        return update([v](T x) { return x < v ? v : x; }, o);
    }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T fetch_and(T v, memory_order o = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
        return __atomic_fetch_and(ptr_, v, detail_atomic::order(o));
    }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T fetch_or(T v, memory_order o = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
        return __atomic_fetch_or(ptr_, v, detail_atomic::order(o));
    }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T fetch_xor(T v, memory_order o = default_read_modify_write_order, memory_scope = default_scope) const noexcept {
        return __atomic_fetch_xor(ptr_, v, detail_atomic::order(o));
    }

    // The new value is worked out locally from the old one, so with old 2 and v 3 it returns 5
    // even if another thread has since written.
    T operator+=(T v) const noexcept { return fetch_add(v) + v; }
    T operator-=(T v) const noexcept { return fetch_sub(v) - v; }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T operator++(int) const noexcept {
        return fetch_add(1);
    }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T operator--(int) const noexcept {
        return fetch_sub(1);
    }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T operator++() const noexcept {
        return fetch_add(1) + 1;
    }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T operator--() const noexcept {
        return fetch_sub(1) - 1;
    }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T operator&=(T v) const noexcept {
        return fetch_and(v) & v;
    }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T operator|=(T v) const noexcept {
        return fetch_or(v) | v;
    }
    template <typename U = T, typename = std::enable_if_t<std::is_integral_v<U>>>
    T operator^=(T v) const noexcept {
        return fetch_xor(v) ^ v;
    }

private:
    // Views the referenced object as its same-sized integer for the built-ins.
    bits* raw() const noexcept { return reinterpret_cast<bits*>(ptr_); }
    // Copies bytes rather than casting the value, so a float's exact bit pattern, including NaN
    // payloads and signed zero, passes through unchanged.
    static bits to_bits(T v) noexcept {
        bits b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    }
    static T from_bits(bits b) noexcept {
        T v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
    // On failure the built-in writes the found bits into e, which are turned back into T for the
    // caller.
    bool cas(T& expected, T desired, bool weak, int success, int failure) const noexcept {
        bits e = to_bits(expected);
        const bool ok = __atomic_compare_exchange_n(raw(), &e, to_bits(desired), weak, success, failure);
        if (!ok) expected = from_bits(e);
        return ok;
    }
    // Applies f to the last value seen and retries until no other thread wrote in between; a weak
    // exchange may also fail spuriously, which the loop absorbs. It returns the value from before
    // the successful update.
    template <typename F>
    T update(F f, memory_order o) const noexcept {
#if defined(__x86_64__)
        // The first read would fetch the line shared and the exchange then ask for it again,
        // exclusive: one trip instead of two when another core wrote it last.
        asm volatile("prefetchw %0" : : "m"(*reinterpret_cast<const char*>(ptr_)));
#endif
        // A relaxed read is enough: it only seeds a guess that the exchange checks.
        bits old = __atomic_load_n(raw(), __ATOMIC_RELAXED);
        // Only the successful exchange publishes a value, so a failed one is relaxed and just
        // reloads old with the current bits.
        while (!__atomic_compare_exchange_n(raw(), &old, to_bits(f(from_bits(old))), true, detail_atomic::order(o),
                                            __ATOMIC_RELAXED)) {
        }
        return from_bits(old);
    }

    // Not owned; the ref never frees it.
    T* ptr_;
};

}  // namespace sycl
