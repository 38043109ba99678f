// One level of the erosion's height pyramid. The root wraps the host's grids; each coarser
// level has half the rows and columns, magic-kernel-halved heights and its own work grids,
// and leaves in its finer level the detail that the halving lost.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/erosion.h>

namespace parallel_erosion {

class ParallelErosion;

class LaplacianLevel {
public:
    // The root, over buffers that wrap the host grids; zeroes flow_map, deposition, erosion.
    LaplacianLevel(sycl::buffer<float, 2> heights, sycl::buffer<float, 2> flow_map,
                   sycl::buffer<float, 2> deposition, sycl::buffer<float, 2> erosion,
                   sycl::buffer<float, 2> spawn_mask, sycl::queue& queue);

    LaplacianLevel(const LaplacianLevel&) = delete;
    LaplacianLevel& operator=(const LaplacianLevel&) = delete;

    // Rebuilds finer's heights, deposition and erosion from this (eroded) level and finer's
    // detail. depth does not change the result.
    void reconstruct_previous_level(const Parameters& params, int depth);

    sycl::queue* queue;
    sycl::range<2> range;  // {rows, columns}
    LaplacianLevel* finer;
    sycl::buffer<float, 2> heights;
    sycl::buffer<float, 2> flow_map;
    sycl::buffer<float, 2> visits;
    sycl::buffer<float, 2> shape_delta;
    sycl::buffer<float, 2> deposition;
    sycl::buffer<float, 2> erosion;
    sycl::buffer<float, 2> detail;
    // 64-bit so that a cell's sum of 2^23 fixed-point changes cannot wrap at 256 height units.
    sycl::buffer<int64_t, 2> change_sums;
    sycl::buffer<int, 2> pending;
    sycl::buffer<int, 2> change_weights;
    sycl::buffer<float, 2> spawn_mask;

private:
    friend class ParallelErosion;

    // The coarser level of finer.
    LaplacianLevel(sycl::queue& queue, LaplacianLevel* finer);

    void init();
};

}  // namespace parallel_erosion
