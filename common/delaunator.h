// 2-D Delaunay triangulation by sweep-hull, shared by the CPU mesher and the GPU rasterizer's
// point clouds. Its triangle list (order, rotation and orientation: clockwise with y up) is the
// established one hosts already compare against, cocircular lattices included, so every
// tie-break below is deliberate. Doubles only; the tree builds with -ffp-contract=off so no
// product here is fused.
#ifndef VELUN_COMMON_DELAUNATOR_H
#define VELUN_COMMON_DELAUNATOR_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/large_buffer.h"

namespace delaunator {

// Indices are 32-bit: half the memory traffic of size_t, and the sweep is bound by memory.
inline constexpr std::uint32_t invalid_index = std::numeric_limits<std::uint32_t>::max();

// Large sweep arrays live on huge pages: on a million points the first touch of ordinary
// 4 KiB pages costs as much as the triangulation itself.
template <class T>
using buffer = large_buffer::vector<T>;

namespace detail {

inline double dist(double ax, double ay, double bx, double by) {
    const double dx = ax - bx;
    const double dy = ay - by;
    return dx * dx + dy * dy;
}

// True when r lies to the right of p -> q (negative signed area in this convention).
inline bool orient(double px, double py, double qx, double qy, double rx, double ry) {
    return (qy - py) * (rx - qx) - (qx - px) * (ry - qy) < 0.0;
}

// The circumcentre of (a, b, c) as an offset from a, with the terms that tell a degenerate triangle.
struct CircumOffset {
    double x, y;
    double bl, cl, d;
};

inline CircumOffset circum_offset(double ax, double ay, double bx, double by, double cx, double cy) {
    const double dx = bx - ax;
    const double dy = by - ay;
    const double ex = cx - ax;
    const double ey = cy - ay;
    const double bl = dx * dx + dy * dy;
    const double cl = ex * ex + ey * ey;
    const double d = dx * ey - dy * ex;
    return {(ey * bl - dy * cl) * 0.5 / d, (dx * cl - ex * bl) * 0.5 / d, bl, cl, d};
}

inline double circumradius(double ax, double ay, double bx, double by, double cx, double cy) {
    const CircumOffset o = circum_offset(ax, ay, bx, by, cx, cy);
    if (o.bl != 0.0 && o.cl != 0.0 && o.d != 0.0) {
        return o.x * o.x + o.y * o.y;  // NaN or inf never wins the minimum below
    }
    return std::numeric_limits<double>::max();
}

inline void circumcenter(double ax, double ay, double bx, double by, double cx, double cy, double& x, double& y) {
    const CircumOffset o = circum_offset(ax, ay, bx, by, cx, cy);
    x = ax + o.x;
    y = ay + o.y;
}

inline bool in_circle(double ax, double ay, double bx, double by, double cx, double cy, double px, double py) {
    const double dx = ax - px;
    const double dy = ay - py;
    const double ex = bx - px;
    const double ey = by - py;
    const double fx = cx - px;
    const double fy = cy - py;
    const double ap = dx * dx + dy * dy;
    const double bp = ex * ex + ey * ey;
    const double cp = fx * fx + fy * fy;
    return (dx * (ey * cp - bp * fy) - dy * (ex * cp - bp * fx) + ap * (ex * fy - ey * fx)) < 0.0;
}

// Grows monotonically with the angle of (dx, dy), in [0, 1), without trigonometry.
inline double pseudo_angle(double dx, double dy) {
    const double p = dx / (std::abs(dx) + std::abs(dy));
    return (dy > 0.0 ? 3.0 - p : 1.0 + p) / 4.0;
}

inline bool same_point(double x1, double y1, double x2, double y2) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    return std::abs(x1 - x2) <= eps && std::abs(y1 - y2) <= eps;
}

}  // namespace detail

// Triangulates coords = {x0, y0, x1, y1, ...}. `triangles` holds three point indices per
// triangle; `halfedges[e]` is the opposite half-edge of e, or invalid_index on the hull.
// Throws std::runtime_error("not triangulation") when no three points span a triangle.
class Delaunator {
public:
    using index = std::uint32_t;
    // Half-edge ids reach 6 n: beyond this many points they would not fit in 32 bits.
    static constexpr std::size_t max_points = 700000000;

