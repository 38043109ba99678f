// The drainage flood: a priority flood from the border that records, for every cell, the
// neighbour through which it drains.
#include <cmath>
#include <cstdint>
#include <vector>

#include <omp.h>

#include "hydrology/flood_heap.h"
#include "hydrology/hydrology.h"

namespace hydrology {

namespace {
constexpr uint8_t unvisited = 0, queued = 1, done = 2;
constexpr float diagonal_factor = 0.7071f;
constexpr float no_rise = 3.4028235e38f;
// From here a flood outlasts the few milliseconds that idle OpenMP workers spin.
constexpr uint64_t min_pause_cells = 65536;
}  // namespace

void Hydrology::heap_push(std::vector<HeapEntry>& heap, HeapEntry e) { flood_heap_push(heap, e); }

HeapEntry Hydrology::heap_pop(std::vector<HeapEntry>& heap) { return flood_heap_pop(heap); }

void Hydrology::seed_border(Level& level) {
    const int32_t n = level.size();
    level.prepare_flood();
    const Map<float>& h = *level.heights;
    for (int32_t x = 0; x < n; ++x) {
        heap_push(level.heap, {*h.at(x, 0), x, 0});
        heap_push(level.heap, {*h.at(x, n - 1), x, n - 1});
    }
    for (int32_t y = 1; y < n - 1; ++y) {
        heap_push(level.heap, {*h.at(0, y), 0, y});
        heap_push(level.heap, {*h.at(n - 1, y), n - 1, y});
    }
}

namespace {

// An interior cell's neighbours in row-major order.
constexpr int32_t step_x[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int32_t step_y[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

// Runs `visit(l, j, i)` on the neighbours of a border cell (x, y) in row-major order, the
// 3 x 3 window clipped to the grid; i is the flat index.
template <class Visit>
inline void for_each_clipped_neighbour(int32_t x, int32_t y, int32_t n, int64_t stride, Visit&& visit) {
    const int32_t y0 = y > 0 ? y - 1 : 0, y1 = y < n - 1 ? y + 1 : n - 1;
    const int32_t x0 = x > 0 ? x - 1 : 0, x1 = x < n - 1 ? x + 1 : n - 1;
    for (int32_t j = y0; j <= y1; ++j)
        for (int32_t l = x0; l <= x1; ++l)
            if (l != x || j != y) visit(l, j, l + j * stride);
}

}  // namespace

template <class Cell>
void Hydrology::flood_cells(Level& level, bool with_flow_direction) {
    using Entry = FloodEntry<Cell>;
    float2* flow = with_flow_direction ? level.flow_direction->data : nullptr;
    const int32_t n = level.size();
    const int64_t stride = level.heights->width;
    const float* h = level.heights->data;
    uint8_t* state = level.visit_state->data;
    int2* parent = level.parent->data;
    const uint64_t cells = uint64_t(level.heights->cells());

    // The seeds keep their places, so the heap's shape, and with it the order of equal
    // heights, is the one the seeding built.
    large_buffer::vector<Entry> heap;
    heap.reserve(level.heap.size());
    for (const HeapEntry& e : level.heap) heap.push_back({e.height, Cell(e.x + e.y * stride)});
    std::vector<HeapEntry>().swap(level.heap);

    // Row from flat index without an integer division per pop: a double reciprocal is
    // within one row for every index a grid of int32 sides holds; the steps make it exact.
    const double row_scale = 1.0 / double(stride);
    const auto row_of = [&](int64_t i) {
        int64_t y = int64_t(double(i) * row_scale);
        while (y * stride > i) --y;
        while ((y + 1) * stride <= i) ++y;
        return int32_t(y);
    };

    while (!heap.empty()) {
        const Entry e = flood_heap_pop(heap);
        const int64_t centre = int64_t(e.cell);
        // The next pop is usually the current top; its cells are fetched while this one works.
        if (!heap.empty()) {
            // With the rows above and below: its neighbours' states and heights are read too.
            const uint64_t next = uint64_t(heap.front().cell);
            const uint64_t above = next >= uint64_t(stride) ? next - uint64_t(stride) : next;
            const uint64_t below = next + uint64_t(stride) < cells ? next + uint64_t(stride) : next;
            __builtin_prefetch(state + next);
            __builtin_prefetch(h + next);
            __builtin_prefetch(state + above);
            __builtin_prefetch(h + above);
            __builtin_prefetch(state + below);
            __builtin_prefetch(h + below);
        }
        if (state[centre] != done) {
            state[centre] = done;
            const int32_t y = row_of(centre);
            const int32_t x = int32_t(centre - y * stride);
            const float hp = h[centre];

            // Inlined: it runs about once per pop, and a call would cost more than its usual early exit.
            const auto queue = [&](int32_t l, int32_t j, int64_t i, float g) __attribute__((always_inline)) {
                const float hn = h[i];
                const bool diagonal = l != x && j != y;
                if (diagonal) {
                    if (g < 0.0f) {
                        // Downhill: only a diagonal at least as steep as the steepest way.
                        if (!(hn - hp <= g)) return;
                    } else {
                        // Uphill or flat: no diagonal past a queued orthogonal cell that
                        // lies lower than the diagonal's weighted drop.
                        const float drop = (hp - hn) * diagonal_factor;
                        const int64_t vertical = x + j * stride, horizontal = l + y * stride;
                        if (state[vertical] == queued && drop > hp - h[vertical]) return;
                        if (state[horizontal] == queued && drop > hp - h[horizontal]) return;
                    }
                }
                state[i] = queued;
                parent[i] = int2(x, y);
                flood_heap_push(heap, Entry{hn, Cell(i)});
                if (flow) {
                    const float m = std::fabs(hp - hn);
                    float2& f = flow[i];
                    if (!diagonal && j == y) {
                        f.x += float(x - l) * 2.0f * m;
                    } else if (!diagonal) {
                        f.y += float(y - j) * 2.0f * m;
                    } else {
                        f.x += float(x - l) * m;
                        f.y += float(y - j) * m;
                    }
                }
            };

            float g = no_rise;
            if (x > 0 && y > 0 && x < n - 1 && y < n - 1) {
                // Most neighbours are already visited: one pass notes the open ones, and
                // only those are considered for queuing, still in row-major order.
                unsigned open = 0;
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k) {
                    const int64_t i = centre + step_x[k] + step_y[k] * stride;
                    if (state[i] != unvisited) continue;
                    open |= 1u << k;
                    const float r = (h[i] - hp) * ((step_x[k] == 0 || step_y[k] == 0) ? 1.0f : diagonal_factor);
                    g = r < g ? r : g;
                }
                for (; open != 0; open &= open - 1) {
                    const int k = __builtin_ctz(open);
                    queue(x + step_x[k], y + step_y[k], centre + step_x[k] + step_y[k] * stride, g);
                }
            } else {
                for_each_clipped_neighbour(x, y, n, stride, [&](int32_t l, int32_t j, int64_t i) {
                    if (state[i] != unvisited) return;
                    const float r = (h[i] - hp) * ((l == x || j == y) ? 1.0f : diagonal_factor);
                    g = r < g ? r : g;
                });
                for_each_clipped_neighbour(x, y, n, stride, [&](int32_t l, int32_t j, int64_t i) {
                    if (state[i] == unvisited) queue(l, j, i, g);
                });
            }
        }
        advance(1.0);
    }
}

template void Hydrology::flood_cells<uint32_t>(Level&, bool);
template void Hydrology::flood_cells<uint64_t>(Level&, bool);

void Hydrology::flood(Level& level, bool with_flow_direction) {
    ++flood_pass;
    const uint64_t cells = uint64_t(level.heights->width) * uint64_t(level.resolution.height);
    // The flood is single-threaded; without this the last parallel pass's workers would spin
    // beside it. Only the calling thread's own team is released (a no-op inside a parallel
    // region), so hosts calling from several threads do not disturb each other; the next pass
    // starts fresh workers.
    if (cells >= min_pause_cells) omp_pause_resource_all(omp_pause_soft);
    if (cells <= uint64_t(UINT32_MAX) + 1)
        flood_cells<uint32_t>(level, with_flow_direction);
    else
        flood_cells<uint64_t>(level, with_flow_direction);
}

}  // namespace hydrology
