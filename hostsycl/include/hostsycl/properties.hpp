// Properties, property lists, access modes and access tags.
#pragma once

#include <cstdint>
#include <type_traits>

namespace sycl {

namespace property {
namespace queue {
// Tags carry no data. A queue property is recorded only as its bit in property_list.
struct in_order {};
struct enable_profiling {};
}  // namespace queue
namespace buffer {
// Buffer properties, also recorded only as bits.
struct use_host_ptr {};
struct use_mutex {};
struct context_bound {};
}  // namespace buffer
namespace reduction {
// Presence of this property sets the initialize_to_identity flag of a reduction variable.
struct initialize_to_identity {};
}  // namespace reduction
struct no_init {};
}  // namespace property

// A ready-made no_init tag, so callers need not construct one.
inline constexpr property::no_init no_init{};

namespace detail_prop {
// Declared but never defined in general. Only the specializations below give a value, and that
// value is what makes a type a property.
template <typename P>
struct bit;
template <typename P, typename = void>
struct is_property : std::false_type {};
// A type counts as a property exactly when bit<P>::value names something. Any other type fails the
// test and leaves the constructor out of overload resolution.
template <typename P>
struct is_property<P, std::void_t<decltype(bit<P>::value)>> : std::true_type {};
template <>
struct bit<property::queue::in_order> {
    // Every property needs a bit of its own. Two properties sharing a bit would make has_property
    // report one whenever the other was given.
    static constexpr unsigned value = 1u << 0;
};
template <>
struct bit<property::queue::enable_profiling> {
    static constexpr unsigned value = 1u << 1;
};
template <>
struct bit<property::buffer::use_host_ptr> {
    static constexpr unsigned value = 1u << 2;
};
template <>
struct bit<property::buffer::use_mutex> {
    static constexpr unsigned value = 1u << 3;
};
template <>
struct bit<property::buffer::context_bound> {
    static constexpr unsigned value = 1u << 4;
};
template <>
struct bit<property::reduction::initialize_to_identity> {
    static constexpr unsigned value = 1u << 5;
};
template <>
struct bit<property::no_init> {
    static constexpr unsigned value = 1u << 6;
};
}  // namespace detail_prop

class property_list {
public:
    // ORs the bits of the given tags together, so repeating a tag changes nothing, and an empty
    // pack gives 0. Because the constructor is not explicit, a bare {} builds an empty list.
    template <typename... P, typename = std::enable_if_t<(detail_prop::is_property<P>::value && ...)>>
    property_list(P...) : bits_((0u | ... | detail_prop::bit<P>::value)) {}

    template <typename P>
    bool has_property() const noexcept {
        // Fails to compile for a type without a bit specialization, instead of returning false.
        return (bits_ & detail_prop::bit<P>::value) != 0;
    }
    template <typename P>
    P get_property() const {
        // Returns a default-constructed P whether or not it was given, since the tags hold no
        // state.
        return P{};
    }

private:
    // One bit per property, assigned by detail_prop::bit.
    unsigned bits_ = 0;
};

enum class access_mode { read, write, read_write, discard_write, discard_read_write, atomic };
enum class target { device, host_task };

namespace access {
using mode = access_mode;
// global_buffer is an alias that compares equal to device.
enum class target { device, host_task, constant_buffer, local, host_buffer, global_buffer = device };
enum class address_space : int { private_space, global_space, local_space, constant_space, generic_space };
enum class decorated { no, yes, legacy };
enum class placeholder { false_t, true_t };
}  // namespace access

template <access_mode M>
struct mode_tag_t {
    // Explicit default construction rules out copy-list-initialization from {}, so a tag comes
    // from the named constants or an explicit construction.
    explicit mode_tag_t() = default;
};
template <access_mode M, target T>
struct mode_target_tag_t {
    explicit mode_target_tag_t() = default;
};
inline constexpr mode_tag_t<access_mode::read> read_only{};
inline constexpr mode_tag_t<access_mode::read_write> read_write{};
inline constexpr mode_tag_t<access_mode::write> write_only{};

}  // namespace sycl
