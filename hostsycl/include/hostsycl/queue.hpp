// Queues: command submission, the shortcut forms, waiting and asynchronous error delivery.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "hostsycl/device.hpp"
#include "hostsycl/exception.hpp"
#include "hostsycl/handler.hpp"
#include "hostsycl/properties.hpp"

namespace sycl {

class queue {
public:
    // All short forms delegate to the device and handler constructor. A default device and an
    // empty async_handler fill in whatever the caller omits.
    explicit queue(const property_list& props = {}) : queue(device(), async_handler{}, props) {}
    explicit queue(const async_handler& h, const property_list& props = {}) : queue(device(), h, props) {}
    explicit queue(const device& d, const property_list& props = {}) : queue(d, async_handler{}, props) {}
    queue(const device& d, const async_handler& h, const property_list& props = {});
    // The context is accepted and discarded. The queue is built from the device alone.
    queue(const context& c, const device& d, const property_list& props = {}) : queue(d, async_handler{}, props) { (void)c; }
    queue(const context& c, const device& d, const async_handler& h, const property_list& props = {}) : queue(d, h, props) {
        (void)c;
    }
    // Enabled only when the selector can be called with a const device&, which keeps this from
    // competing with the device and handler overloads.
    template <typename Selector, typename = decltype(std::declval<const Selector&>()(std::declval<const device&>()))>
    explicit queue(const Selector& selector, const property_list& props = {})
        : queue(device(selector), async_handler{}, props) {}
    template <typename Selector, typename = decltype(std::declval<const Selector&>()(std::declval<const device&>()))>
    queue(const Selector& selector, const async_handler& h, const property_list& props = {})
        : queue(device(selector), h, props) {}

    queue(const queue& other);
    queue(queue&& other) noexcept;
    queue& operator=(const queue& other);
    queue& operator=(queue&& other) noexcept;
    // Delivers pending asynchronous errors to this queue's handler; the last copy first runs deferred work.
    ~queue();

    device get_device() const;
    context get_context() const;
    backend get_backend() const noexcept;
    bool is_in_order() const;
    template <typename P>
    bool has_property() const noexcept {
        // Answers from the property_list kept in this handle.
        return props_.has_property<P>();
    }

    template <typename CGF>
    event submit(CGF&& cgf) {
        // The command-group function runs immediately on a handler for this queue's device. If it
        // throws, finish is never reached and nothing is submitted.
        handler h(hostsycl_device());
        std::forward<CGF>(cgf)(h);
        return finish(h);
    }

    void wait();
    void wait_and_throw();
    void throw_asynchronous();

    // Shortcuts.
    template <typename KernelName = void, typename... Rest>
    event parallel_for(range<1> r, Rest&&... rest) {
        // Capturing by reference is safe because submit runs the lambda before shortcut returns.
        // Each trailing argument is forwarded exactly once.
        return shortcut([&](handler& h) { kernel_with_dependencies(h, r, std::forward<Rest>(rest)...); });
    }
    template <typename KernelName = void, typename... Rest>
    event parallel_for(range<2> r, Rest&&... rest) {
        return shortcut([&](handler& h) { kernel_with_dependencies(h, r, std::forward<Rest>(rest)...); });
    }
    template <typename KernelName = void, typename... Rest>
    event parallel_for(range<3> r, Rest&&... rest) {
        return shortcut([&](handler& h) { kernel_with_dependencies(h, r, std::forward<Rest>(rest)...); });
    }
    template <typename KernelName = void, int D, typename... Rest>
    event parallel_for(nd_range<D> r, Rest&&... rest) {
        // The nd_range form goes through the same dependency split as the range forms.
        return shortcut([&](handler& h) { kernel_with_dependencies(h, r, std::forward<Rest>(rest)...); });
    }
    template <typename KernelName = void, typename K>
    event single_task(const K& k) {
        return shortcut([&](handler& h) { h.single_task(k); });
    }
    template <typename KernelName = void, typename K>
    event single_task(const event& dep, const K& k) {
        // The dependency is recorded before the kernel inside one command group.
        return shortcut([&](handler& h) {
            h.depends_on(dep);
            h.single_task(k);
        });
    }
    // Arguments are captured by reference and consumed inside submit, before this call returns.
    event memcpy(void* dst, const void* src, std::size_t bytes) {
        return shortcut([&](handler& h) { h.memcpy(dst, src, bytes); });
    }
    event memcpy(void* dst, const void* src, std::size_t bytes, const event& dep) {
        // As with single_task, the dependency is registered before the copy.
        return shortcut([&](handler& h) {
            h.depends_on(dep);
            h.memcpy(dst, src, bytes);
        });
    }
    // value and bytes pass through to the handler's memset unchanged.
    event memset(void* ptr, int value, std::size_t bytes) {
        return shortcut([&](handler& h) { h.memset(ptr, value, bytes); });
    }
    template <typename T>
    event fill(void* ptr, const T& pattern, std::size_t count) {
        return shortcut([&](handler& h) { h.fill(ptr, pattern, count); });
    }
    template <typename T>
    event copy(const T* src, T* dst, std::size_t count) {
        return shortcut([&](handler& h) { h.copy(src, dst, count); });
    }

    // Equality is identity of the shared implementation object, not equality of devices or
    // properties.
    friend bool operator==(const queue& a, const queue& b) { return a.impl_ == b.impl_; }
    friend bool operator!=(const queue& a, const queue& b) { return !(a == b); }

    // Runtime internals.
    std::shared_ptr<hostsycl::detail::device_impl> hostsycl_device() const;

private:
    // The shortcut forms take an event or a list of events ahead of the kernel arguments.
    template <typename R, typename First, typename... Rest>
    static void kernel_with_dependencies(handler& h, const R& r, First&& first, Rest&&... rest) {
        // decay strips references and const, so a const event& still counts. Example:
        // parallel_for(range<1>(n), ev, k) calls depends_on(ev), then parallel_for(r, k).
        if constexpr (std::is_same_v<std::decay_t<First>, event> || std::is_same_v<std::decay_t<First>, std::vector<event>>) {
            h.depends_on(first);
            h.parallel_for(r, std::forward<Rest>(rest)...);
        } else {
            // The first argument is not a dependency, so every argument goes to the kernel launch
            // unchanged.
            h.parallel_for(r, std::forward<First>(first), std::forward<Rest>(rest)...);
        }
    }

    template <typename CGF>
    event shortcut(CGF cgf) {
        // The lambda is copied in, but its reference captures still point at the caller's
        // arguments, which outlive this call.
        return submit(cgf);
    }
    event finish(handler& h);

    // The shared implementation object, compared by operator==.
    std::shared_ptr<hostsycl::detail::queue_impl> impl_;
    // Kept per handle so has_property can answer without reaching the implementation.
    property_list props_;
};

}  // namespace sycl
