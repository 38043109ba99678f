// The command-group handler, events and the kernel launchers.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hostsycl/detail/runtime.hpp"
#include "hostsycl/device.hpp"
#include "hostsycl/index_space.hpp"
#include "hostsycl/reduction.hpp"

namespace sycl {

template <typename T, int D, typename A>
class buffer;

// A default event carries no device and an empty queue reference.
class event {
public:
    event() = default;

    void wait();
    void wait_and_throw();
    static void wait(const std::vector<event>& events) {
        // Each event is copied because wait is non-const. Events are waited for in list order.
        for (auto e : events) e.wait();
    }
    static void wait_and_throw(const std::vector<event>& events) {
        for (auto e : events) e.wait_and_throw();
    }

    // Runtime internals.
    event(std::shared_ptr<hostsycl::detail::device_impl> deferred_on, std::weak_ptr<hostsycl::detail::queue_impl> queue)
        : device_(std::move(deferred_on)), queue_(std::move(queue)) {}

private:
    std::shared_ptr<hostsycl::detail::device_impl> device_;  // set while work may still be deferred
    std::weak_ptr<hostsycl::detail::queue_impl> queue_;      // whose handler receives errors
};

namespace detail_launch {
using hostsycl::detail::function_ref;
using ix = detail_ix::access;

template <int D, typename K, typename... R>
inline void call_item(const K& k, std::size_t linear, const id<D>& i, const range<D>& r, R&... reducers) {
    (void)linear;
    k(ix::make_item<D>(i, r), reducers...);
}

// Runs work items [b, e) of a range in row-major order.
template <int D, typename K, typename... R>
inline void run_span(const range<D>& r, std::size_t b, std::size_t e, const K& k, R&... reducers) {
    if constexpr (D == 1) {
        for (std::size_t i = b; i < e; ++i) k(ix::make_item<1>(id<1>(i), r), reducers...);
    } else if constexpr (D == 2) {
        const std::size_t w = r[1];
        std::size_t y = b / w, x = b % w, n = e - b;
        while (n > 0) {
            const std::size_t stop = (w - x < n) ? w : x + n;
            n -= stop - x;
            for (; x < stop; ++x) k(ix::make_item<2>(id<2>(y, x), r), reducers...);
            x = 0;
            ++y;
        }
    } else {
        // Three dimensions recover each id by delinearising, one call per item.
        for (std::size_t l = b; l < e; ++l) k(ix::make_item<3>(detail_ix::delinearise(l, r), r), reducers...);
    }
}

template <int D, typename K>
void launch_range(const range<D>& r, const K& k) {
    const std::size_t n = r.size();
    // An empty range returns before any chunk count or worker call.
    if (n == 0) return;
    const std::size_t chunks = hostsycl::detail::plain_chunk_count(n);
    hostsycl::detail::launch_errors errors;
    hostsycl::detail::parallel_chunks(chunks, [&](std::size_t c) {
        // A chunk starting after an earlier failure does nothing. The first error is rethrown on
        // the submitting thread only after all chunks have returned.
        if (errors.failed()) return;
        try {
            // Chunk c covers [n*c/chunks, n*(c+1)/chunks). For n=10 and 4 chunks, that gives 0-2,
            // 2-5, 5-7 and 7-10, with no gaps or overlaps.
            run_span<D>(r, n * c / chunks, n * (c + 1) / chunks, k);
        } catch (...) {
            errors.record(std::current_exception());
        }
    });
    errors.rethrow_if_failed();
}

template <typename Var>
using reducer_of = reducer<typename Var::value_type, typename Var::op_type, 0>;

// Combines per-chunk partial results in chunk order, then with the stored value.
template <typename Var>
void finish_reduction(const Var& s, const std::vector<typename Var::value_type>& partials) {
    typename Var::value_type acc = s.identity;
    for (const auto& p : partials) acc = s.op(acc, p);
    *s.target = s.initialize_to_identity ? acc : s.op(*s.target, acc);
}

// Reducers can be neither copied nor moved, so each is built in its own frame.
template <std::size_t I, typename Vars, typename Body, typename... R>
void with_reducers(const Vars& vars, Body& body, R&... built) {
    if constexpr (I == std::tuple_size_v<Vars>) {
        body(built...);
    } else {
        const auto& s = std::get<I>(vars);
        reducer_of<std::decay_t<decltype(s)>> r(s.identity, s.op);
        with_reducers<I + 1>(vars, body, built..., r);
    }
}

template <typename Body, typename... S, std::size_t... I>
void reduce_chunks(std::size_t chunks, Body body, std::index_sequence<I...>, const S&... vars) {
    // Each variable gets one partial per chunk, pre-filled with its identity. A chunk that never
    // runs therefore contributes nothing.
    std::tuple<std::vector<typename S::value_type>...> partials{std::vector<typename S::value_type>(chunks, vars.identity)...};
    const auto variable_refs = std::tie(vars...);
    hostsycl::detail::launch_errors errors;
    hostsycl::detail::parallel_chunks(chunks, [&](std::size_t c) {
        if (errors.failed()) return;
        try {
            auto run = [&](reducer_of<S>&... rs) {
                body(c, rs...);
                ((std::get<I>(partials)[c] = rs.hostsycl_value()), ...);
            };
            with_reducers<0>(variable_refs, run);
        } catch (...) {
            errors.record(std::current_exception());
        }
    });
    // Rethrowing comes before finish_reduction, so a failed launch never writes any reduction
    // target.
    errors.rethrow_if_failed();
    (finish_reduction(vars, std::get<I>(partials)), ...);
}

template <int D, typename K, typename... S>
void launch_range_reduce(const range<D>& r, const K& k, const S&... vars) {
    const std::size_t n = r.size();
    // Fixed chunking makes the fold order independent of the thread count. An empty range gives
    // zero chunks, and the target then receives the identity, or op(target, identity).
    const std::size_t chunks = n == 0 ? 0 : hostsycl::detail::fixed_chunk_count(n);
    reduce_chunks(
        chunks,
        [&](std::size_t c, reducer_of<S>&... rs) { run_span<D>(r, n * c / chunks, n * (c + 1) / chunks, k, rs...); },
        std::index_sequence_for<S...>{}, vars...);
}

// The next id in row-major order.
template <int D>
inline void advance(id<D>& i, const range<D>& r) {
    // Odometer step: the last dimension counts fastest and carries leftwards. Dimension 0 never
    // wraps. For range {2, 3}, (0, 2) becomes (1, 0).
    for (int d = D - 1; d > 0; --d) {
        if (++i[d] < r[d]) return;
        i[d] = 0;
    }
    ++i[0];
}

// Local ids from linear ones for the items of a group; a division per item costs more than a small
// kernel's barrier switch, so power-of-two innermost widths use a shift.
template <int D>
struct local_ids {
    // shift_ is the log2 of the innermost width when that width is a power of two, otherwise -1. A
    // width of 8 gives shift 3, so l=19 maps to (2, 3). A width of 6 gives -1.
    explicit local_ids(const range<D>& lr) : lr_(lr), shift_((lr[D - 1] & (lr[D - 1] - 1)) == 0 ? std::countr_zero(lr[D - 1]) : -1) {}
    id<D> operator()(std::size_t l) const {
        if constexpr (D == 1) {
            return id<1>(l);
        } else if constexpr (D == 2) {
            // Only the 2D case uses the shift. 3D ids, and 2D ids without a shift, are always
            // delinearised.
            if (shift_ >= 0) return id<2>(l >> shift_, l & (lr_[1] - 1));
        }
        return detail_ix::delinearise(l, lr_);
    }
    int shift() const { return shift_; }

private:
    range<D> lr_;
    int shift_;
};

// Items of a row of barrier-free groups [t, u) at local row y >= 1, as one run along the global row;
// with a power-of-two group width the group and local x come from shifts.
template <typename K>
void run_plain_stretch(const K& k, const range<2>& lr, const range<2>& gr, std::size_t row, std::size_t y,
                       std::size_t t, std::size_t u, int shift) {
    // With a power-of-two width, gx runs along the global row from t*lw to u*lw. Group and local x
    // come from gx >> shift and gx & mask: for lw=4, gx=13 is group 3, x=1.
    const std::size_t lw = lr[1], gy = row * lr[0] + y;
    if (shift >= 0) {
        const std::size_t mask = lw - 1;
        for (std::size_t gx = t * lw, end = u * lw; gx < end; ++gx)
            k(ix::make_nd_item<2>(id<2>(row, gx >> shift), id<2>(y, gx & mask), id<2>(gy, gx), lr, gr));
        return;
    }
    // Without a shift, the same items are produced by nested loops over groups and local x.
    for (std::size_t s = t; s < u; ++s)
        for (std::size_t x = 0; x < lw; ++x)
            k(ix::make_nd_item<2>(id<2>(row, s), id<2>(y, x), id<2>(gy, s * lw + x), lr, gr));
}

// Runs item 0 of the series' current group on the calling worker; true when the group reached a
// barrier and has run to completion, false when items 1.. are the caller's to run.
template <typename K, typename Item, typename... R>
inline bool run_item0(hostsycl::detail::group_series& series, const K& k, const Item& it, R&... rs) {
    series.open();
    // An exception from item 0 goes to series.fail, which unwinds any items waiting at a barrier
    // and rethrows. close then reports whether the group already ran to completion.
    try {
        k(it, rs...);
    } catch (...) {
        series.fail();
    }
    return series.close();
}

// This path serves 2D kernels with neither reductions nor local memory. Barrier-free groups run
// local row 0 per group, then each later local row as one pass across neighbouring groups.
template <typename K>
void run_group_rows(const nd_range<2>& ndr, std::size_t gb, std::size_t ge, const K& k) {
    const range<2> lr = ndr.get_local_range();
    const range<2> gr = ndr.get_group_range();
    const local_ids<2> local(lr);
    id<2> gid;
    // item reads gid by reference, so gid must hold the group under way before run_item0 starts
    // it.
    auto item = [&](std::size_t l) { k(ix::make_nd_item<2>(gid, local(l), lr, gr)); };
    hostsycl::detail::group_series series(lr.size(), function_ref<void(std::size_t)>(item));
    constexpr std::size_t batch = 1024;
    // Stretches of barrier-free groups in the batch, as offsets [begin, end) from its first group;
    // found once, walked once per later local row.
    std::uint16_t stretch[batch][2];
    for (std::size_t g = gb; g < ge;) {
        const std::size_t row = g / gr[1];
        const std::size_t first = g - row * gr[1];
        // A batch ends at whichever comes first: the chunk's end, the end of the current group
        // row, or 1024 groups. For gr[1]=10, g=7 and ge=25, end is 10.
        const std::size_t end = std::min(std::min(ge, (row + 1) * gr[1]), g + batch);
        std::size_t stretches = 0;
        bool extends = false;
        for (std::size_t t = g; t < end; ++t) {
            gid = id<2>(row, first + (t - g));
            const bool plain = !run_item0(series, k, ix::make_nd_item<2>(gid, id<2>(0, 0), lr, gr));
            // The rest of local row 0 follows item 0 while its lines are still in cache.
            if (plain) {
                const std::size_t gy = row * lr[0], gx0 = gid[1] * lr[1];
                for (std::size_t x = 1; x < lr[1]; ++x)
                    k(ix::make_nd_item<2>(gid, id<2>(0, x), id<2>(gy, gx0 + x), lr, gr));
            }
            // A barrier-free group directly after another lengthens the last stretch, while a
            // barrier group breaks the run. The sequence plain, plain, barrier, plain gives
            // stretches [0,2) and [3,4).
            if (plain && extends) {
                ++stretch[stretches - 1][1];
            } else if (plain) {
                stretch[stretches][0] = static_cast<std::uint16_t>(t - g);
                stretch[stretches][1] = static_cast<std::uint16_t>(t - g + 1);
                ++stretches;
            }
            extends = plain;
        }
        // Local rows from 1 on run only after every group in the batch finished row 0.
        // Interleaving groups this way is acceptable only because these groups reached no barrier.
        for (std::size_t y = 1; y < lr[0]; ++y)
            for (std::size_t s = 0; s < stretches; ++s)
                run_plain_stretch(k, lr, gr, row, y, first + stretch[s][0], first + stretch[s][1], local.shift());
        g = end;
    }
}

// Runs the groups [gb, ge) of an nd-range on the calling worker.
template <int D, typename K, typename... R>
void run_groups(const nd_range<D>& ndr, std::size_t local_bytes, std::size_t gb, std::size_t ge, const K& k, R&... rs) {
    if constexpr (D == 2 && sizeof...(R) == 0) {
        // Local memory or reducers rule out the row path and fall through to the per-group loop.
        if (local_bytes == 0) return run_group_rows(ndr, gb, ge, k);
    }
    const range<D> lr = ndr.get_local_range();
    const range<D> gr = ndr.get_group_range();
    const std::size_t group_size = lr.size();
    const local_ids<D> local(lr);
    // Group ids are counted on rather than divided out of g: a division per group costs as much as
    // a row of a small group.
    id<D> gid = detail_ix::delinearise(gb, gr);
    // kernel is retargeted to the group's bound copy, so items resumed on fibers use the local
    // memory that copy points at.
    const K* kernel = &k;  // the group's own copy when it binds local memory
    auto item = [&](std::size_t l) { (*kernel)(ix::make_nd_item<D>(gid, local(l), lr, gr), rs...); };
    hostsycl::detail::group_series series(group_size, function_ref<void(std::size_t)>(item));
    for (std::size_t g = gb; g < ge; ++g, advance(gid, gr)) {
        auto run = [&](const K& kk) {
            kernel = &kk;
            if (run_item0(series, kk, ix::make_nd_item<D>(gid, id<D>(), lr, gr), rs...)) return;
            // No barrier: the other items run in a plain loop, local ids counted rather than divided out.
            if constexpr (D == 1) {
                for (std::size_t x = 1; x < lr[0]; ++x) kk(ix::make_nd_item<1>(gid, id<1>(x), lr, gr), rs...);
            } else if constexpr (D == 2) {
                // Local (0, 0) has already run as item 0, so row 0 starts at x=1.
                for (std::size_t y = 0; y < lr[0]; ++y)
                    for (std::size_t x = y == 0 ? 1 : 0; x < lr[1]; ++x)
                        kk(ix::make_nd_item<2>(gid, id<2>(y, x), lr, gr), rs...);
            } else {
                for (std::size_t l = 1; l < group_size; ++l) kk(ix::make_nd_item<3>(gid, local(l), lr, gr), rs...);
            }
        };
        if (local_bytes == 0) {
            run(k);
        } else {
            // Each group gets its block, filled before use. The block is published as current only
            // while the kernel is copied, so local_accessor copies rebind to it. The guard clears
            // it even if the copy throws.
            std::byte* mem = hostsycl::detail::local_memory(local_bytes);
            // Fresh local memory is garbage on devices; NaN-filled here so a missing store shows.
            std::memset(mem, 0xFF, local_bytes);
            hostsycl::detail::set_current_local_memory(mem);
            struct unbind {
                ~unbind() { hostsycl::detail::set_current_local_memory(nullptr); }
            } guard;
            const K bound(k);
            hostsycl::detail::set_current_local_memory(nullptr);
            run(bound);
        }
    }
}

template <int D, typename K>
void launch_nd(const nd_range<D>& ndr, std::size_t local_bytes, const K& k) {
    const std::size_t groups = ndr.get_group_range().size();
    // An empty group range or an empty work-group launches nothing.
    if (groups == 0 || ndr.get_local_range().size() == 0) return;
    const std::size_t chunks = hostsycl::detail::group_chunk_count(groups);
    hostsycl::detail::launch_errors errors;
    hostsycl::detail::parallel_chunks(chunks, [&](std::size_t c) {
        if (errors.failed()) return;
        try {
            run_groups<D>(ndr, local_bytes, groups * c / chunks, groups * (c + 1) / chunks, k);
        } catch (...) {
            errors.record(std::current_exception());
        }
    });
    errors.rethrow_if_failed();
}

// Reductions over an nd-range chunk whole groups with fixed chunking, so the combine order does
// not depend on threads.
template <int D, typename K, typename... S>
void launch_nd_reduce(const nd_range<D>& ndr, std::size_t local_bytes, const K& k, const S&... vars) {
    const std::size_t groups = ndr.get_group_range().size();
    const std::size_t chunks = groups == 0 ? 0 : hostsycl::detail::fixed_chunk_count(groups);
    reduce_chunks(
        chunks,
        [&](std::size_t c, reducer_of<S>&... rs) {
            run_groups<D>(ndr, local_bytes, groups * c / chunks, groups * (c + 1) / chunks, k, rs...);
        },
        std::index_sequence_for<S...>{}, vars...);
}

template <int D>
void check_nd_range(const nd_range<D>& ndr);

template <typename Tuple, std::size_t... I>
auto split_last(Tuple&& t, std::index_sequence<I...>) {
    // make_tuple decays each element, so reduction variables are held by value in the command.
    return std::make_tuple(std::get<I>(std::forward<Tuple>(t))...);
}
}  // namespace detail_launch

// A command group records at most one command through set_command. Kernels and arguments are
// copied into that command's closure.
class handler {
public:
    handler(const handler&) = delete;
    handler& operator=(const handler&) = delete;

