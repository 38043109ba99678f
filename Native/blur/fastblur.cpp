#include "blur/fastblur.h"

#include <tbb/parallel_for.h>

#include <cmath>
#include <cstddef>

#include "blur/blur_kernels.h"
#include "common/large_buffer.h"

namespace fastblur {

namespace {

// The kernel writes a block's output lines 64 rows wide (blur_kernels::box_blur_rows), so a block
// of 64 rows is one parallel task; smaller blocks would cut its lines short.
constexpr int32_t block_rows = 64;

// Blurs every row of src (row_count rows) into dst transposed, a block of rows per parallel task.
void half_pass(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius) {
    const int32_t blocks = (row_count + block_rows - 1) / block_rows;
    tbb::parallel_for(int32_t(0), blocks, [&](int32_t b) {
        const int32_t first = b * block_rows;
        const int32_t rows = row_count - first < block_rows ? row_count - first : block_rows;
        blur_kernels::box_blur_rows(src, dst, row_length, row_count, radius, first, rows);
    });
}

// The scratch grid is fresh memory on every call, and its first touch used to cost as much as a
// pass: the transposed writes fault every page from whichever worker gets there first. Huge pages
// (from large_buffer) cut the faults 512-fold, and touching each page here, one worker per 2 MiB,
// spreads the kernel's zeroing over all workers. Values are left as they come: the row half-pass
// writes every cell before anything reads it.
void touch_pages(float* block, size_t cells) {
    constexpr size_t page_cells = 4096 / sizeof(float);
    constexpr size_t span_cells = (size_t(2) << 20) / sizeof(float);
    const size_t spans = (cells + span_cells - 1) / span_cells;
    tbb::parallel_for(size_t(0), spans, [&](size_t s) {
        const size_t end = (s + 1) * span_cells < cells ? (s + 1) * span_cells : cells;
        for (size_t i = s * span_cells; i < end; i += page_cells) block[i] = 0.0f;
    });
}

void run_passes(const Parameters& p, int32_t passes, float radius, float* grid) {
    const float r = clamp_radius(radius, p.width, p.height);
    const size_t cells = size_t(p.width) * size_t(p.height);
    large_buffer::vector<float> scratch(cells);
    if (passes > 0) touch_pages(scratch.data(), cells);
    for (int32_t pass = 0; pass < passes; ++pass) {
        half_pass(grid, scratch.data(), p.width, p.height, r);
        half_pass(scratch.data(), grid, p.height, p.width, r);
    }
}

}  // namespace

float four_pass_radius(float radius) { return radius * 0.35f; }

float clamp_radius(float radius, int32_t width, int32_t height) {
    float r = radius;
    const float by_width = float(width) * 0.5f - 1.0f;
    if (by_width < r) r = by_width;
    const float by_height = float(height) * 0.5f - 1.0f;
    if (by_height < r) r = by_height;
    return r;
}

bool accepts(const Parameters& p, float radius) {
    if (p.width < 2 || p.height < 2) return false;
    if (int64_t(p.width) * int64_t(p.height) > max_cells) return false;
    return !std::isnan(radius) && radius >= 0.0f;
}

void fastblur(Parameters parameters, int32_t passes, float* grid) {
    run_passes(parameters, passes, parameters.radius, grid);
}

void fastblur(Parameters parameters, float* grid) {
    run_passes(parameters, 4, four_pass_radius(parameters.radius), grid);
}

}  // namespace fastblur
