/*
 * Checks the resampling kernels against the naive loops in reference.h over many grid shapes and
 * two devices, plus a few hand-worked edge cases. Magic halving takes a sycl::buffer, while box
 * halving and doubling take a velun::usm_ptr wrapping host memory. Either way the result comes
 * back as a row-major vector through read_buffer or read_back, so it compares directly with the
 * reference grids. The shapes include odd, one-row and one-column grids, where the reference
 * halves any side n > 1 to n / 2 and keeps a side of 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/resampling.h"
#include "gpu_common/reference.h"
#include "support/gpu_devices.h"

namespace {

using namespace gpu_test;
using reference::grid;

// The range is (rows, columns), so y * columns + x matches the reference layout; the host accessor
// waits for kernels still writing the buffer.
grid read_buffer(sycl::buffer<float, 2>& buffer) {
    sycl::host_accessor a(buffer, sycl::read_only);
    const sycl::range<2> r = buffer.get_range();
    grid out(r.size());
    for (size_t y = 0; y < r[0]; ++y)
        for (size_t x = 0; x < r[1]; ++x) out[y * r[1] + x] = a[sycl::id<2>(y, x)];
    return out;
}

// The range is built as (height, width), the reverse of the argument order, over the vector's own
// storage, so the vector must outlive the returned pointer.
velun::usm_ptr<float, 2> usm_from(sycl::queue& q, grid& host, int width, int height) {
    return velun::usm_ptr<float, 2>(sycl::range<2>(size_t(height), size_t(width)), q, host.data(), false, false);
}

// The source is taken by value because the buffer wraps its storage. The result's range must be
// the halved sizes in (rows, columns) order, e.g. 37 x 21 gives (10, 18).
grid magic_on_device(sycl::queue& q, grid source, int width, int height) {
    sycl::buffer<float, 2> src(source.data(), sycl::range<2>(size_t(height), size_t(width)));
    sycl::buffer<float, 2> half = resampling::downsample_magic(src, q);
    EXPECT_EQ(half.get_range(), sycl::range<2>(size_t(reference::halved(height)), size_t(reference::halved(width))));
    return read_buffer(half);
}

// ASSERT ends this helper at the first cell off by more than the tolerance and reports its flat
// index.
void expect_near_grid(const grid& got, const grid& want, float tolerance) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance) << "cell " << i;
}

struct size_case {
    device_case device;
    int width, height;
};

class ResamplingSizes : public DeviceTestWithParam<size_case> {};

// Whole-number grids make every sum exact, so the kernel must match the naive twin bit for bit;
// on fractional grids only the summation order may differ.
TEST_P(ResamplingSizes, MagicHalvingMatchesTheNaiveTwin) {
    const size_case c = GetParam();
    auto q = open_queue(c.device);
    const size_t cells = size_t(c.width) * size_t(c.height);
    const grid whole = reference::random_grid(cells, 3, true);
    EXPECT_EQ(magic_on_device(*q, whole, c.width, c.height), reference::downsample_magic(whole, c.width, c.height));
    const grid fractional = reference::random_grid(cells, 4);
    // 2e-6 allows for a different summation order on values below 1.
    expect_near_grid(magic_on_device(*q, fractional, c.width, c.height),
                     reference::downsample_magic(fractional, c.width, c.height), 2e-6f);
}

TEST_P(ResamplingSizes, BoxHalvingMatchesTheNaiveTwinBitForBit) {
    const size_case c = GetParam();
    auto q = open_queue(c.device);
    // The comparison is exact even on fractional values because the reference adds the four cells
    // in a fixed order.
    grid source = reference::random_grid(size_t(c.width) * size_t(c.height), 5);
    auto src = usm_from(*q, source, c.width, c.height);
    auto half = resampling::downsample_box(src);
    EXPECT_EQ(half.range(), sycl::range<2>(size_t(reference::halved(c.height)), size_t(reference::halved(c.width))));
    EXPECT_EQ(read_back(half), reference::downsample_box(source, c.width, c.height));
}

TEST_P(ResamplingSizes, BoxDoublingRepeatsEachCellAndHalvingItGivesTheInputBack) {
    const size_case c = GetParam();
    auto q = open_queue(c.device);
    grid source = reference::random_grid(size_t(c.width) * size_t(c.height), 6);
    auto src = usm_from(*q, source, c.width, c.height);
    // Each source cell must become a 2 x 2 block of its value, and the doubled range is (2 height,
    // 2 width).
    auto doubled = resampling::upsample_box(src);
    EXPECT_EQ(doubled.range(), sycl::range<2>(size_t(2 * c.height), size_t(2 * c.width)));
    EXPECT_EQ(read_back(doubled), reference::upsample_box(source, c.width, c.height));
    // Halving the doubled grid averages four equal copies of each cell, and the test requires the
    // source back bit for bit.
    auto back = resampling::downsample_box(doubled);
    EXPECT_EQ(read_back(back), source);
}

// The CPU cases cover square, odd, the 2 x 2 minimum and single-row or single-column grids; the
// GPU cases repeat an even grid, an odd grid and a single column.
INSTANTIATE_TEST_SUITE_P(
    Grids, ResamplingSizes,
    ::testing::Values(size_case{device_case::host_cpu, 64, 64}, size_case{device_case::host_cpu, 37, 21},
                      size_case{device_case::host_cpu, 5, 5}, size_case{device_case::host_cpu, 2, 2},
                      size_case{device_case::host_cpu, 1, 9}, size_case{device_case::host_cpu, 9, 1},
                      size_case{device_case::discrete_gpu, 64, 48}, size_case{device_case::discrete_gpu, 33, 7},
                      size_case{device_case::discrete_gpu, 1, 6}),
    [](const auto& info) {
        return name_of(info.param.device) + "_" + std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
    });

class Resampling : public DeviceTestWithParam<device_case> {};

INSTANTIATE_TEST_SUITE_P(Devices, Resampling, ::testing::Values(device_case::host_cpu, device_case::discrete_gpu),
                         [](const auto& info) { return name_of(info.param); });

// For x = 0 the columns -1, 0, 1, 2 clamp to 0, 0, 1, 1, so each of the four cells weighs 16 / 64,
// and (1 + 2 + 3 + 6) / 4 = 3.
TEST_P(Resampling, MagicHalvingOfTwoByTwoIsTheMean) {
    auto q = open_queue(GetParam());
    const grid half = magic_on_device(*q, {1.0f, 2.0f, 3.0f, 6.0f}, 2, 2);
    ASSERT_EQ(half.size(), 1u);
    EXPECT_EQ(half[0], 3.0f);
}

// Source value = its column: destination column 0 weighs columns 0, 1, 2 by 4, 3, 1 and
// column 1 weighs columns 1 to 4 by 1, 3, 3, 1 (each over 8 once the rows are summed).
TEST_P(Resampling, MagicHalvingOfFiveByFiveClampsOnlyAtTheLeftEdge) {
    auto q = open_queue(GetParam());
    grid source(25);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) source[size_t(y) * 5 + size_t(x)] = float(x);
    const grid half = magic_on_device(*q, source, 5, 5);
    ASSERT_EQ(half.size(), 4u);
    for (int y = 0; y < 2; ++y) {
        EXPECT_EQ(half[size_t(y) * 2], (4 * 0 + 3 * 1 + 1 * 2) / 8.0f);
        EXPECT_EQ(half[size_t(y) * 2 + 1], (1 * 1 + 3 * 2 + 3 * 3 + 1 * 4) / 8.0f);
    }
}

// A 1 x 1 source halves to 1 x 1, and the call returns the source buffer itself; == on sycl
// buffers is true only when they share the same storage.
TEST_P(Resampling, OneCellBufferComesBackAsTheSameStorage) {
    auto q = open_queue(GetParam());
    float cell = 4.5f;
    sycl::buffer<float, 2> one(&cell, sycl::range<2>(1, 1));
    sycl::buffer<float, 2> back = resampling::downsample_magic(one, *q);
    EXPECT_TRUE(back == one);
    EXPECT_EQ(read_buffer(back)[0], 4.5f);
}

// halved(3) is 1, so only the top-left block 1, 2, 3, 4 is averaged, giving 10 / 4 = 2.5; the 100s
// in the last row and column never enter.
TEST_P(Resampling, BoxHalvingOfThreeByThreeIgnoresTheLastRowAndColumn) {
    auto q = open_queue(GetParam());
    grid source = {1, 2, 100, 3, 4, 100, 100, 100, 100};
    auto src = usm_from(*q, source, 3, 3);
    auto half = resampling::downsample_box(src);
    EXPECT_EQ(read_back(half), grid({2.5f}));
}

// A grid with a null pointer must come back in the same state from both resamplers, and the
// device's kernel count must be unchanged.
TEST_P(Resampling, GridWithoutStorageIsReturnedItselfWithoutAKernel) {
    auto q = open_queue(GetParam());
    velun::usm_ptr<float, 2> absent(sycl::range<2>(8, 8), *q, nullptr, true, true);
    const size_t before = hst::kernels_submitted(q->get_device());
    auto down = resampling::downsample_box(absent);
    auto up = resampling::upsample_box(absent);
    EXPECT_EQ(down.state(), absent.state());
    EXPECT_EQ(up.state(), absent.state());
    EXPECT_EQ(hst::kernels_submitted(q->get_device()), before);
}

// The single-cell form is called directly on host memory, with the size as (width, height) and the
// position as (x, y). 11 x 6 halves to 5 x 3, so the expected row stride is 5.
TEST(ResamplingValue, PointerFormMatchesTheNaiveTwin) {
    const int width = 11, height = 6;
    const grid source = reference::random_grid(size_t(width) * height, 8, true);
    const grid want = reference::downsample_magic(source, width, height);
    for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x)
            ASSERT_EQ(resampling::downsample_value_magic(source.data(), sycl::vec<int, 2>(width, height), sycl::vec<int, 2>(x, y)),
                      want[size_t(y) * (width / 2) + size_t(x)]);
}

}  // namespace
