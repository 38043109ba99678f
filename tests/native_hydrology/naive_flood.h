// The drainage flood written straight from its definition over the standard heap operations,
// shared by the flood tests and the twin of the whole rivers run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "hydrology/level.h"

namespace naive_flood_twin {

using hydrology::HeapEntry;

// Makes the standard heap functions build a min-heap, so pop_heap yields the lowest height first.
inline bool greater_height(const HeapEntry& a, const HeapEntry& b) { return a.height > b.height; }

// state holds 0 for unseen, 1 for queued and 2 for done per cell. parent is the cell that queued
// it, flow the accumulated direction towards that parent, and pops counts every pop, repeats
// included.
struct NaiveFlood {
    std::vector<uint8_t> state;
    std::vector<int2> parent;
    std::vector<float2> flow;
    int64_t pops = 0;
};

// The flood written straight from its definition over the standard heap operations.
inline NaiveFlood naive_flood(const std::vector<float>& h, int32_t n) {
    NaiveFlood r;
    r.state.assign(size_t(n) * size_t(n), 0);
    r.parent.assign(size_t(n) * size_t(n), int2(0, 0));
    r.flow.assign(size_t(n) * size_t(n), float2(0.0f));
    auto at = [n](int32_t x, int32_t y) { return size_t(x + y * n); };
    std::vector<HeapEntry> heap;
    auto push = [&](int32_t x, int32_t y) {
        heap.push_back({h[at(x, y)], x, y});
        std::push_heap(heap.begin(), heap.end(), greater_height);
    };
    // Pushes each border cell once, with the corners covered by the x loop only. For n = 1 the
    // single cell is pushed twice.
    for (int32_t x = 0; x < n; ++x) {
        push(x, 0);
        push(x, n - 1);
    }
    for (int32_t y = 1; y < n - 1; ++y) {
        push(0, y);
        push(n - 1, y);
    }
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), greater_height);
        const HeapEntry e = heap.back();
        heap.pop_back();
        ++r.pops;
        const int32_t x = e.x, y = e.y;
        // A cell already done, such as a border seed that a neighbour queued again, is counted but
        // not processed again.
        if (r.state[at(x, y)] == 2) continue;
        r.state[at(x, y)] = 2;
        const float hp = h[at(x, y)];
        // g becomes the smallest height difference to any unseen neighbour, with diagonals scaled
        // by 0.7071. It starts at the largest finite float.
        float g = 3.4028235e38f;
        for (int32_t j = y - 1; j <= y + 1; ++j)
            for (int32_t l = x - 1; l <= x + 1; ++l) {
                if (l < 0 || j < 0 || l >= n || j >= n || (l == x && j == y) || r.state[at(l, j)] != 0) continue;
                const bool diagonal = l != x && j != y;
                g = std::min(g, (h[at(l, j)] - hp) * (diagonal ? 0.7071f : 1.0f));
            }
        for (int32_t j = y - 1; j <= y + 1; ++j)
            for (int32_t l = x - 1; l <= x + 1; ++l) {
                if (l < 0 || j < 0 || l >= n || j >= n || (l == x && j == y) || r.state[at(l, j)] != 0) continue;
                const bool diagonal = l != x && j != y;
                const float hn = h[at(l, j)];
                bool take = true;
                // When some neighbour lies lower, a diagonal is taken only if its raw drop is at
                // least as steep as g. Example: hp = 5 with an orthogonal 4 gives g = -1; a
                // diagonal at 4.5 (drop -0.5) is skipped, and one at 3 (drop -2) is taken.
                if (diagonal && g < 0.0f) take = hn - hp <= g;
                // Otherwise a diagonal is refused when an orthogonal neighbour beside it is
                // already queued with a smaller drop than the diagonal's scaled drop. This
                // includes neighbours queued earlier in this same loop.
                if (diagonal && !(g < 0.0f)) {
                    const float drop = (hp - hn) * 0.7071f;
                    const bool blocked_a = r.state[at(x, j)] == 1 && drop > hp - h[at(x, j)];
                    const bool blocked_b = r.state[at(l, y)] == 1 && drop > hp - h[at(l, y)];
                    take = !blocked_a && !blocked_b;
                }
                if (!take) continue;
                r.state[at(l, j)] = 1;
                r.parent[at(l, j)] = int2(x, y);
                push(l, j);
                // Flow points from the queued cell back towards this one. Orthogonal steps add
                // twice the height difference on their axis; diagonal steps add it once on each
                // axis.
                const float m = std::fabs(hp - hn);
                float2& f = r.flow[at(l, j)];
                if (!diagonal && j == y) f.x += float(x - l) * 2.0f * m;
                if (!diagonal && l == x) f.y += float(y - j) * 2.0f * m;
                if (diagonal) {
                    f.x += float(x - l) * m;
                    f.y += float(y - j) * m;
                }
            }
    }
    return r;
}

}  // namespace naive_flood_twin
