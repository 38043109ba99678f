// Buffers, device accessors, host accessors and local accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

#include "hostsycl/detail/runtime.hpp"
#include "hostsycl/handler.hpp"
#include "hostsycl/index_space.hpp"
#include "hostsycl/properties.hpp"

namespace sycl {

// The default mode follows the element type: a const T gives read access, any other T gives
// read_write. The target defaults to device, and placeholder defaults to false_t.
template <typename T, int D = 1, access_mode M = (std::is_const_v<T> ? access_mode::read : access_mode::read_write),
          target Tgt = target::device, access::placeholder P = access::placeholder::false_t>
class accessor;
// Uses the same default-mode rule as accessor: const elements are read-only, all others are
// read_write.
template <typename T, int D = 1, access_mode M = (std::is_const_v<T> ? access_mode::read : access_mode::read_write)>
class host_accessor;

// Copies of a buffer share one buffer_handle through a shared_ptr. The handle's destructor calls
// release_last_handle, so storage and write-back outlive every copy but the last.
template <typename T, int D = 1, typename AllocatorT = void>
class buffer {
    static_assert(D >= 1 && D <= 3, "buffers have one to three dimensions");

public:
    using value_type = T;
    using reference = T&;
    using const_reference = const T&;

    // No host array here: init gets neither a writable pointer nor a source, so nothing is copied
    // in and there is no write-back target. The property list is ignored.
    buffer(const range<D>& r, const property_list& props = {}) : range_(r) {
        (void)props;
        init(nullptr, nullptr, false);
    }
    buffer(T* host, const range<D>& r, const property_list& props = {}) : range_(r) {
        // A writable array is both the initial contents and the write-back target. use_host_ptr is
        // forwarded so the runtime can use the array itself as the host copy.
        init(host, host, props.has_property<property::buffer::use_host_ptr>());
    }
    // A const host array is read at construction and never written back.
    buffer(const T* host, const range<D>& r, const property_list& props = {}) : range_(r) {
        (void)props;
        // Only the source pointer is passed, so user_ptr stays null and write-back stays off
        // unless set_final_data later names a destination.
        init(nullptr, host, false);
    }

    // Over a contiguous container's elements, written back into it like a host array.
    template <typename Container, int E = D,
              typename = std::enable_if_t<E == 1 && !std::is_pointer_v<Container> &&
                                          std::is_same_v<std::remove_const_t<std::remove_pointer_t<
                                                             decltype(std::data(std::declval<Container&>()))>>,
                                                         T>>>
    buffer(Container& c, const property_list& props = {}) : range_(std::size(c)) {
        // A container whose std::data yields a const pointer is treated like a const host array.
        // Otherwise it is treated like a writable one. The range is std::size(c).
        if constexpr (std::is_const_v<std::remove_pointer_t<decltype(std::data(c))>>)
            init(nullptr, std::data(c), false);
        else
            init(std::data(c), std::data(c), props.has_property<property::buffer::use_host_ptr>());
    }

    range<D> get_range() const { return range_; }
    std::size_t size() const noexcept { return range_.size(); }
    std::size_t get_count() const noexcept { return size(); }
    // Counts are in elements and sizes in bytes. For example, a range of {4, 8} over float gives
    // 32 elements and 128 bytes. init has already checked that this product fits in size_t.
    std::size_t byte_size() const noexcept { return size() * sizeof(T); }
    std::size_t get_size() const noexcept { return byte_size(); }

    // Write-back can only be enabled when there is a host pointer to write into. For a buffer made
    // from a range alone, or from a const array, the flag stays false even when true is passed.
    void set_write_back(bool flag = true) { impl()->write_back = flag && impl()->user_ptr != nullptr; }
    void set_final_data(std::nullptr_t) { impl()->write_back = false; }
    // Redirects the final copy to dst and enables write-back exactly when dst is not null. The
    // nullptr overload only disables it and keeps the old pointer.
    void set_final_data(T* dst) {
        impl()->user_ptr = dst;
        impl()->write_back = dst != nullptr;
    }

