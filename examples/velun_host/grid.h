// A height grid as the host owns it: row-major floats, cell (x, y) at x + y * width.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace velun_host {

struct Grid {
    int width = 0;
    int height = 0;
    std::vector<float> cells;

    Grid() = default;
    Grid(int w, int h, float fill = 0.0f) : width(w), height(h), cells(std::size_t(w) * std::size_t(h), fill) {}

    float* data() { return cells.data(); }
    const float* data() const { return cells.data(); }
    std::size_t size() const { return cells.size(); }
    float& at(int x, int y) { return cells[std::size_t(x) + std::size_t(y) * std::size_t(width)]; }
    float at(int x, int y) const { return cells[std::size_t(x) + std::size_t(y) * std::size_t(width)]; }
};

// Every failure the user should read as one line: bad input, a missing library or export,
// a library's failure code. main() prints the text and exits non-zero.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace velun_host