    template <typename KernelName = void, typename... Rest>
    void parallel_for(range<1> r, Rest&&... rest) {
        range_kernel<1>(r, std::forward<Rest>(rest)...);
    }
    template <typename KernelName = void, typename... Rest>
    void parallel_for(range<2> r, Rest&&... rest) {
        range_kernel<2>(r, std::forward<Rest>(rest)...);
    }
    template <typename KernelName = void, typename... Rest>
    void parallel_for(range<3> r, Rest&&... rest) {
        range_kernel<3>(r, std::forward<Rest>(rest)...);
    }
    template <typename KernelName = void, int D, typename... Rest>
    void parallel_for(nd_range<D> r, Rest&&... rest) {
        nd_kernel<D>(r, std::forward<Rest>(rest)...);
    }

    template <typename KernelName = void, typename K>
    void single_task(const K& k) {
        // The kernel is copied into the command, so locals it captures by value survive after
        // submission.
        set_command(hostsycl::detail::make_command([k]() { k(); }, true));
    }

    void memcpy(void* dst, const void* src, std::size_t bytes) {
        set_command(hostsycl::detail::make_command(
            [dst, src, bytes]() {
                // memmove, so overlapping source and destination ranges copy correctly.
                if (bytes) std::memmove(dst, src, bytes);
            },
            false));
    }
    void memset(void* ptr, int value, std::size_t bytes) {
        set_command(hostsycl::detail::make_command(
            [ptr, value, bytes]() {
                if (bytes) std::memset(ptr, value, bytes);
            },
            false));
    }
    template <typename T>
    void fill(void* ptr, const T& pattern, std::size_t count) {
        set_command(hostsycl::detail::make_command(
            [p = static_cast<T*>(ptr), pattern, count]() {
                for (std::size_t i = 0; i < count; ++i) p[i] = pattern;
            },
            false));
    }
    template <typename T>
    void copy(const T* src, T* dst, std::size_t count) {
        // Element count becomes bytes. For example, 5 doubles become 40 bytes.
        memcpy(dst, src, count * sizeof(T));
    }
    // Accessor copies: from an accessor to host memory, from host memory to an accessor, accessor to accessor.
    template <typename Acc, typename T, typename = decltype(std::declval<const Acc&>().get_pointer())>
    void copy(const Acc& src, T* dst) {
        // The byte count comes from the accessor, so the host side must hold at least byte_size()
        // bytes.
        const auto* s = src.get_pointer();
        memcpy(dst, s, src.byte_size());
    }
    template <typename T, typename Acc, typename = decltype(std::declval<const Acc&>().get_pointer())>
    void copy(const T* src, const Acc& dst) {
        memcpy(dst.get_pointer(), src, dst.byte_size());
    }
    template <typename Acc, typename = decltype(std::declval<const Acc&>().get_pointer())>
    void fill(const Acc& dst, const typename Acc::value_type& value) {
        set_command(hostsycl::detail::make_command(
            [p = dst.get_pointer(), n = dst.size(), value]() {
                for (std::size_t i = 0; i < n; ++i) p[i] = value;
            },
            false));
    }