    template <access_mode M = access_mode::read_write, target Tgt = target::device>
    accessor<T, D, M, Tgt> get_access(handler& h) {
        // The accessor binds into h's command group as it is constructed, so this must be called
        // inside the command-group function that owns h.
        return accessor<T, D, M, Tgt>(*this, h);
    }
    template <access_mode M>
    accessor<T, D, M> get_access(handler& h, mode_tag_t<M> tag, const property_list& props = {}) {
        return accessor<T, D, M>(*this, h, tag, props);
    }
    template <access_mode M = access_mode::read_write>
    host_accessor<T, D, M> get_host_access() {
        return host_accessor<T, D, M>(*this);
    }
    template <access_mode M>
    host_accessor<T, D, M> get_host_access(mode_tag_t<M> tag, const property_list& props = {}) {
        return host_accessor<T, D, M>(*this, tag, props);
    }

    // Equality is by shared handle identity. Copies compare equal, while two buffers built
    // separately over the same host array do not.
    friend bool operator==(const buffer& a, const buffer& b) { return a.handle_ == b.handle_; }
    friend bool operator!=(const buffer& a, const buffer& b) { return !(a == b); }

    // Runtime internals.
    const std::shared_ptr<hostsycl::detail::buffer_impl>& hostsycl_impl() const { return handle_->impl; }

private:
    // handle_ is set by init in every constructor, so impl() is never reached on a handle that was
    // not created.
    hostsycl::detail::buffer_impl* impl() const { return handle_->impl.get(); }
    void init(T* writable, const T* source, bool use_host_ptr) {
        // The check runs before the multiplication. With sizeof(T) == 8, any element count above
        // SIZE_MAX / 8 would wrap the byte count, so it throws memory_allocation instead of
        // allocating a block that is too short.
        if (range_.size() > SIZE_MAX / sizeof(T))
            throw sycl::exception(make_error_code(errc::memory_allocation), "Buffer size overflows");
        auto i = std::make_shared<hostsycl::detail::buffer_impl>(range_.size() * sizeof(T), writable, source, use_host_ptr);
        // The impl is built first, then wrapped in the handle. Only the handle's destruction
        // triggers release_last_handle.
        handle_ = std::make_shared<hostsycl::detail::buffer_handle>(std::move(i));
    }

    range<D> range_;
    std::shared_ptr<hostsycl::detail::buffer_handle> handle_;
};

// Deduces element type and dimensions from a pointer and a range. For a const pointer, T is
// deduced without const, so the buffer's elements are mutable.
template <typename T, int D>
buffer(T*, range<D>, const property_list& = {}) -> buffer<T, D>;
template <typename T, int D>
buffer(const T*, range<D>, const property_list& = {}) -> buffer<T, D>;
// Container deduction always gives a one-dimensional buffer of the container's value_type with
// const removed.
template <typename C, typename = decltype(std::data(std::declval<C&>()))>
buffer(C&, const property_list& = {}) -> buffer<std::remove_const_t<typename C::value_type>, 1>;

// A pointer tagged with its address space; on the host every space is ordinary memory.
template <typename T, access::address_space Space = access::address_space::generic_space,
          access::decorated Decorated = access::decorated::no>
class multi_ptr {
public:
    using value_type = T;
    using pointer = T*;
    using reference = T&;
    multi_ptr() = default;
    explicit multi_ptr(T* p) : p_(p) {}
    T* get() const noexcept { return p_; }
    T* get_raw() const noexcept { return p_; }
    T* get_decorated() const noexcept { return p_; }
    operator T*() const noexcept { return p_; }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_; }
    T& operator[](std::ptrdiff_t i) const { return p_[i]; }
    // Arithmetic moves by whole elements, as with T*.
    friend multi_ptr operator+(const multi_ptr& p, std::ptrdiff_t n) { return multi_ptr(p.p_ + n); }
    friend multi_ptr operator-(const multi_ptr& p, std::ptrdiff_t n) { return multi_ptr(p.p_ - n); }

