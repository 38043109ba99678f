#include "blur/fastblur.h"

#include <tbb/parallel_for.h>

#include <cmath>
#include <cstddef>
#include <memory>

#include "blur/blur_kernels.h"

namespace fastblur {

namespace {

constexpr int32_t block_rows = 16;

// Blurs every row of src (row_count rows) into dst transposed, 16 rows per parallel block.
void half_pass(const float* src, float* dst, int32_t row_length, int32_t row_count, float radius) {
    const int32_t blocks = (row_count + block_rows - 1) / block_rows;
    tbb::parallel_for(int32_t(0), blocks, [&](int32_t b) {
        const int32_t first = b * block_rows;
        const int32_t rows = row_count - first < block_rows ? row_count - first : block_rows;
        blur_kernels::box_blur_rows(src, dst, row_length, row_count, radius, first, rows);
    });
}

void run_passes(const Parameters& p, int32_t passes, float radius, float* grid) {
    const float r = clamp_radius(radius, p.width, p.height);
    // Left uninitialised: the row half-pass writes every cell before anything reads it.
    const std::unique_ptr<float[]> scratch(new float[size_t(p.width) * size_t(p.height)]);
    for (int32_t pass = 0; pass < passes; ++pass) {
        half_pass(grid, scratch.get(), p.width, p.height, r);
        half_pass(scratch.get(), grid, p.height, p.width, r);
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