    // Waits at once rather than recording a dependency. const_cast is needed because event::wait
    // is non-const.
    void depends_on(const event& e) { const_cast<event&>(e).wait(); }
    void depends_on(const std::vector<event>& es) {
        for (const auto& e : es) depends_on(e);
    }

    // Runtime internals.
    std::byte* hostsycl_bind(const std::shared_ptr<hostsycl::detail::buffer_impl>& b, access_mode mode, bool no_init);
    std::size_t hostsycl_local(std::size_t bytes, std::size_t align);
    hostsycl::detail::device_impl& hostsycl_device() const { return *device_; }

private:
    friend class queue;
    explicit handler(std::shared_ptr<hostsycl::detail::device_impl> d) : device_(std::move(d)) {}
    void set_command(std::unique_ptr<hostsycl::detail::command> c);

    template <int D, typename... Rest>
    void range_kernel(const range<D>& r, Rest&&... rest) {
        // Local memory reserved by a local_accessor is only supported for nd_range kernels, so a
        // plain range fails at submission.
        if (local_bytes_ != 0)
            throw sycl::exception(make_error_code(errc::kernel_argument), "Local memory needs an nd_range kernel");
        auto all = std::forward_as_tuple(std::forward<Rest>(rest)...);
        constexpr std::size_t n = sizeof...(Rest);
        static_assert(n >= 1, "parallel_for needs a kernel");
        // The kernel is the last argument and is copied. Any earlier arguments are reduction
        // variables.
        auto k = std::get<n - 1>(all);
        auto vars = detail_launch::split_last(all, std::make_index_sequence<n - 1>{});
        if constexpr (n == 1) {
            set_command(hostsycl::detail::make_command([r, k]() { detail_launch::launch_range<D>(r, k); }, true));
        } else {
            set_command(hostsycl::detail::make_command(
                [r, k, vars]() {
                    std::apply([&](const auto&... s) { detail_launch::launch_range_reduce<D>(r, k, s...); }, vars);
                },
                true));
        }
    }
    template <int D, typename... Rest>
    void nd_kernel(const nd_range<D>& r, Rest&&... rest) {
        // The shape is checked at submission, so a bad nd_range throws before any command is
        // recorded.
        detail_launch::check_nd_range(r);
        auto all = std::forward_as_tuple(std::forward<Rest>(rest)...);
        constexpr std::size_t n = sizeof...(Rest);
        static_assert(n >= 1, "parallel_for needs a kernel");
        auto k = std::get<n - 1>(all);
        auto vars = detail_launch::split_last(all, std::make_index_sequence<n - 1>{});
        // The local-memory total is snapshotted into the command, since the handler does not
        // outlive submission.
        const std::size_t local = local_bytes_;
        if constexpr (n == 1) {
            set_command(hostsycl::detail::make_command([r, k, local]() { detail_launch::launch_nd<D>(r, local, k); }, true));
        } else {
            set_command(hostsycl::detail::make_command(
                [r, k, vars, local]() {
                    std::apply([&](const auto&... s) { detail_launch::launch_nd_reduce<D>(r, local, k, s...); }, vars);
                },
                true));
        }
    }

