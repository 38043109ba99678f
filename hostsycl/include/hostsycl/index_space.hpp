// Index spaces: range, id, item, nd_range, group, nd_item (one to three dimensions).
#pragma once

#include <cstddef>
#include <type_traits>

namespace sycl {

template <int D>
class range;
template <int D>
class id;

namespace detail_ix {
// Empty type used as the conversion target when D is above one, so that multi-dimensional ids and
// items get no usable implicit conversion to an integer.
struct no_conversion {};
// Shared storage and element-wise arithmetic of range and id.
template <template <int> class Self, int D>
class array_base {
    // Rejects any dimension count outside one to three when range or id is instantiated.
    static_assert(D >= 1 && D <= 3, "one to three dimensions");

public:
    // No bounds check: i must lie in [0, D), or the read runs past v_.
    std::size_t get(int i) const { return v_[i]; }
    std::size_t& operator[](int i) { return v_[i]; }
    const std::size_t& operator[](int i) const { return v_[i]; }

    // Two values are equal only when all D components match. Comparing different dimension counts
    // does not compile, because both sides are Self<D>.
    friend bool operator==(const Self<D>& a, const Self<D>& b) {
        for (int i = 0; i < D; ++i)
            if (a.v_[i] != b.v_[i]) return false;
        return true;
    }
    friend bool operator!=(const Self<D>& a, const Self<D>& b) { return !(a == b); }

// For each operator this expands to five friends: element-wise Self op Self; Self op scalar;
// scalar op Self; and two compound assignments. Every scalar is cast to std::size_t, so all
// arithmetic is unsigned and wraps. For example, id<2>(0, 4) - 1 yields (SIZE_MAX, 3). Division or
// modulo by a zero component is undefined.
#define HOSTSYCL_IX_OP(op)                                                  \
    friend Self<D> operator op(const Self<D>& a, const Self<D>& b) {        \
        Self<D> r = a;                                                      \
        for (int i = 0; i < D; ++i) r.v_[i] = a.v_[i] op b.v_[i];          \
        return r;                                                           \
    }                                                                       \
    template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>> \
    friend Self<D> operator op(const Self<D>& a, I s) {                     \
        Self<D> r = a;                                                      \
        for (int i = 0; i < D; ++i) r.v_[i] = a.v_[i] op std::size_t(s);   \
        return r;                                                           \
    }                                                                       \
    template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>> \
    friend Self<D> operator op(I s, const Self<D>& a) {                     \
        Self<D> r = a;                                                      \
        for (int i = 0; i < D; ++i) r.v_[i] = std::size_t(s) op a.v_[i];   \
        return r;                                                           \
    }                                                                       \
    friend Self<D>& operator op##=(Self<D>& a, const Self<D>& b) {         \
        for (int i = 0; i < D; ++i) a.v_[i] = a.v_[i] op b.v_[i];          \
        return a;                                                           \
    }                                                                       \
    template <typename I, typename = std::enable_if_t<std::is_integral_v<I>>> \
    friend Self<D>& operator op##=(Self<D>& a, I s) {                      \
        for (int i = 0; i < D; ++i) a.v_[i] = a.v_[i] op std::size_t(s);   \
        return a;                                                           \
    }
    HOSTSYCL_IX_OP(+)
    HOSTSYCL_IX_OP(-)
    HOSTSYCL_IX_OP(*)
    HOSTSYCL_IX_OP(/)
    HOSTSYCL_IX_OP(%)
    HOSTSYCL_IX_OP(<<)
    HOSTSYCL_IX_OP(>>)
    HOSTSYCL_IX_OP(&)
    HOSTSYCL_IX_OP(|)
    HOSTSYCL_IX_OP(^)
#undef HOSTSYCL_IX_OP

protected:
    // Zero-initialised, so a default-constructed range or id is all zeros. A default range
    // therefore has size() 0.
    std::size_t v_[D] = {};
};
}  // namespace detail_ix

