#include "common/median_filter.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/create_buffer.h"

namespace median_filter {

namespace {

// Orders each pair (low[t], high[t]) ascending, or descending, swapping only when strictly out
// of order (never equal values, never a NaN). Written as bitwise selects without branches so
// the loop vectorises.
template <unsigned J, bool Descending>
inline void order_pairs(float* low, float* high) {
    for (unsigned t = 0; t < J; ++t) {
        const float a = low[t], b = high[t];
        const uint32_t ai = sycl::bit_cast<uint32_t>(a), bi = sycl::bit_cast<uint32_t>(b);
        const uint32_t swap = 0u - uint32_t(Descending ? a < b : a > b);
        low[t] = sycl::bit_cast<float>((ai & ~swap) | (bi & swap));
        high[t] = sycl::bit_cast<float>((bi & ~swap) | (ai & swap));
    }
}

// Bitonic network over all slots: for k = 2, 4, ..., Capacity and j = k/2, ..., 1, slot i (bit
// j clear) and slot i + j are ordered ascending where i & k is 0 and descending otherwise.
// Inside a block of 2j slots the direction is the same; k and j are compile-time constants.
template <unsigned Capacity, unsigned K, unsigned J>
inline void bitonic_step(float* s) {
    for (unsigned base = 0; base < Capacity; base += 2 * J) {
        if ((base & K) == 0)
            order_pairs<J, false>(s + base, s + base + J);
        else
            order_pairs<J, true>(s + base, s + base + J);
    }
    if constexpr (J > 1) bitonic_step<Capacity, K, J / 2>(s);
}

template <unsigned Capacity, unsigned K = 2>
inline void bitonic_sort(float* s) {
    bitonic_step<Capacity, K, K / 2>(s);
    if constexpr (K < Capacity) bitonic_sort<Capacity, K * 2>(s);
}

template <unsigned Capacity>
void submit_median(sycl::queue& queue, sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& destination,
                   int32_t r, size_t size) {
    constexpr size_t side = work_group_side;
    const size_t launch = (size + side - 1) / side * side;
    const size_t tile = 2 * size_t(r) + side;
    queue.submit([&](sycl::handler& h) {
        sycl::accessor src(source, h, sycl::read_only);
        sycl::accessor dst(destination, h, sycl::write_only, sycl::no_init);
        sycl::local_accessor<float, 2> local(sycl::range<2>(tile, tile), h);
        h.parallel_for(sycl::nd_range<2>(sycl::range<2>(launch, launch), sycl::range<2>(side, side)),
                       [=](sycl::nd_item<2> item) {
            const int64_t last = int64_t(size) - 1;
            auto clamp = [last](int64_t v) { return size_t(v < 0 ? 0 : (v > last ? last : v)); };
            const size_t l0 = item.get_local_id(0), l1 = item.get_local_id(1);
            const int64_t origin0 = int64_t(item.get_group(0) * side) - r;
            const int64_t origin1 = int64_t(item.get_group(1) * side) - r;
            // Tile cell (p, q) is source cell (origin0 + p, origin1 + q), edge cells repeating
            // outwards; the group's items share the loading, each cell written once.
            for (size_t p = l0; p < tile; p += side)
                for (size_t q = l1; q < tile; q += side)
                    local[sycl::id<2>(p, q)] =
                        src[sycl::id<2>(clamp(origin0 + int64_t(p)), clamp(origin1 + int64_t(q)))];
            sycl::group_barrier(item.get_group());

            const size_t row = item.get_global_id(0), col = item.get_global_id(1);
            if (row >= size || col >= size) return;
            float s[Capacity];
            unsigned n = 0;
            for (int32_t i = -r; i <= r; ++i)
                for (int32_t j = -r; j <= r; ++j)
                    if (i * i + j * j <= r * r + 2) s[n++] = local[sycl::id<2>(l0 + size_t(r + i), l1 + size_t(r + j))];
            for (unsigned k = n; k < Capacity; ++k) s[k] = filler;
            bitonic_sort<Capacity>(s);
            const unsigned m = n / 2;
            dst[sycl::id<2>(row, col)] = ((s[m + 1] + s[m]) + s[m - 1]) * third;
        });
    });
}

void submit_copy(sycl::queue& queue, sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& destination) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor src(source, h, sycl::read_only);
        sycl::accessor dst(destination, h, sycl::write_only, sycl::no_init);
        h.parallel_for(source.get_range(), [=](sycl::item<2> it) { dst[it] = src[it]; });
    });
}

}  // namespace

template <unsigned Capacity>
void filter(sycl::queue& queue, float* grid, Parameters parameters) {
    static_assert(Capacity != 0 && (Capacity & (Capacity - 1)) == 0, "the sorting network needs a power of two");
    static_assert(disc_cells(max_radius) <= Capacity, "the largest disc must fit the sample array");
    const int32_t r = std::min(parameters.radius, max_radius);
    // Below radius 1 the disc has fewer than three cells to take the middle of.
    if (parameters.size == 0 || parameters.iterations == 0 || r < 1) return;
    const size_t size = parameters.size;
    const sycl::range<2> range(size, size);
    sycl::buffer<float, 2> a = velun::create_buffer(grid, range, queue, true);
    sycl::buffer<float, 2> b{range};
    for (uint32_t i = 0; i < parameters.iterations; ++i) {
        submit_median<Capacity>(queue, a, b, r, size);
        std::swap(a, b);  // a names what was just written
    }
    // After an odd count the result lies in the buffer without host data.
    if (parameters.iterations % 2 == 1) submit_copy(queue, a, b);
    // Leaving the scope releases both; the one over the grid waits and writes back.
}

template void filter<256u>(sycl::queue&, float*, Parameters);

}  // namespace median_filter

VELUN_API int32_t MedianFilter(VelunSyclQueue* queue, float* grid, const MedianFilterParameters* parameters) {
    if (queue == nullptr || grid == nullptr || parameters == nullptr) return 3;
    const median_filter::Parameters copy = *parameters;
    try {
        median_filter::filter<256u>(*queue, grid, copy);
        return 0;
    } catch (const sycl::exception& e) {
        return e.code() == sycl::make_error_code(sycl::errc::memory_allocation) ? 2 : 3;
    } catch (...) {
        return 3;
    }
}
