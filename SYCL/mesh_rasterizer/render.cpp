// The two rasteriser families: a pixel list balanced over work items (render), and a sweep
// of each triangle's clipped box (render3 on GPUs, render3_cpu on CPU devices).
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "mesh_rasterizer/device_math.h"
#include "mesh_rasterizer/mesh_rasterizer.h"

namespace mesh_rasterizer {
namespace {

// Boxes are formed in float and only converted once they are known to lie well inside the
// 32-bit range; anything beyond (or not finite) draws nothing.
constexpr float coordinate_limit = 1073741824.0f;  // 2^30

inline bool usable(float v) { return v >= -coordinate_limit && v <= coordinate_limit; }

struct corners {
    vec3 p0, p1, p2;
};

inline corners triangle_corners(const vec3* v, const uvec3* t, size_t index) {
    const uvec3 tri = t[index];
    return {v[tri.v[0]], v[tri.v[1]], v[tri.v[2]]};
}

// Only for corners already known to be finite.
inline float min3(float a, float b, float c) {
    const float m = a < b ? a : b;
    return m < c ? m : c;
}
inline float max3(float a, float b, float c) {
    const float m = a > b ? a : b;
    return m > c ? m : c;
}

inline bool corners_usable(const corners& c) {
    return usable(c.p0.x) && usable(c.p0.y) && usable(c.p1.x) && usable(c.p1.y) && usable(c.p2.x) && usable(c.p2.y);
}

inline prepared_triangle prepare(const corners& c) {
    return prepared_triangle({c.p0.x, c.p0.y}, c.p0.z, {c.p1.x, c.p1.y}, c.p1.z, {c.p2.x, c.p2.y}, c.p2.z);
}

// Height at the centre of cell (px, py), or lowest_height when it lies outside.
inline float height_at(const prepared_triangle& t, int64_t px, int64_t py) {
    return t.height({float(px) + 0.5f, float(py) + 0.5f});
}

template <class T>
inline void store(T& cell, T value) {
    // Overlapping triangles store into one cell from several work items: whole, race-free stores.
    sycl::atomic_ref<T, sycl::memory_order::relaxed, sycl::memory_scope::device,
                     sycl::access::address_space::global_space>(cell)
        .store(value);
}

// What one covered cell receives, by the four flags.
template <bool Max, bool Values, bool Heights, bool Ids>
inline void write_cell(float* heights, float* values, uint32_t* ids, uint64_t k, float h, uint32_t t) {
    if constexpr (Heights) {
        if constexpr (Max) {
            const bool raised = atomic_max(heights[k], h);
            if constexpr (Values) {
                if (raised) store(values[k], triangle_value(t));
            }
        } else {
            store(heights[k], h);
            if constexpr (Values) store(values[k], triangle_value(t));
        }
    } else if constexpr (Values) {
        store(values[k], triangle_value(t));
    }
    if constexpr (Ids) store(ids[k], t);
}

// Candidates of the pixel list: the triangle's unclipped box, or none when it is unusable or
// holds max_area pixels or more.
inline uint64_t candidate_count(const corners& c, int64_t max_area) {
    if (!corners_usable(c)) return 0;
    const int64_t lox = int64_t(sycl::floor(min3(c.p0.x, c.p1.x, c.p2.x)));
    const int64_t loy = int64_t(sycl::floor(min3(c.p0.y, c.p1.y, c.p2.y)));
    const int64_t hix = int64_t(sycl::ceil(max3(c.p0.x, c.p1.x, c.p2.x)));
    const int64_t hiy = int64_t(sycl::ceil(max3(c.p0.y, c.p1.y, c.p2.y)));
    const int64_t area = (hix - lox + 1) * (hiy - loy + 1);
    return area < max_area ? uint64_t(area) : 0;
}

// Where a triangle's candidates start: columns from the truncated (not floored) box corner, row
// after row, so the candidates cover at least the box's rows.
struct candidate_origin {
    int64_t xs, ys;
    uint64_t bw;
    explicit candidate_origin(const corners& c)
        : xs(int64_t(min3(c.p0.x, c.p1.x, c.p2.x))),
          ys(int64_t(min3(c.p0.y, c.p1.y, c.p2.y))),
          bw(uint64_t(int64_t(max3(c.p0.x, c.p1.x, c.p2.x)) - xs + 1)) {}
};

// The per-triangle rasterisers' box: clipped to the grid, empty for culled or unusable triangles.
struct clipped_box {
    int32_t x0, y0, x1, y1;
    bool empty;
    uint64_t count() const { return uint64_t(x1 - x0 + 1) * uint64_t(y1 - y0 + 1); }
};

inline clipped_box clip_box(const corners& c, int32_t width, int32_t height) {
    clipped_box box{0, 0, -1, -1, true};
    if (!corners_usable(c)) return box;
    const float d = (c.p1.x - c.p0.x) * (c.p2.y - c.p0.y) - (c.p2.x - c.p0.x) * (c.p1.y - c.p0.y);
    if (d > 0.0f) return box;
    const float x0 = sycl::fmax(sycl::floor(min3(c.p0.x, c.p1.x, c.p2.x)), 0.0f);
    const float x1 = sycl::fmin(sycl::ceil(max3(c.p0.x, c.p1.x, c.p2.x)), float(width - 1));
    const float y0 = sycl::fmax(sycl::floor(min3(c.p0.y, c.p1.y, c.p2.y)), 0.0f);
    const float y1 = sycl::fmin(sycl::ceil(max3(c.p0.y, c.p1.y, c.p2.y)), float(height - 1));
    if (x1 < x0 || y1 < y0) return box;
    return {int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1), false};
}

}  // namespace
}  // namespace mesh_rasterizer