template <int D = 1>
class range : public detail_ix::array_base<range, D> {
public:
    static constexpr int dimensions = D;
    range() = default;
    // The dummy parameter E makes enable_if depend on a template parameter, so only the
    // constructor whose argument count equals D takes part in overload resolution.
    template <int E = D, typename = std::enable_if_t<E == 1>>
    range(std::size_t d0) {
        this->v_[0] = d0;
    }
    template <int E = D, typename = std::enable_if_t<E == 2>>
    range(std::size_t d0, std::size_t d1) {
        this->v_[0] = d0;
        this->v_[1] = d1;
    }
    template <int E = D, typename = std::enable_if_t<E == 3>>
    range(std::size_t d0, std::size_t d1, std::size_t d2) {
        this->v_[0] = d0;
        this->v_[1] = d1;
        this->v_[2] = d2;
    }
    // Product of all extents, e.g. range(4, 5, 6).size() is 120. It is 0 if any extent is 0 and
    // wraps on overflow.
    std::size_t size() const {
        std::size_t s = 1;
        for (int i = 0; i < D; ++i) s *= this->v_[i];
        return s;
    }
};
// These guides let range(8, 8) deduce range<2> without naming the dimension.
range(std::size_t)->range<1>;
range(std::size_t, std::size_t)->range<2>;
range(std::size_t, std::size_t, std::size_t)->range<3>;

template <int D, bool WithOffset>
class item;

template <int D = 1>
class id : public detail_ix::array_base<id, D> {
public:
    static constexpr int dimensions = D;
    id() = default;
    template <int E = D, typename = std::enable_if_t<E == 1>>
    id(std::size_t d0) {
        this->v_[0] = d0;
    }
    template <int E = D, typename = std::enable_if_t<E == 2>>
    id(std::size_t d0, std::size_t d1) {
        this->v_[0] = d0;
        this->v_[1] = d1;
    }
    template <int E = D, typename = std::enable_if_t<E == 3>>
    id(std::size_t d0, std::size_t d1, std::size_t d2) {
        this->v_[0] = d0;
        this->v_[1] = d1;
        this->v_[2] = d2;
    }
    // Explicit, so a range never silently becomes an id; the extents are copied component by
    // component.
    explicit id(const range<D>& r) {
        for (int i = 0; i < D; ++i) this->v_[i] = r[i];
    }
    // Implicit, so a kernel taking id<D> accepts an item. Only get_id is read; the item's offset
    // is always zero here, so nothing is lost.
    template <bool WithOffset>
    id(const item<D, WithOffset>& it) {
        for (int i = 0; i < D; ++i) this->v_[i] = it.get_id(i);
    }
    // Only one-dimensional ids convert to an integer.
    operator std::conditional_t<D == 1, std::size_t, detail_ix::no_conversion>() const { return convert(); }

private:
    // if constexpr gives this deduced return type the same type the conversion operator declares
    // for each D.
    auto convert() const {
        if constexpr (D == 1)
            return this->v_[0];
        else
            return detail_ix::no_conversion{};
    }
};
id(std::size_t)->id<1>;
id(std::size_t, std::size_t)->id<2>;
id(std::size_t, std::size_t, std::size_t)->id<3>;

namespace detail_ix {
// Row-major linearisation: the last dimension varies fastest.
template <int D>
inline std::size_t linearise(const id<D>& i, const range<D>& r) {
    // Example: id(1, 2, 3) in range(4, 5, 6) gives l = 1, then 1*5+2 = 7, then 7*6+3 = 45. r[0] is
    // never read. Each i[d] for d ≥ 1 must be below r[d] for the result to be unique.
    std::size_t l = i[0];
    for (int d = 1; d < D; ++d) l = l * r[d] + i[d];
    return l;
}
template <int D>
inline id<D> delinearise(std::size_t l, const range<D>& r) {
    id<D> i;
    for (int d = D - 1; d > 0; --d) {
        i[d] = l % r[d];
        l /= r[d];
    }
    i[0] = l;
    return i;
}
// Friend of item, nd_item and group, and the only code that can reach their private constructors.
struct access;
}  // namespace detail_ix

// Holds a position and the range it lies in. Whatever WithOffset is, the offset reported is always
// zero.
template <int D = 1, bool WithOffset = true>
class item {
public:
    static constexpr int dimensions = D;
    // Items cannot be built by user code; they come from access::make_item or the conversion
    // below.
    item() = delete;

