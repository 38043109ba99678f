/*
 * Implements the pit-fill passes and the level count of the colour transport's pyramid. Each pass
 * writes the cell's new value to a scratch grid, then copies scratch back, so every cell in a pass
 * reads the previous pass's heights. The new value is the second-lowest of the cell's neighbours,
 * kept only when it is not below the cell. fill_pits_multilevel picks how many coarser levels to
 * build, from the width and the extents, and hands the marking pass to fill_pits_over_pyramid.
 */
#include "color_transport/pit_filling.h"

#include <cmath>

#include "color_transport/color_transport.h"
#include "common/resampling.h"

namespace color_transport {
namespace {

// The second-lowest of the (up to 8) neighbours, or the lowest when there is only one.
template <class Accessor>
float fill_level(const Accessor& values, int y, int x, int rows, int columns) {
    // Sentinel for "no neighbour seen yet".
    constexpr float none = 3.40282347e+38f;
    float lo = none, hi = none;
    for (int ny = sycl::max(0, y - 1); ny <= sycl::min(y + 1, rows - 1); ++ny)
        for (int nx = sycl::max(0, x - 1); nx <= sycl::min(x + 1, columns - 1); ++nx) {
            if (ny == y && nx == x) continue;
            const float v = values[sycl::id<2>(size_t(ny), size_t(nx))];
            // For example, the neighbours 5, 3 and 4 give lo 5, then lo 3 and hi 5, then hi 4, so
            // the cell's level is 4. Two equal lowest neighbours give hi equal to lo.
            if (lo > v) {
                hi = lo;
                lo = v;
            } else if (v < hi) {
                hi = v;
            }
        }
    // With a single neighbour (a 1×2 grid), hi stays the sentinel and the lowest is returned.
    return hi == none ? lo : hi;
}

void copy_back(sycl::queue& queue, Grid& values, Grid& scratch) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor in(scratch, h, sycl::read_only);
        sycl::accessor out(values, h, sycl::write_only);
        h.parallel_for(values.get_range(), [=](sycl::item<2> it) { out[it] = in[it]; });
    });
}

}  // namespace

void submit_fill_pass(sycl::queue& queue, Grid& values, Grid& scratch, Grid& raised) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor in(values, h, sycl::read_only);
        sycl::accessor out(scratch, h, sycl::write_only);
        // Plain write: cells not marked keep what earlier passes left.
        sycl::accessor marks(raised, h, sycl::write_only);
        const sycl::range<2> r = values.get_range();
        h.parallel_for(r, [=](sycl::item<2> it) {
            const float t = in[it];
            const float u = fill_level(in, int(it[0]), int(it[1]), int(r[0]), int(r[1]));
            // A cell equal to its fill level is marked too, so flat cells are marked on every
            // pass.
            if (u >= t) {
                out[it] = u;
                marks[it] = 1.0f;
            } else {
                out[it] = t;
            }
        });
    });
    // Reading and writing values in one kernel would let a cell see neighbours already changed in
    // the same pass.
    copy_back(queue, values, scratch);
}

void submit_fill_pass(sycl::queue& queue, Grid& values, Grid& scratch) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor in(values, h, sycl::read_only);
        sycl::accessor out(scratch, h, sycl::write_only);
        const sycl::range<2> r = values.get_range();
        h.parallel_for(r, [=](sycl::item<2> it) {
            out[it] = sycl::max(fill_level(in, int(it[0]), int(it[1]), int(r[0]), int(r[1])), in[it]);
        });
    });
    copy_back(queue, values, scratch);
}

// For example, width 1024 gives log2(8) = 3 and so 2 coarser levels; width 512 gives 2 and so 1;
// width 256 gives 1 and so 0.
int coarser_levels_for_width(std::int32_t width) {
    const int levels = int(std::trunc(std::log2(float(width) * 0.0078125f)));
    return levels > 1 ? levels - 1 : 0;
}

void ColorTransport::fill_pits(Grid& values, Grid& scratch, Grid& raised) {
    submit_fill_pass(queue_, values, scratch, raised);
}

void ColorTransport::fill_pits(Grid& values, Grid& scratch) { submit_fill_pass(queue_, values, scratch); }

void ColorTransport::fill_pits_multilevel() {
    // The count follows the width; a level with odd rows or columns makes no child, so short
    // grids run with fewer levels.
    int children = 0;
    sycl::range<2> extent = this->extent;
    // can_make_child is checked before each halving. For example, 6 rows allow one halving to 3,
    // and 3 is odd, so the loop stops after one level even if the width asked for two.
    while (children < coarser_levels_for_width(parameters.width) && can_make_child(extent)) {
        extent = resampling::halved_range(extent);
        ++children;
    }
    fill_pits_over_pyramid(queue_, filled_heights, children, parameters,
                           [this](Grid& values, Grid& scratch, Grid& raised) { fill_pits(values, scratch, raised); });
}

}  // namespace color_transport