template <bool Max, bool Values, bool Heights, bool Ids>
void MeshRasterizer::render(float max_side) {
    using namespace mesh_rasterizer;
    const size_t n = triangles->size();
    if (n == 0) return;
    const int64_t side = int64_t(max_side);
    const int64_t max_area = side * side;
    const kernel_view kv = view();
    sycl::queue& q = *queue;
    auto draw_candidate = [=](size_t tri, const prepared_triangle& t, const candidate_origin& o, uint64_t g) {
        const int64_t px = o.xs + int64_t(g % o.bw), py = o.ys + int64_t(g / o.bw);
        if (px < 0 || px >= kv.width || py < 0 || py >= kv.height) return;
        const float h = height_at(t, px, py);
        if (!(h > lowest_height)) return;
        const uint64_t k = uint64_t(py) * uint64_t(kv.width) + uint64_t(px);
        write_cell<Max, Values, Heights, Ids>(kv.heights, kv.values, kv.ids, k, h, uint32_t(tri));
    };

    // On a CPU device one work item walks its triangle's candidates in the same order: the same
    // cells and values without a search per pixel through the running total.
    if (q.get_device().is_cpu()) {
        q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
            const corners c = triangle_corners(kv.v, kv.t, i[0]);
            const uint64_t count = candidate_count(c, max_area);
            if (count == 0) return;
            const prepared_triangle t = prepare(c);
            const candidate_origin o(c);
            for (uint64_t g = 0; g < count; ++g) draw_candidate(i[0], t, o, g);
        });
        q.wait_and_throw();
        return;
    }

    velun::usm_ptr<uint32_t, 1> counts(sycl::range<1>(n), q);
    uint32_t* count = counts.get();
    q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
        count[i] = uint32_t(candidate_count(triangle_corners(kv.v, kv.t, i[0]), max_area));
    });
    q.wait_and_throw();

    // A running total in 64 bits: 2^31 candidates or more are drawn, not wrapped.
    std::vector<uint64_t> running(n);
    {
        velun::usm_host_accessor<uint32_t, 1> host_counts(counts, sycl::access_mode::read);
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) running[i] = sum += host_counts[i];
    }
    const uint64_t total = running[n - 1];
    if (total == 0) return;
    velun::usm_ptr<uint64_t, 1> offsets(sycl::range<1>(n), q, running.data(), false, false);
    const uint64_t* offset = offsets.get();
    const size_t last = n - 1;
    q.parallel_for(sycl::range<1>(size_t(total)), [=](sycl::id<1> item) {
        const uint64_t i = item[0];
        size_t lo = 0, hi = last;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (offset[mid] <= i)
                lo = mid + 1;
            else
                hi = mid;
        }
        const corners c = triangle_corners(kv.v, kv.t, lo);
        draw_candidate(lo, prepare(c), candidate_origin(c), lo == 0 ? i : i - offset[lo - 1]);
    });
    q.wait_and_throw();
}