    id<D> get_id() const { return id_; }
    std::size_t get_id(int i) const { return id_[i]; }
    std::size_t operator[](int i) const { return id_[i]; }
    range<D> get_range() const { return range_; }
    std::size_t get_range(int i) const { return range_[i]; }
    id<D> get_offset() const { return id<D>(); }
    std::size_t get_linear_id() const { return detail_ix::linearise(id_, range_); }
    // Copies id and range into the WithOffset = true form. The templated friend declaration below
    // grants access to that specialization's private constructor.
    operator item<D, true>() const { return item<D, true>(id_, range_); }
    operator std::conditional_t<D == 1, std::size_t, detail_ix::no_conversion>() const {
        if constexpr (D == 1)
            return id_[0];
        else
            return detail_ix::no_conversion{};
    }
    // Items at the same position in different ranges compare unequal.
    friend bool operator==(const item& a, const item& b) { return a.id_ == b.id_ && a.range_ == b.range_; }
    friend bool operator!=(const item& a, const item& b) { return !(a == b); }

private:
    friend struct detail_ix::access;
    template <int, bool>
    friend class item;
    item(const id<D>& i, const range<D>& r) : id_(i), range_(r) {}
    id<D> id_;
    range<D> range_;
};

template <int D = 1>
class nd_range {
public:
    static constexpr int dimensions = D;
    // Stores both ranges as given, with no check that local divides global.
    nd_range(range<D> global, range<D> local) : global_(global), local_(local) {}
    range<D> get_global_range() const { return global_; }
    range<D> get_local_range() const { return local_; }
    range<D> get_group_range() const {
        range<D> g;
        // Integer division truncates: global 10 with local 4 gives 2 groups, covering only 8
        // items. A zero local extent yields 0 groups instead of dividing by zero.
        for (int i = 0; i < D; ++i) g[i] = local_[i] == 0 ? 0 : global_[i] / local_[i];
        return g;
    }
    id<D> get_offset() const { return id<D>(); }
    friend bool operator==(const nd_range& a, const nd_range& b) { return a.global_ == b.global_ && a.local_ == b.local_; }
    friend bool operator!=(const nd_range& a, const nd_range& b) { return !(a == b); }

private:
    range<D> global_, local_;
};

namespace access {
// Accepted by barrier for interface shape only; the barrier below never reads it.
enum class fence_space : char { local_space, global_space, global_and_local };
}

namespace hostsycl_barrier {
// Suspends the calling work-item until every item of its work-group arrives.
void work_group_barrier();
}  // namespace hostsycl_barrier

// A copy of the calling work-item's group position and local position, built through
// nd_item::get_group.
template <int D = 1>
class group {
public:
    static constexpr int dimensions = D;
    using id_type = id<D>;
    using range_type = range<D>;
    using linear_id_type = std::size_t;

    id<D> get_group_id() const { return group_id_; }
    std::size_t get_group_id(int i) const { return group_id_[i]; }
    id<D> get_local_id() const { return local_id_; }
    std::size_t get_local_id(int i) const { return local_id_[i]; }
    range<D> get_local_range() const { return local_range_; }
    std::size_t get_local_range(int i) const { return local_range_[i]; }
    range<D> get_group_range() const { return group_range_; }
    std::size_t get_group_range(int i) const { return group_range_[i]; }
    // Always equal to the local range stored at construction.
    range<D> get_max_local_range() const { return local_range_; }
    std::size_t operator[](int i) const { return group_id_[i]; }
    std::size_t get_group_linear_id() const { return detail_ix::linearise(group_id_, group_range_); }
    std::size_t get_local_linear_id() const { return detail_ix::linearise(local_id_, local_range_); }
    std::size_t get_group_linear_range() const { return group_range_.size(); }
    std::size_t get_local_linear_range() const { return local_range_.size(); }
    // True only for the work-item at local linear id 0, e.g. local id (0, 0).
    bool leader() const { return get_local_linear_id() == 0; }

private:
    friend struct detail_ix::access;
    group(id<D> g, id<D> l, range<D> lr, range<D> gr) : group_id_(g), local_id_(l), local_range_(lr), group_range_(gr) {}
    id<D> group_id_, local_id_;
    range<D> local_range_, group_range_;
};