    // Brings the lines of the next `count` elements towards this core. Through a pointer to
    // writable elements the lines are asked for exclusive: a kernel that prefetches there is about
    // to update them, and a line fetched shared would need a second trip from the cores that hold it.
    template <access::address_space S = Space, typename = std::enable_if_t<S == access::address_space::global_space>>
    void prefetch(std::size_t count) const noexcept {
        // The early return is needed. With count 0 and p_ not on a 64-byte boundary, last would be
        // p_ - 1, which is still at or above first, and one line would be prefetched for nothing.
        if (count == 0) return;
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p_) & ~std::uintptr_t(63);
        // first is p_ rounded down to a 64-byte boundary, and last is the address of the final
        // byte. For example, ten 4-byte elements at address 100 give first 64 and last 139, so the
        // loop touches 64 and 128.
        const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(p_ + count) - 1;
        for (std::uintptr_t a = first; a <= last; a += 64) {
            const char* line = reinterpret_cast<const char*>(a);
#if defined(__x86_64__)
            // On x86-64, const elements get a read prefetch and writable ones get the prefetchw
            // instruction. Elsewhere the builtin's write flag carries the same choice. The
            // locality hint is 3 in both cases.
            if constexpr (std::is_const_v<T>)
                __builtin_prefetch(line, 0, 3);
            else
                asm volatile("prefetchw %0" : : "m"(*line));
#else
            __builtin_prefetch(line, std::is_const_v<T> ? 0 : 1, 3);
#endif
        }
    }

private:
    T* p_ = nullptr;
};

template <access::address_space Space, access::decorated Decorated, typename T>
multi_ptr<T, Space, Decorated> address_space_cast(T* p) {
    // Only wraps the pointer; nothing checks that p really lies in Space.
    return multi_ptr<T, Space, Decorated>(p);
}

namespace detail_acc {
// Row of a two-dimensional view, for [y][x] indexing.
template <typename R, int D>
struct row {
    R* base;
    // The pointer refers to the range stored in the view that made the row, so a row must not
    // outlive that accessor.
    const std::size_t* extents;  // extents[0..D-2] of the remaining dimensions
    // Each [] peels one dimension. Over extents {2, 3, 4}, view[1] gives a row at base + 12 with
    // extents {3, 4}, then [2] moves 8 further, and [3] reaches element 23, the row-major position
    // of (1, 2, 3).
    decltype(auto) operator[](std::size_t i) const {
        if constexpr (D == 1)
            return base[i];
        else
            return row<R, D - 1>{base + i * stride(), extents + 1};
    }
    // The stride is the product of the extents after the first. For remaining extents {3, 4} that
    // is 4 elements per step.
    std::size_t stride() const {
        std::size_t s = 1;
        for (int k = 1; k < D; ++k) s *= extents[k];
        return s;
    }
};

// Shared indexing of device and host accessors over a dense row-major block.
template <typename R, int D>
class view {
public:
    view() = default;
    view(R* p, range<D> r) : ptr_(p), range_(r) {}

    // Row-major lookup through linear(). get_offset is always zero, because every view covers its
    // buffer from the first element.
    R& operator[](const id<D>& i) const { return ptr_[linear(i)]; }
    template <bool WithOffset>
    R& operator[](const item<D, WithOffset>& it) const {
        // An item with offset is still indexed by get_id() alone.
        return ptr_[linear(it.get_id())];
    }
    template <int E = D, typename = std::enable_if_t<E == 1>>
    R& operator[](std::size_t i) const {
        return ptr_[i];
    }
    template <int E = D, typename = std::enable_if_t<(E > 1)>>
    auto operator[](std::size_t i) const {
        std::size_t stride = 1;
        for (int k = 1; k < D; ++k) stride *= range_[k];
        // With D > 1, a single index yields a row proxy rather than an element, so a[y][x] works
        // without building an id.
        return row<R, D - 1>{ptr_ + i * stride, &range_[1]};
    }