template <bool Max, bool Values, bool Heights, bool Ids>
void MeshRasterizer::render3() {
    using namespace mesh_rasterizer;
    const size_t n = triangles->size();
    if (n == 0) return;
    sycl::queue& q = *queue;
    const std::vector<size_t> widths = q.get_device().get_info<sycl::info::device::sub_group_sizes>();
    const uint32_t L = widths.empty() ? 0u : uint32_t(widths.back());
    if (L == 0) {
        render3_cpu<Max, Values, Heights, Ids>();
        return;
    }
    const kernel_view kv = view();
    q.parallel_for(sycl::nd_range<1>(sycl::range<1>(size_t(L) * n), sycl::range<1>(L)), [=](sycl::nd_item<1> it) {
        const size_t tri = it.get_group(0);
        const uint64_t l = it.get_local_id(0);
        const corners c = triangle_corners(kv.v, kv.t, tri);
        const clipped_box box = clip_box(c, kv.width, kv.height);
        if (box.empty) return;
        const prepared_triangle t = prepare(c);
        const uint64_t bw = uint64_t(box.x1 - box.x0 + 1);
        const uint64_t count = box.count();
        for (uint64_t k = l; k < count; k += L) {
            const int64_t px = box.x0 + int64_t(k % bw);
            const int64_t py = box.y0 + int64_t(k / bw);
            const float h = height_at(t, px, py);
            if (!(h > lowest_height)) continue;
            const uint64_t cell = uint64_t(py) * uint64_t(kv.width) + uint64_t(px);
            write_cell<Max, Values, Heights, Ids>(kv.heights, kv.values, kv.ids, cell, h, uint32_t(tri));
        }
    });
}

template <bool Max, bool Values, bool Heights, bool Ids>
void MeshRasterizer::render3_cpu() {
    using namespace mesh_rasterizer;
    const size_t n = triangles->size();
    if (n == 0) return;
    const kernel_view kv = view();
    queue->parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
        const corners c = triangle_corners(kv.v, kv.t, i[0]);
        const clipped_box box = clip_box(c, kv.width, kv.height);
        if (box.empty) return;
        const prepared_triangle t = prepare(c);
        for (int64_t py = box.y0; py <= box.y1; ++py) {
            for (int64_t px = box.x0; px <= box.x1; ++px) {
                const float h = height_at(t, px, py);
                if (!(h > lowest_height)) continue;
                const uint64_t cell = uint64_t(py) * uint64_t(kv.width) + uint64_t(px);
                write_cell<Max, Values, Heights, Ids>(kv.heights, kv.values, kv.ids, cell, h, uint32_t(i[0]));
            }
        }
    });
}

template void MeshRasterizer::render<false, true, true, false>(float);
template void MeshRasterizer::render<true, true, true, false>(float);
template void MeshRasterizer::render<true, false, true, false>(float);
template void MeshRasterizer::render3<true, false, true, false>();
template void MeshRasterizer::render3<false, false, false, true>();
template void MeshRasterizer::render3_cpu<true, false, true, false>();
template void MeshRasterizer::render3_cpu<false, false, false, true>();
