// A plain single-threaded priority-flood fill, independent of the library's correction: the
// tests measure closed depressions against it and the benchmarks time it beside the library.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

namespace priority_flood {

// Raises every cell of an n x n row-major grid to its spill level (the lowest level at which
// it could drain to the border, 8-connected), from the border inwards.
inline void fill(std::vector<float>& h, int32_t n) {
    using Item = std::pair<float, int64_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
    std::vector<char> seen(h.size(), 0);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            if (x == 0 || y == 0 || x == n - 1 || y == n - 1) {
                const int64_t i = x + int64_t(y) * n;
                seen[size_t(i)] = 1;
                open.push({h[size_t(i)], i});
            }
    while (!open.empty()) {
        const auto [level, i] = open.top();
        open.pop();
        const int32_t x = int32_t(i % n), y = int32_t(i / n);
        for (int32_t j = y - 1; j <= y + 1; ++j)
            for (int32_t l = x - 1; l <= x + 1; ++l) {
                if (l < 0 || j < 0 || l >= n || j >= n) continue;
                const int64_t k = l + int64_t(j) * n;
                if (seen[size_t(k)]) continue;
                seen[size_t(k)] = 1;
                if (h[size_t(k)] < level) h[size_t(k)] = level;
                open.push({h[size_t(k)], k});
            }
    }
}

}  // namespace priority_flood
