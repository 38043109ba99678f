// The drainage flood: a priority flood from the border that records, for every cell, the
// neighbour through which it drains.
#include <cmath>

#include "hydrology/hydrology.h"

namespace hydrology {

namespace {
constexpr uint8_t unvisited = 0, queued = 1, done = 2;
constexpr float diagonal_factor = 0.7071f;
constexpr float no_rise = 3.4028235e38f;
}  // namespace

// Binary min-heap on the height alone, with exactly the sift order of the standard heap
// operations under a greater-than comparison, so equal heights leave in a fixed order.
void Hydrology::heap_push(std::vector<HeapEntry>& heap, HeapEntry e) {
    heap.push_back(e);
    size_t hole = heap.size() - 1;
    while (hole > 0) {
        const size_t up = (hole - 1) / 2;
        if (!(heap[up].height > e.height)) break;
        heap[hole] = heap[up];
        hole = up;
    }
    heap[hole] = e;
}

HeapEntry Hydrology::heap_pop(std::vector<HeapEntry>& heap) {
    const HeapEntry top = heap.front();
    const HeapEntry last = heap.back();
    heap.pop_back();
    const size_t n = heap.size();
    if (n == 0) return top;
    // The hole descends to the smaller child (the second on a tie) until it is a leaf.
    size_t hole = 0;
    for (;;) {
        const size_t second = 2 * hole + 2;
        if (second < n) {
            const size_t child = heap[second].height > heap[second - 1].height ? second - 1 : second;
            heap[hole] = heap[child];
            hole = child;
        } else {
            if (second == n) {
                heap[hole] = heap[second - 1];
                hole = second - 1;
            }
            break;
        }
    }
    while (hole > 0) {
        const size_t up = (hole - 1) / 2;
        if (!(heap[up].height > last.height)) break;
        heap[hole] = heap[up];
        hole = up;
    }
    heap[hole] = last;
    return top;
}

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

// Runs `visit(l, j, i)` on the neighbours of (x, y) in row-major order, i the flat index. An
// interior cell takes the unrolled path; border cells clip the 3 x 3 window.
template <class Visit>
inline void for_each_neighbour(int32_t x, int32_t y, int32_t n, int64_t stride, Visit&& visit) {
    if (x > 0 && y > 0 && x < n - 1 && y < n - 1) {
        const int64_t c = x + y * stride;
        visit(x - 1, y - 1, c - stride - 1);
        visit(x, y - 1, c - stride);
        visit(x + 1, y - 1, c - stride + 1);
        visit(x - 1, y, c - 1);
        visit(x + 1, y, c + 1);
        visit(x - 1, y + 1, c + stride - 1);
        visit(x, y + 1, c + stride);
        visit(x + 1, y + 1, c + stride + 1);
        return;
    }
    const int32_t y0 = y > 0 ? y - 1 : 0, y1 = y < n - 1 ? y + 1 : n - 1;
    const int32_t x0 = x > 0 ? x - 1 : 0, x1 = x < n - 1 ? x + 1 : n - 1;
    for (int32_t j = y0; j <= y1; ++j)
        for (int32_t l = x0; l <= x1; ++l)
            if (l != x || j != y) visit(l, j, l + j * stride);
}

}  // namespace

void Hydrology::flood(Level& level, bool with_flow_direction) {
    ++flood_pass;
    const int32_t n = level.size();
    const int64_t stride = level.heights->width;
    const float* h = level.heights->data;
    uint8_t* state = level.visit_state->data;
    int2* parent = level.parent->data;
    float2* flow = with_flow_direction ? level.flow_direction->data : nullptr;

    while (!level.heap.empty()) {
        const HeapEntry e = heap_pop(level.heap);
        const int32_t x = e.x, y = e.y;
        const int64_t centre = x + y * stride;
        if (state[centre] != done) {
            state[centre] = done;
            const float hp = h[centre];

            float g = no_rise;
            for_each_neighbour(x, y, n, stride, [&](int32_t l, int32_t j, int64_t i) {
                if (state[i] != unvisited) return;
                const float r = (h[i] - hp) * ((l == x || j == y) ? 1.0f : diagonal_factor);
                g = r < g ? r : g;
            });

            const auto queue = [&](int32_t l, int32_t j, int64_t i) {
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
                heap_push(level.heap, {hn, l, j});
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
            // Most neighbours are already visited: that test stays inline.
            for_each_neighbour(x, y, n, stride, [&](int32_t l, int32_t j, int64_t i) {
                if (state[i] == unvisited) queue(l, j, i);
            });
        }
        advance(1.0);
    }
}

}  // namespace hydrology
