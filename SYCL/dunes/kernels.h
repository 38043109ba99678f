// The device work of one dune run. Every grid is a row-major array of
// range[0] rows by range[1] columns in device memory; each call submits its kernels to the
// in-order queue and returns without waiting.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

namespace arrakis {

// Run constants derived once from the record.
struct SlopeUnits {
    float c;        // height step between adjacent cells that counts as slope 1
    float inverse;  // 1 / c
    float repose;   // avalanche threshold T
};

// streamlines = 0, sand_change = 0, bedrock = heights, heights = heights + sand.
void submit_initialise(sycl::queue& queue, sycl::range<2> range, float* heights, const float* sand, float* bedrock,
                       float* streamlines, float* sand_change);

// Two box passes of radius 12 along x, then two along y, into `smoothed` (square grids only).
void submit_smoothing(sycl::queue& queue, int32_t n, const float* heights, float* scratch, float* smoothed);

// Unit wind direction per cell, then each cell's exposure to it (two launches: the upwind
// walk reads directions of other cells).
void submit_wind_field(sycl::queue& queue, sycl::range<2> range, float c, float inverse_c, const float* smoothed,
                       const float* heights, float* wind_x, float* wind_y, float* exposure);

// Releases sand from exposed cells and adds where it lands to `sand_change`.
void submit_saltation(sycl::queue& queue, sycl::range<2> range, float c, uint32_t iteration, const float* sand,
                      const float* exposure, const float* wind_x, const float* wind_y, float* sand_change);

// sand += sand_change, heights = bedrock + sand, sand_change = 0.
void submit_apply(sycl::queue& queue, sycl::range<2> range, float* sand, float* heights, const float* bedrock,
                  float* sand_change);

// One sweep: sand flows to neighbours lower by more than `threshold`.
void submit_avalanche(sycl::queue& queue, sycl::range<2> range, float threshold, bool halve, const float* heights,
                      const float* sand, float* sand_change);

// Adds W*H/256 streamlines of W/16 steps along the wind to `streamlines`.
void submit_streamlines(sycl::queue& queue, sycl::range<2> range, const float* wind_x, const float* wind_y,
                        float* streamlines);

}  // namespace arrakis