template <int D = 1>
class nd_item {
public:
    static constexpr int dimensions = D;
    nd_item() = delete;

    id<D> get_global_id() const { return global_id_; }
    std::size_t get_global_id(int i) const { return global_id_[i]; }
    // Uses the global range rebuilt as local times group. When global was not a multiple of local,
    // this can differ from the nd_range originally given.
    std::size_t get_global_linear_id() const { return detail_ix::linearise(get_global_id(), get_global_range()); }
    id<D> get_local_id() const { return local_id_; }
    std::size_t get_local_id(int i) const { return local_id_[i]; }
    std::size_t get_local_linear_id() const { return detail_ix::linearise(local_id_, local_range_); }
    group<D> get_group() const { return detail_make_group(); }
    std::size_t get_group(int i) const { return group_id_[i]; }
    std::size_t get_group_linear_id() const { return detail_ix::linearise(group_id_, group_range_); }
    range<D> get_group_range() const { return group_range_; }
    std::size_t get_group_range(int i) const { return group_range_[i]; }
    // Element-wise product, e.g. local (4, 4) and group (3, 2) give (12, 8).
    range<D> get_global_range() const { return local_range_ * group_range_; }
    std::size_t get_global_range(int i) const { return local_range_[i] * group_range_[i]; }
    range<D> get_local_range() const { return local_range_; }
    std::size_t get_local_range(int i) const { return local_range_[i]; }
    id<D> get_offset() const { return id<D>(); }
    // Rebuilt from derived ranges, so it equals the launched nd_range only when each global extent
    // was a multiple of the local one.
    nd_range<D> get_nd_range() const { return nd_range<D>(get_global_range(), local_range_); }
    // Per the declaration above, the call blocks until all items of the group arrive. Every item
    // of a group must therefore reach each barrier, or the others wait. The fence argument is
    // ignored.
    void barrier(access::fence_space = access::fence_space::global_and_local) const {
        hostsycl_barrier::work_group_barrier();
    }

private:
    friend struct detail_ix::access;
    // The global id is kept, not derived: a launcher walking a row has it at no cost, and a kernel
    // indexing by it then costs what a range kernel does.
    nd_item(id<D> g, id<D> l, id<D> global, range<D> lr, range<D> gr)
        : group_id_(g), local_id_(l), global_id_(global), local_range_(lr), group_range_(gr) {}
    // Defined after detail_ix::access, because group's constructor is reachable only through
    // access, which is incomplete at this point.
    group<D> detail_make_group() const;
    id<D> group_id_, local_id_, global_id_;
    range<D> local_range_, group_range_;
};

namespace detail_ix {
// Factory used by launchers to create index objects whose constructors are private.
struct access {
    template <int D>
    static item<D, true> make_item(const id<D>& i, const range<D>& r) {
        return item<D, true>(i, r);
    }
    template <int D>
    static nd_item<D> make_nd_item(id<D> g, id<D> l, range<D> lr, range<D> gr) {
        id<D> global;
        // Global position is group id times local extent plus local id, e.g. group 2, local extent
        // 4 and local id 1 give 9.
        for (int i = 0; i < D; ++i) global[i] = g[i] * lr[i] + l[i];
        return nd_item<D>(g, l, global, lr, gr);
    }
    template <int D>
    static nd_item<D> make_nd_item(id<D> g, id<D> l, id<D> global, range<D> lr, range<D> gr) {
        return nd_item<D>(g, l, global, lr, gr);
    }
    template <int D>
    static group<D> make_group(id<D> g, id<D> l, range<D> lr, range<D> gr) {
        return group<D>(g, l, lr, gr);
    }
};
}  // namespace detail_ix

// Gives a snapshot of this item's group and local position; later changes to either object do not
// affect the other.
template <int D>
group<D> nd_item<D>::detail_make_group() const {
    return detail_ix::access::make_group(group_id_, local_id_, local_range_, group_range_);
}

// The group argument is unused. This is the same blocking barrier as nd_item::barrier, with the
// same rule that every item of the group must call it.
template <int D>
void group_barrier(const group<D>&) {
    hostsycl_barrier::work_group_barrier();
}

}  // namespace sycl