    buffer<std::uint32_t> triangles;
    buffer<std::uint32_t> halfedges;

    // coords: any contiguous container of doubles (std::vector, buffer).
    template <class Coords>
    explicit Delaunator(const Coords& coords) {
        triangulate(coords);
    }

private:
    // Points in sweep order: neighbours in the sweep are neighbours in memory, which keeps the
    // flips cache-friendly; triangles hold sweep ranks until they are mapped back at the end.
    buffer<double> coords_;
    buffer<std::uint32_t> ids_;
    buffer<std::uint32_t> hull_prev_;
    buffer<std::uint32_t> hull_next_;
    buffer<std::uint32_t> hull_tri_;
    buffer<unsigned char> removed_;
    std::vector<std::uint32_t> hash_;
    std::vector<std::uint32_t> edge_stack_;
    std::uint32_t hull_start_ = 0;
    std::uint32_t triangles_len_ = 0;
    double cx_ = 0.0;
    double cy_ = 0.0;

    double x(index i) const { return coords_[2 * i]; }
    double y(index i) const { return coords_[2 * i + 1]; }

    index hash_key(double px, double py) const {
        const double a = std::floor(detail::pseudo_angle(px - cx_, py - cy_) * double(hash_.size()));
        // A point on the centre gives NaN; rounding can give exactly the bucket count.
        if (!(a >= 0.0)) return 0;
        return static_cast<index>(static_cast<std::size_t>(a) % hash_.size());
    }

    void link(index a, index b) {
        halfedges[a] = b;
        if (b != invalid_index) halfedges[b] = a;
    }

    index add_triangle(index i0, index i1, index i2, index a, index b,
                             index c) {
        const index t = triangles_len_;
        triangles_len_ += 3;
        triangles[t] = static_cast<std::uint32_t>(i0);
        triangles[t + 1] = static_cast<std::uint32_t>(i1);
        triangles[t + 2] = static_cast<std::uint32_t>(i2);
        link(t, a);
        link(t + 1, b);
        link(t + 2, c);
        return t;
    }

    void insert_after(index node, index prev) {
        hull_next_[node] = hull_next_[prev];
        hull_prev_[node] = prev;
        hull_prev_[hull_next_[prev]] = node;
        hull_next_[prev] = node;
    }

    // Unlinks at once so the hull seen by a later flip fix-up is always the current one.
    index remove(index node) {
        hull_next_[hull_prev_[node]] = hull_next_[node];
        hull_prev_[hull_next_[node]] = hull_prev_[node];
        removed_[node] = 1;
        hull_start_ = hull_prev_[node];
        return hull_prev_[node];
    }

    void hash_node(index node) { hash_[hash_key(x(node), y(node))] = node; }

    // Flips edge a and every edge the flips make illegal, depth first, with an explicit stack
    // in place of recursion; returns the last outer half-edge checked.
    index legalize(index a) {
        index ar = 0;
        edge_stack_.clear();
        for (;;) {
            const index b = halfedges[a];
            const index a0 = a - a % 3;
            ar = a0 + (a + 2) % 3;
            if (b == invalid_index) {
                if (edge_stack_.empty()) break;
                a = edge_stack_.back();
                edge_stack_.pop_back();
                continue;
            }
            const index b0 = b - b % 3;
            const index al = a0 + (a + 1) % 3;
            const index bl = b0 + (b + 2) % 3;
            const index p0 = triangles[ar];
            const index pr = triangles[a];
            const index pl = triangles[al];
            const index p1 = triangles[bl];
            if (detail::in_circle(x(p0), y(p0), x(pr), y(pr), x(pl), y(pl), x(p1), y(p1))) {
                triangles[a] = static_cast<std::uint32_t>(p1);
                triangles[b] = static_cast<std::uint32_t>(p0);
                const index hbl = halfedges[bl];
                if (hbl == invalid_index) {
                    // The flipped edge was on the hull: its hull node must name the new edge.
                    index e = hull_start_;
                    do {
                        if (hull_tri_[e] == bl) {
                            hull_tri_[e] = a;
                            break;
                        }
                        e = hull_next_[e];
                    } while (e != hull_start_);
                }
                link(a, hbl);
                link(b, halfedges[ar]);
                link(ar, bl);
                edge_stack_.push_back(b0 + (b + 1) % 3);
            } else {
                if (edge_stack_.empty()) break;
                a = edge_stack_.back();
                edge_stack_.pop_back();
            }
        }
        return ar;
    }

