// One level of the pit-filling pyramid: a grid on the device, the detail its coarser level lacks,
// and the cells that pit filling raised on it. The flow simulation builds its root levels and
// destroys its levels through this type too.
#pragma once

#include <sycl/sycl.hpp>

#include <memory>

#include <velun/color_transport.h>

namespace color_transport {

using Grid = sycl::buffer<float, 2>;

class LaplacianLevel;

// Deleter of the levels that create_subsequent_level hands out.
struct delete_laplacian_level {
    void operator()(LaplacianLevel* level) const;
};

using LaplacianLevelPtr = std::unique_ptr<LaplacianLevel, delete_laplacian_level>;

// True when a coarser level can be made from a level of this extent: even rows and columns, or
// the single cell (whose child shares it). Odd extents would lose their last row or column.
bool can_make_child(sycl::range<2> extent);

class LaplacianLevel {
public:
    // Root: shares `values`; `detail` and `raised` start undefined. Submits nothing.
    LaplacianLevel(const Grid& values, sycl::queue& queue);
    // Child of `finer`: shares `values` and clears `raised` on the device.
    LaplacianLevel(const Grid& values, sycl::queue& queue, LaplacianLevel* finer);
    LaplacianLevel(const LaplacianLevel&) = delete;
    LaplacianLevel& operator=(const LaplacianLevel&) = delete;
    ~LaplacianLevel() = default;

    // The next coarser level (half the rows and columns, at least one each, or this very grid
    // for one cell); writes this level's detail. The record (of whichever simulation owns the
    // pyramid) is not read.
    template <class Record>
    LaplacianLevelPtr create_subsequent_level(Record&) {
        return make_coarser();
    }
    // Rebuilds the finer level's values from this level: the upsampled values plus the finer
    // detail, the detail dropped wherever a coarse source cell was raised. The record is not read.
    template <class Record>
    void reconstruct(const Record&) {
        rebuild_finer();
    }

    sycl::queue* queue;
    sycl::range<2> extent;
    LaplacianLevel* finer;
    Grid values;
    Grid detail;
    Grid raised;

private:
    LaplacianLevelPtr make_coarser();
    void rebuild_finer();
};

}  // namespace color_transport