    range<D> get_range() const { return range_; }
    std::size_t size() const noexcept { return range_.size(); }
    std::size_t get_count() const noexcept { return size(); }
    std::size_t byte_size() const noexcept { return size() * sizeof(R); }
    id<D> get_offset() const { return id<D>(); }
    R* get_pointer() const noexcept { return ptr_; }
    template <access::decorated Decorated = access::decorated::no>
    multi_ptr<R, access::address_space::global_space, Decorated> get_multi_ptr() const noexcept {
        return multi_ptr<R, access::address_space::global_space, Decorated>(ptr_);
    }
    bool empty() const noexcept { return size() == 0; }
    R* begin() const noexcept { return ptr_; }
    R* end() const noexcept { return ptr_ + size(); }

private:
    // Horner form of row-major order. For range {3, 5}, id (2, 4) maps to 2 * 5 + 4 = 14.
    std::size_t linear(const id<D>& i) const {
        std::size_t l = i[0];
        for (int k = 1; k < D; ++k) l = l * range_[k] + i[k];
        return l;
    }

protected:
    // Protected so that local_accessor can point ptr_ at a work-group's memory after a copy.
    R* ptr_ = nullptr;
    range<D> range_;
};

// Read mode gives const elements and every other mode gives mutable ones, whatever T's own
// constness. For example, accessor<float, 1, access_mode::read> yields const float.
template <typename T, access_mode M>
using ref_t = std::conditional_t<M == access_mode::read, const std::remove_const_t<T>, std::remove_const_t<T>>;
}  // namespace detail_acc

template <typename T, int D, access_mode M, target Tgt, access::placeholder P>
class accessor : public detail_acc::view<detail_acc::ref_t<T, M>, D> {
    using base = detail_acc::view<detail_acc::ref_t<T, M>, D>;
    using U = std::remove_const_t<T>;

public:
    using value_type = detail_acc::ref_t<T, M>;
    using reference = value_type&;
    using const_reference = const U&;

    accessor() = default;
    // no_init is taken from the property list here. The overload taking the property::no_init tag
    // always passes true.
    template <typename AllocT>
    accessor(buffer<U, D, AllocT>& b, handler& h, const property_list& props = {})
        : base(bind(b, h, props.has_property<property::no_init>()), b.get_range()) {}
    // TagM only drives deduction through the guides. Binding always uses the class's M.
    template <typename AllocT, access_mode TagM>
    accessor(buffer<U, D, AllocT>& b, handler& h, mode_tag_t<TagM>, const property_list& props = {})
        : base(bind(b, h, props.has_property<property::no_init>()), b.get_range()) {}
    template <typename AllocT, access_mode TagM>
    accessor(buffer<U, D, AllocT>& b, handler& h, mode_tag_t<TagM>, property::no_init)
        : base(bind(b, h, true), b.get_range()) {}

private:
    template <typename B>
    static value_type* bind(B& b, handler& h, bool no_init) {
        // The handler returns storage as bytes, which is reinterpreted as the accessor's element
        // type.
        return reinterpret_cast<value_type*>(h.hostsycl_bind(b.hostsycl_impl(), M, no_init));
    }
};

// Without a mode tag, deduction always gives read_write.
template <typename T, int D, typename A>
accessor(buffer<T, D, A>&, handler&, const property_list& = {}) -> accessor<T, D, access_mode::read_write>;
template <typename T, int D, typename A, access_mode M>
accessor(buffer<T, D, A>&, handler&, mode_tag_t<M>, const property_list& = {}) -> accessor<T, D, M>;
template <typename T, int D, typename A, access_mode M>
accessor(buffer<T, D, A>&, handler&, mode_tag_t<M>, property::no_init) -> accessor<T, D, M>;

