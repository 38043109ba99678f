// The flood's binary min-heap on the height alone, with exactly the sift order of the standard
// heap operations under a greater-than comparison, so equal heights leave in a fixed order.
// Generic over the entry: the flood keeps 8-byte entries (height, flat cell), a third less to
// move per level than (height, x, y), with the same comparisons and so the same pop order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hydrology {

template <class Cell>
struct FloodEntry {
    float height;
    Cell cell;
};

// Moves `e` up from `hole` while its parent's height is strictly greater.
template <class E>
inline void sift_up(E* a, size_t hole, E e) {
    while (hole > 0) {
        const size_t up = (hole - 1) / 2;
        if (!(a[up].height > e.height)) break;
        a[hole] = a[up];
        hole = up;
    }
    a[hole] = e;
}

template <class Heap, class E>
inline void flood_heap_push(Heap& heap, E e) {
    heap.push_back(e);
    sift_up(heap.data(), heap.size() - 1, e);
}

template <class Heap>
inline auto flood_heap_pop(Heap& heap) {
    using E = typename Heap::value_type;
    E* a = heap.data();
    const E top = a[0];
    const size_t n = heap.size() - 1;
    const E last = a[n];
    heap.pop_back();
    if (n == 0) return top;
    // The hole descends to the smaller child (the second on a tie) until it is a leaf; the
    // select is arithmetic, since which child wins is a coin toss to the branch predictor.
    // Deep in a large heap every level is a cache miss; the grandchildren, read two steps
    // later, are fetched ahead.
    size_t hole = 0, second = 2;
    while (second < n) {
        const size_t child = second - size_t(a[second].height > a[second - 1].height);
        const size_t grandchild = 4 * child + 3;
        if (grandchild + 3 < n) {
            __builtin_prefetch(a + grandchild);
            __builtin_prefetch(a + grandchild + 3);
        }
        a[hole] = a[child];
        hole = child;
        second = 2 * child + 2;
    }
    if (second == n) {
        a[hole] = a[second - 1];
        hole = second - 1;
    }
    sift_up(a, hole, last);
    return top;
}

}  // namespace hydrology
