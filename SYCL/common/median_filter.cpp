/*
 * Runs the disc median filter on a square float grid through a SYCL queue. MedianFilter checks its
 * arguments and turns exceptions into status codes. filter wraps the host grid in one buffer and
 * alternates passes between it and a scratch buffer. run_passes_for_radius turns the runtime
 * radius into a template argument. Each pass goes to CPU row segments or to tiled work-groups on
 * other devices. Both kernels use the pruned selection network, falling back to the full 256-slot
 * network for discs holding unusual samples.
 */
#include "common/median_filter.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/create_buffer.h"
#include "common/export_frame.h"

namespace median_filter {

namespace {

using detail::middle_of_full_network;
using detail::select_middle;
using detail::unusual_sample;

// Repeats edge cells outwards; with size 5, -2 gives 0 and 7 gives 4. Needs size above 0, which
// filter ensures by returning early on 0.
inline size_t clamp_index(int64_t v, size_t size) {
    const int64_t last = int64_t(size) - 1;
    return size_t(v < 0 ? 0 : (v > last ? last : v));
}

// Copies the disc around (row, c0 + w) for each lane w into s[k][w], in the disc's order.
template <int R, unsigned W, bool Interior>
inline void gather_lanes(const float* in, size_t size, size_t row, size_t c0, float (*s)[W]) {
    unsigned k = 0;
    for (int32_t i = -R; i <= R; ++i) {
        const float* line = in + clamp_index(int64_t(row) + i, size) * size;
        for (int32_t j = -R; j <= R; ++j) {
            // Disc membership; for R = 1 the bound is 3, so all 9 cells of the 3 x 3 square are
            // kept.
            if (i * i + j * j > R * R + 2) continue;
            float* lanes = s[k++];
            for (unsigned w = 0; w < W; ++w)
                lanes[w] = Interior ? line[c0 + w + size_t(j)] : line[clamp_index(int64_t(c0 + w) + j, size)];
        }
    }
}

// One CPU work item: row `row`, columns c0 .. c0 + row_lanes - 1 (those inside the grid).
template <int R>
void median_segment(const float* in, float* out, size_t size, size_t row, size_t c0) {
    constexpr unsigned n = disc_cells(R);
    constexpr unsigned W = row_lanes;
    float s[n][W];
    // The unclamped gather needs every column c0 - R .. c0 + W - 1 + R inside the grid. With size
    // 100, R 2 and W 16, c0 = 16 passes because 16 >= 2 and 34 <= 100. Rows are clamped either
    // way.
    if (c0 >= size_t(R) && c0 + W + size_t(R) <= size)
        gather_lanes<R, W, true>(in, size, row, c0, s);
    else
        gather_lanes<R, W, false>(in, size, row, c0, s);
    // A lane is flagged if any of its samples is NaN, -0 or above the filler, since the pruned
    // network may order those differently from the 256-slot network.
    uint32_t unusual[W] = {};
    for (unsigned k = 0; k < n; ++k)
        for (unsigned w = 0; w < W; ++w) unusual[w] |= uint32_t(unusual_sample(s[k][w]));
    select_middle<n, W>(s);
    const unsigned m = n / 2;
    // The last segment can reach past the grid. Its extra lanes hold clamped edge copies and are
    // never written. With size 20 and c0 16, count is 4.
    const size_t count = std::min<size_t>(W, size - c0);
    for (unsigned w = 0; w < count; ++w) {
        float v = ((s[m + 1][w] + s[m][w]) + s[m - 1][w]) * third;
        if (unusual[w]) {
            float samples[n][1];
            // The lane is gathered again because select_middle has permuted the slots of s, and
            // the full network needs the samples in disc order to give the same bits.
            gather_lanes<R, 1, false>(in, size, row, c0 + w, samples);
            v = middle_of_full_network(&samples[0][0], n);
        }
        out[row * size + c0 + w] = v;
    }
}

template <int R>
void submit_rows(sycl::queue& queue, sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& destination, size_t size) {
    // Rounded up so every column is covered; a size of 20 with 16 lanes gives 2 segments.
    const size_t segments = (size + row_lanes - 1) / row_lanes;
    queue.submit([&](sycl::handler& h) {
        sycl::accessor src(source, h, sycl::read_only);
        sycl::accessor dst(destination, h, sycl::write_only, sycl::no_init);
        h.parallel_for(sycl::range<2>(size, segments), [=](sycl::item<2> it) {
            median_segment<R>(src.template get_multi_ptr<sycl::access::decorated::no>().get(),
                              dst.template get_multi_ptr<sycl::access::decorated::no>().get(), size, it[0],
                              it[1] * row_lanes);
        });
    });
}

template <int R>
void submit_tiles(sycl::queue& queue, sycl::buffer<float, 2>& source, sycl::buffer<float, 2>& destination, size_t size) {
    constexpr unsigned n = disc_cells(R);
    constexpr size_t side = work_group_side;
    // The launch is rounded up to whole 32 x 32 groups, so a size of 50 launches 64 x 64. The tile
    // adds R cells on each side; R = 2 gives 36 x 36.
    const size_t launch = (size + side - 1) / side * side;
    constexpr size_t tile = 2 * size_t(R) + side;
    queue.submit([&](sycl::handler& h) {
        sycl::accessor src(source, h, sycl::read_only);
        sycl::accessor dst(destination, h, sycl::write_only, sycl::no_init);
        sycl::local_accessor<float, 2> local(sycl::range<2>(tile, tile), h);
        h.parallel_for(sycl::nd_range<2>(sycl::range<2>(launch, launch), sycl::range<2>(side, side)),
                       [=](sycl::nd_item<2> item) {
            const size_t l0 = item.get_local_id(0), l1 = item.get_local_id(1);
            const int64_t origin0 = int64_t(item.get_group(0) * side) - R;
            const int64_t origin1 = int64_t(item.get_group(1) * side) - R;
            // Tile cell (p, q) is source cell (origin0 + p, origin1 + q), edge cells repeating
            // outwards; the group's items share the loading, each cell written once.
            for (size_t p = l0; p < tile; p += side)
                for (size_t q = l1; q < tile; q += side)
                    local[sycl::id<2>(p, q)] =
                        src[sycl::id<2>(clamp_index(origin0 + int64_t(p), size), clamp_index(origin1 + int64_t(q), size))];
            // Every item, even those past the grid, must reach the barrier before any reads the
            // tile. That is why the bounds check comes only after it.
            sycl::group_barrier(item.get_group());

            const size_t row = item.get_global_id(0), col = item.get_global_id(1);
            if (row >= size || col >= size) return;
            float samples[n];
            unsigned k = 0;
            for (int32_t i = -R; i <= R; ++i)
                for (int32_t j = -R; j <= R; ++j)
                    if (i * i + j * j <= R * R + 2) samples[k++] = local[sycl::id<2>(l0 + size_t(R + i), l1 + size_t(R + j))];
            dst[sycl::id<2>(row, col)] = detail::middle_of_disc<n>(samples);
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

template <int R>
void run_passes(sycl::queue& queue, sycl::buffer<float, 2>& a, sycl::buffer<float, 2>& b, size_t size,
                uint32_t iterations) {
    // CPU threads gain nothing from a shared tile and pay for the barrier; GPUs want the tile.
    const bool direct = queue.get_device().is_cpu();
    for (uint32_t i = 0; i < iterations; ++i) {
        if (direct)
            submit_rows<R>(queue, a, b, size);
        else
            submit_tiles<R>(queue, a, b, size);
        // After the loop a holds the last result. a starts over the grid, so after an even count
        // the result is already there.
        std::swap(a, b);  // a names what was just written
    }
}

template <int R = 1>
void run_passes_for_radius(int32_t r, sycl::queue& queue, sycl::buffer<float, 2>& a, sycl::buffer<float, 2>& b,
                           size_t size, uint32_t iterations) {
    // Tries R = 1 up to max_radius. filter has already brought r into 1..max_radius, so exactly
    // one instantiation runs.
    if (r == R) return run_passes<R>(queue, a, b, size, iterations);
    if constexpr (R < max_radius) run_passes_for_radius<R + 1>(r, queue, a, b, size, iterations);
}

}  // namespace

template <unsigned Capacity>
void filter(sycl::queue& queue, float* grid, Parameters parameters) {
    static_assert(Capacity == detail::full_slots, "the defining network has 256 slots");
    static_assert(disc_cells(max_radius) <= Capacity, "the largest disc must fit the sample array");
    // Radii above max_radius are capped there, not rejected.
    const int32_t r = std::min(parameters.radius, max_radius);
    // Below radius 1 the disc has fewer than three cells to take the middle of.
    if (parameters.size == 0 || parameters.iterations == 0 || r < 1) return;
    const size_t size = parameters.size;
    const sycl::range<2> range(size, size);
    sycl::buffer<float, 2> a = velun::create_buffer(grid, range, queue, true);
    sycl::buffer<float, 2> b{range};
    run_passes_for_radius(r, queue, a, b, size, parameters.iterations);
    // After an odd count the result lies in the buffer without host data.
    if (parameters.iterations % 2 == 1) submit_copy(queue, a, b);
    // Leaving the scope releases both; the one over the grid waits and writes back.
}

template void filter<256u>(sycl::queue&, float*, Parameters);

}  // namespace median_filter

VELUN_API int32_t MedianFilter(VelunSyclQueue* queue, float* grid, const MedianFilterParameters* parameters) {
    // Status codes: 0 on success, 2 when the runtime reports a memory allocation failure, 3 for
    // null arguments, oversized grids and any other exception.
    if (queue == nullptr || grid == nullptr || parameters == nullptr) return 3;
    const median_filter::Parameters copy = *parameters;
    if (velun::too_many_cells(copy.size, copy.size)) return 3;
    try {
        median_filter::filter<256u>(*queue, grid, copy);
        return 0;
    } catch (const sycl::exception& e) {
        return e.code() == sycl::make_error_code(sycl::errc::memory_allocation) ? 2 : 3;
    } catch (...) {
        return 3;
    }
}