// Host access waits for every command that uses the buffer and holds the host copy up to date.
template <typename T, int D, access_mode M>
class host_accessor : public detail_acc::view<detail_acc::ref_t<T, M>, D> {
    using base = detail_acc::view<detail_acc::ref_t<T, M>, D>;
    using U = std::remove_const_t<T>;

public:
    using value_type = detail_acc::ref_t<T, M>;

    host_accessor() = default;
    template <typename AllocT>
    explicit host_accessor(buffer<U, D, AllocT>& b, const property_list& props = {})
        : base(acquire(b, props.has_property<property::no_init>()), b.get_range()), keep_(b.hostsycl_impl()) {}
    template <typename AllocT, access_mode TagM>
    host_accessor(buffer<U, D, AllocT>& b, mode_tag_t<TagM>, const property_list& props = {})
        : base(acquire(b, props.has_property<property::no_init>()), b.get_range()), keep_(b.hostsycl_impl()) {}
    template <typename AllocT, access_mode TagM>
    host_accessor(buffer<U, D, AllocT>& b, mode_tag_t<TagM>, property::no_init)
        : base(acquire(b, true), b.get_range()), keep_(b.hostsycl_impl()) {}

private:
    template <typename B>
    static value_type* acquire(B& b, bool no_init) {
        // acquire_host waits for deferred work and updates the host copy before the pointer is
        // handed out. That is why constructing a host accessor can block.
        return reinterpret_cast<value_type*>(b.hostsycl_impl()->acquire_host(M, no_init));
    }
    std::shared_ptr<hostsycl::detail::buffer_impl> keep_;
};

template <typename T, int D, typename A>
host_accessor(buffer<T, D, A>&, const property_list& = {}) -> host_accessor<T, D, access_mode::read_write>;
template <typename T, int D, typename A, access_mode M>
host_accessor(buffer<T, D, A>&, mode_tag_t<M>, const property_list& = {}) -> host_accessor<T, D, M>;
template <typename T, int D, typename A, access_mode M>
host_accessor(buffer<T, D, A>&, mode_tag_t<M>, property::no_init) -> host_accessor<T, D, M>;

// Work-group local memory. The kernel is copied for every work-group; the copy binds to that
// group's memory, so groups never share it.
template <typename T, int D = 1>
class local_accessor : public detail_acc::view<T, D> {
    using base = detail_acc::view<T, D>;

public:
    using value_type = T;

    local_accessor() = default;
    // Reserves r.size() * sizeof(T) bytes in the handler's local-memory plan and keeps only the
    // offset. For example, range<1>(256) of float asks for 1024 bytes aligned to 4. ptr_ stays
    // null until a copy is made inside a group.
    local_accessor(const range<D>& r, handler& h) : base(nullptr, r), offset_(h.hostsycl_local(r.size() * sizeof(T), alignof(T))) {}
    // run_groups sets the current local memory only while it copies the kernel. A copy made then
    // points at that group's block plus offset_, and a copy made at any other time keeps the
    // source's pointer.
    local_accessor(const local_accessor& o) : base(o), offset_(o.offset_) { rebind(); }
    // Assignment rebinds by the same rule as the copy constructor.
    local_accessor& operator=(const local_accessor& o) {
        base::operator=(o);
        offset_ = o.offset_;
        rebind();
        return *this;
    }

private:
    void rebind() {
        // Outside that window the base is null, and the copied ptr_ from o is left unchanged.
        if (std::byte* group_memory = hostsycl::detail::current_local_memory())
            this->ptr_ = reinterpret_cast<T*>(group_memory + offset_);
    }
    std::size_t offset_ = 0;
};

}  // namespace sycl