    struct SortKey {
        double d;
        index id;
    };

    template <class Coords>
    void triangulate(const Coords& input) {
        using namespace detail;
        if (input.size() / 2 > max_points) throw std::length_error("too many points");
        const index n = static_cast<index>(input.size() / 2);
        if (n < 3) throw std::runtime_error("not triangulation");
        auto ix = [&](index i) { return input[2 * i]; };
        auto iy = [&](index i) { return input[2 * i + 1]; };

        double min_x = std::numeric_limits<double>::infinity();
        double min_y = min_x;
        double max_x = -min_x;
        double max_y = -min_x;
        for (index i = 0; i < n; ++i) {
            min_x = std::min(min_x, ix(i));
            min_y = std::min(min_y, iy(i));
            max_x = std::max(max_x, ix(i));
            max_y = std::max(max_y, iy(i));
        }
        const double bx = (min_x + max_x) / 2;
        const double by = (min_y + max_y) / 2;

        // Seeds: the point nearest the box centre, its nearest distinct neighbour, and the point
        // that makes the smallest circumcircle with both.
        index i0 = invalid_index;
        index i1 = invalid_index;
        index i2 = invalid_index;
        double min_dist = std::numeric_limits<double>::infinity();
        for (index i = 0; i < n; ++i) {
            const double d = dist(bx, by, ix(i), iy(i));
            if (d < min_dist) {
                i0 = i;
                min_dist = d;
            }
        }
        if (i0 == invalid_index) throw std::runtime_error("not triangulation");
        min_dist = std::numeric_limits<double>::infinity();
        for (index i = 0; i < n; ++i) {
            if (i == i0) continue;
            const double d = dist(ix(i0), iy(i0), ix(i), iy(i));
            if (d < min_dist && d > 0.0) {
                i1 = i;
                min_dist = d;
            }
        }
        if (i1 == invalid_index) throw std::runtime_error("not triangulation");
        double min_radius = std::numeric_limits<double>::max();
        for (index i = 0; i < n; ++i) {
            if (i == i0 || i == i1) continue;
            const double r = circumradius(ix(i0), iy(i0), ix(i1), iy(i1), ix(i), iy(i));
            if (r < min_radius) {
                i2 = i;
                min_radius = r;
            }
        }
        if (!(min_radius < std::numeric_limits<double>::max())) throw std::runtime_error("not triangulation");
        if (orient(ix(i0), iy(i0), ix(i1), iy(i1), ix(i2), iy(i2))) std::swap(i1, i2);

        const double i0x = ix(i0), i0y = iy(i0);
        const double i1x = ix(i1), i1y = iy(i1);
        const double i2x = ix(i2), i2y = iy(i2);
        circumcenter(i0x, i0y, i1x, i1y, i2x, i2y, cx_, cy_);

        // Sweep order: distance to the seed circumcentre, then x, then y; the index only orders
        // exact duplicates, so the result never depends on the sort's own tie handling.
        buffer<SortKey> order;
        order.reserve(n);
        for (index i = 0; i < n; ++i) order.push_back({dist(ix(i), iy(i), cx_, cy_), i});
        std::sort(order.begin(), order.end(), [&](const SortKey& a, const SortKey& b) {
            if (a.d != b.d) return a.d < b.d;
            if (ix(a.id) != ix(b.id)) return ix(a.id) < ix(b.id);
            if (iy(a.id) != iy(b.id)) return iy(a.id) < iy(b.id);
            return a.id < b.id;
        });

        index r0 = 0, r1 = 0, r2 = 0;
        coords_.resize(2 * n);
        ids_.resize(n);
        for (index k = 0; k < n; ++k) {
            coords_[2 * k] = ix(order[k].id);
            coords_[2 * k + 1] = iy(order[k].id);
            ids_[k] = order[k].id;
            if (order[k].id == i0) r0 = k;
            if (order[k].id == i1) r1 = k;
            if (order[k].id == i2) r2 = k;
        }
        order = {};
        i0 = r0;
        i1 = r1;
        i2 = r2;

        hash_.assign(static_cast<index>(std::ceil(std::sqrt(double(n)))), invalid_index);
        hull_prev_.resize(n);
        hull_next_.resize(n);
        hull_tri_.resize(n);
        removed_.assign(n, 0);

        const index max_triangles = 2 * n - 5;
        triangles.resize(max_triangles * 3);
        halfedges.resize(max_triangles * 3);
        triangles_len_ = 0;

        hull_start_ = i0;
        hull_prev_[i0] = hull_next_[i0] = i0;
        insert_after(i1, i0);
        insert_after(i2, i1);
        hull_tri_[i0] = 0;
        hull_tri_[i1] = 1;
        hull_tri_[i2] = 2;
        hash_node(i0);
        hash_node(i1);
        hash_node(i2);
        add_triangle(i0, i1, i2, invalid_index, invalid_index, invalid_index);

        double xp = 0.0, yp = 0.0;
        for (index k = 0; k < n; ++k) {
            const index i = k;
            const double px = coords_[2 * k];
            const double py = coords_[2 * k + 1];

            if (k > 0 && same_point(px, py, xp, yp)) continue;
            xp = px;
            yp = py;
            if (same_point(px, py, i0x, i0y) || same_point(px, py, i1x, i1y) || same_point(px, py, i2x, i2y))
                continue;

            // A visible hull edge: start from the hashed node's predecessor.
            index start = invalid_index;
            const index key = hash_key(px, py);
            for (index j = 0; j < hash_.size(); ++j) {
                const index s = hash_[(key + j) % hash_.size()];
                if (s != invalid_index && !removed_[s]) {
                    start = s;
                    break;
                }
            }
            if (start == invalid_index) start = hull_start_;
            start = hull_prev_[start];
            index e = start;
            bool visible = true;
            while (!orient(px, py, x(e), y(e), x(hull_next_[e]), y(hull_next_[e]))) {
                e = hull_next_[e];
                if (e == start) {
                    visible = false;  // a near-duplicate the test above let through
                    break;
                }
            }
            if (!visible) continue;
            const bool walk_back = e == start;

            index t = add_triangle(e, i, hull_next_[e], invalid_index, invalid_index, hull_tri_[e]);
            hull_tri_[e] = t;
            insert_after(i, e);
            hull_tri_[i] = invalid_index;
            hull_tri_[i] = legalize(t + 2);

            index q = hull_next_[i];
            while (orient(px, py, x(q), y(q), x(hull_next_[q]), y(hull_next_[q]))) {
                t = add_triangle(q, i, hull_next_[q], hull_tri_[i], invalid_index, hull_tri_[q]);
                hull_tri_[i] = legalize(t + 2);
                q = hull_next_[remove(q)];
            }
            if (walk_back) {
                q = hull_prev_[i];
                while (orient(px, py, x(hull_prev_[q]), y(hull_prev_[q]), x(q), y(q))) {
                    const index qp = hull_prev_[q];
                    t = add_triangle(qp, i, q, invalid_index, hull_tri_[q], hull_tri_[qp]);
                    legalize(t + 2);
                    hull_tri_[qp] = t;
                    q = remove(q);
                }
            }
            hash_node(i);
            hash_node(hull_prev_[i]);
        }
        triangles.resize(triangles_len_);
        halfedges.resize(triangles_len_);
        for (auto& v : triangles) v = static_cast<std::uint32_t>(ids_[v]);
    }
};

}  // namespace delaunator

#endif