    std::shared_ptr<hostsycl::detail::device_impl> device_;
    std::vector<hostsycl::detail::requirement> requirements_;
    std::unique_ptr<hostsycl::detail::command> command_;
    std::size_t local_bytes_ = 0;
};

template <int D>
void detail_launch::check_nd_range(const nd_range<D>& ndr) {
    // Every local extent must be non-zero and divide its global extent. Global {64, 30} with local
    // {8, 4} throws, because 30 % 4 is 2.
    const range<D> g = ndr.get_global_range(), l = ndr.get_local_range();
    for (int i = 0; i < D; ++i)
        if (l[i] == 0 || g[i] % l[i] != 0)
            throw sycl::exception(make_error_code(errc::nd_range),
                                  "Global range is not divisible by the local range (work-group size)");
}

// A reduction into the single element of a buffer; the buffer is bound to the command group.
template <typename T, typename A, typename Op>
detail_red::variable<T, Op> reduction(buffer<T, 1, A>& b, handler& h, Op op, const property_list& props = {}) {
    static_assert(has_known_identity_v<Op, T>, "give the identity of this operation");
    // With initialize_to_identity, the old value is never read, so the buffer is bound write with
    // no_init. Otherwise it is bound read_write and the result is combined with the stored value.
    const bool init = props.has_property<property::reduction::initialize_to_identity>();
    T* p = reinterpret_cast<T*>(h.hostsycl_bind(b.hostsycl_impl(), init ? access_mode::write : access_mode::read_write, init));
    return {p, known_identity_v<Op, T>, op, init};
}
template <typename T, typename A, typename Op>
detail_red::variable<T, Op> reduction(buffer<T, 1, A>& b, handler& h, const T& identity, Op op, const property_list& props = {}) {
    const bool init = props.has_property<property::reduction::initialize_to_identity>();
    T* p = reinterpret_cast<T*>(h.hostsycl_bind(b.hostsycl_impl(), init ? access_mode::write : access_mode::read_write, init));
    return {p, identity, op, init};
}

}  // namespace sycl
