// Factor-two resampling of 2-D float grids on the device. Ranges are {rows, columns};
// in every kernel dimension 0 is the row, dimension 1 the column.
//
//   downsample_magic  buffer grids, halving by the 4 x 4 magic kernel [1 3 3 1]^2 / 64
//   downsample_box    usm_ptr grids, halving by the mean of each 2 x 2 block
//   upsample_box      usm_ptr grids, doubling by repeating each cell over a 2 x 2 block
//
// Nothing here waits: each call allocates its destination and submits one kernel. Halving a
// dimension of 1 keeps it at 1 (the taps clamp onto the single row or column), so one-row and
// one-column grids never give an empty destination; odd sizes drop their last row or column.
#pragma once

#include <algorithm>
#include <cstddef>

#include <sycl/sycl.hpp>

#include "common/usm_ptr.h"

namespace resampling {

// The halved extent of one dimension.
inline size_t halved(size_t n) { return n > 1 ? n >> 1 : n; }

inline sycl::range<2> halved_range(sycl::range<2> r) { return sycl::range<2>(halved(r[0]), halved(r[1])); }

namespace detail {

inline int clamp_index(int v, int last) { return sycl::min(sycl::max(v, 0), last); }

// The magic-kernel value of destination cell (x, y) of a source of W columns and H rows;
// `read(row, column)` gives a source cell. Every tap is clamped, so a destination larger than
// half the source still reads inside it.
template <class Read>
float magic_value(const Read& read, int W, int H, int x, int y) {
    const int c0 = clamp_index(2 * x - 1, W - 1), c1 = clamp_index(2 * x, W - 1);
    const int c2 = clamp_index(2 * x + 1, W - 1), c3 = clamp_index(2 * x + 2, W - 1);
    const int r0 = clamp_index(2 * y - 1, H - 1), r1 = clamp_index(2 * y, H - 1);
    const int r2 = clamp_index(2 * y + 1, H - 1), r3 = clamp_index(2 * y + 2, H - 1);
    const float corners = read(r0, c0) + read(r0, c3) + read(r3, c0) + read(r3, c3);
    const float edges = read(r0, c1) + read(r0, c2) + read(r1, c0) + read(r1, c3) + read(r2, c0) + read(r2, c3) +
                        read(r3, c1) + read(r3, c2);
    const float centre = read(r1, c1) + read(r1, c2) + read(r2, c1) + read(r2, c2);
    return (3.0f * edges + 9.0f * centre + corners) * 0.015625f;
}

}  // namespace detail

// Magic-kernel value of destination cell `position` = (x, y) = (column, row), read through a
// 2-D read accessor over the source.
template <class Accessor>
float downsample_value_magic(const Accessor& source, sycl::vec<int, 2> position) {
    const sycl::range<2> r = source.get_range();
    auto read = [&](int row, int col) -> float { return source[sycl::id<2>(size_t(row), size_t(col))]; };
    return detail::magic_value(read, int(r[1]), int(r[0]), position.x(), position.y());
}

// The same from a row-major float array; `size` = (width, height).
inline float downsample_value_magic(const float* source, sycl::vec<int, 2> size, sycl::vec<int, 2> position) {
    const int width = size.x();
    auto read = [&](int row, int col) -> float { return source[size_t(row) * size_t(width) + size_t(col)]; };
    return detail::magic_value(read, width, size.y(), position.x(), position.y());
}

// Fills the whole destination (which should have half the source's range) from the source.
inline void downsample_magic(sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& destination,
                             sycl::queue& queue) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor src(source, h, sycl::read_only);
        sycl::accessor dst(destination, h, sycl::write_only, sycl::no_init);
        h.parallel_for(destination.get_range(), [=](sycl::item<2> it) {
            const sycl::vec<int, 2> position{int(it[1]), int(it[0])};
            dst[it] = downsample_value_magic(src, position);
        });
    });
}

// A new buffer of half the range; a one-cell source comes back itself (no kernel).
inline sycl::buffer<float, 2> downsample_magic(sycl::buffer<float, 2>& source, sycl::queue& queue) {
    if (source.get_range().size() == 1) return source;
    sycl::buffer<float, 2> destination(halved_range(source.get_range()));
    downsample_magic(source, destination, queue);
    return destination;
}

// Fills the destination with the mean of each 2 x 2 block of the source, on the source's queue.
inline void downsample_box(velun::usm_ptr<float, 2>& source, velun::usm_ptr<float, 2>& destination) {
    if (!source.has_storage() || !destination.has_storage()) return;
    const float* src = source.get();
    float* dst = destination.get();
    const int W = int(source.range()[1]), H = int(source.range()[0]);
    const size_t dst_width = destination.range()[1];
    source->queue.parallel_for(destination.range(), [=](sycl::item<2> it) {
        const int y = int(it[0]), x = int(it[1]);
        // Clamped only for sources of one row or column; halved sizes keep 2x + 1 inside.
        const size_t x0 = size_t(detail::clamp_index(2 * x, W - 1)), x1 = size_t(detail::clamp_index(2 * x + 1, W - 1));
        const size_t y0 = size_t(detail::clamp_index(2 * y, H - 1)), y1 = size_t(detail::clamp_index(2 * y + 1, H - 1));
        const size_t w = size_t(W);
        const float sum = ((src[y0 * w + x1] + src[y0 * w + x0]) + src[y1 * w + x0]) + src[y1 * w + x1];
        dst[size_t(y) * dst_width + size_t(x)] = sum * 0.25f;
    });
}

// A new grid of half the range on the source's queue; a source without storage comes back
// itself (no kernel).
inline velun::usm_ptr<float, 2> downsample_box(velun::usm_ptr<float, 2>& source) {
    if (!source.has_storage()) return source;
    velun::usm_ptr<float, 2> destination(halved_range(source.range()), source->queue);
    downsample_box(source, destination);
    return destination;
}

// A new grid of twice the range on the source's queue; a source without storage comes back
// itself (no kernel).
inline velun::usm_ptr<float, 2> upsample_box(velun::usm_ptr<float, 2>& source) {
    if (!source.has_storage()) return source;
    const sycl::range<2> r = source.range();
    velun::usm_ptr<float, 2> destination(sycl::range<2>(r[0] * 2, r[1] * 2), source->queue);
    const float* src = source.get();
    float* dst = destination.get();
    const size_t src_width = r[1], dst_width = r[1] * 2;
    source->queue.parallel_for(destination.range(), [=](sycl::item<2> it) {
        const size_t y = it[0], x = it[1];
        dst[y * dst_width + x] = src[(y >> 1) * src_width + (x >> 1)];
    });
    return destination;
}

}  // namespace resampling
