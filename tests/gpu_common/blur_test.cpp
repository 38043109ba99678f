/*
 * Checks one device pass of the box blur, blur::detail::fastblur_half_pass, against the host
 * reference and against hand-worked cases. blur_on_device copies an n by n grid into device
 * memory, runs the pass, optionally writing the result transposed, and reads the result back.
 * Parameterised cases pair a device with a grid size, radius and orientation. The plain Blur suite
 * runs its cases on the host CPU and on a simulated discrete GPU.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/blur.h"
#include "gpu_common/reference.h"
#include "support/gpu_devices.h"

namespace {

using namespace gpu_test;
using reference::grid;

// One pass on device memory; the input is copied in and the output read back.
grid blur_on_device(sycl::queue& q, const grid& in, int n, float radius, bool transpose) {
    // Computed in size_t so that n * n cannot overflow int.
    const size_t cells = size_t(n) * size_t(n);
    float* src = sycl::malloc_device<float>(cells, q);
    float* dst = sycl::malloc_device<float>(cells, q);
    // The copy in is not waited on; the queue from open_queue is in-order, so the pass sees the
    // copied grid.
    q.memcpy(src, in.data(), cells * sizeof(float));
    if (transpose)
        blur::detail::fastblur_half_pass<true, true>(q, src, dst, n, radius);
    else
        blur::detail::fastblur_half_pass<true, false>(q, src, dst, n, radius);
    grid out(cells);
    // Waiting on this last copy makes out complete before the device arrays are freed.
    q.memcpy(out.data(), dst, cells * sizeof(float)).wait();
    sycl::free(src, q);
    sycl::free(dst, q);
    return out;
}

// One parameter set: the device to run on and the grid side, radius and orientation of the pass.
struct blur_case {
    device_case device;
    int n;
    float radius;
    bool transpose;
};

class BlurCases : public DeviceTestWithParam<blur_case> {};

// Whole numbers and radii with dyadic fractions keep every running sum exact, so the running-sum
// pass must equal the windowed sum of the definition bit for bit, short rows included.
TEST_P(BlurCases, RunningSumMatchesTheWindowedDefinition) {
    const blur_case c = GetParam();
    auto q = open_queue(c.device);
    const grid whole = reference::random_grid(size_t(c.n) * size_t(c.n), 21, true);
    EXPECT_EQ(blur_on_device(*q, whole, c.n, c.radius, c.transpose), reference::blur_rows(whole, c.n, c.radius, c.transpose));
    const grid fractional = reference::random_grid(size_t(c.n) * size_t(c.n), 22);
    const grid got = blur_on_device(*q, fractional, c.n, c.radius, c.transpose);
    const grid want = reference::blur_rows(fractional, c.n, c.radius, c.transpose);
    // Fractional values may round differently from the reference's summation, so this grid only
    // needs to agree within 1e-5.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5f) << "cell " << i;
}

// The radii run from 0 to 12, and sides of 1, 3, 5 and 25 give rows shorter than the window.
INSTANTIATE_TEST_SUITE_P(
    Radii, BlurCases,
    ::testing::Values(blur_case{device_case::host_cpu, 64, 0.0f, false}, blur_case{device_case::host_cpu, 64, 0.5f, true},
                      blur_case{device_case::host_cpu, 64, 1.0f, false}, blur_case{device_case::host_cpu, 64, 1.5f, true},
                      blur_case{device_case::host_cpu, 64, 12.0f, false}, blur_case{device_case::host_cpu, 26, 12.0f, true},
                      blur_case{device_case::host_cpu, 25, 12.0f, false}, blur_case{device_case::host_cpu, 5, 12.0f, true},
                      blur_case{device_case::host_cpu, 1, 2.25f, false}, blur_case{device_case::host_cpu, 3, 2.25f, false},
                      blur_case{device_case::discrete_gpu, 48, 2.25f, true},
                      blur_case{device_case::discrete_gpu, 7, 3.5f, false}),
    [](const auto& info) {
        const auto& p = info.param;
        // The radius is scaled by 100 and truncated, so 2.25 on a 48 grid becomes
        // "DiscreteGpu_n48_r225_Transposed".
        return name_of(p.device) + "_n" + std::to_string(p.n) + "_r" + std::to_string(int(p.radius * 100)) +
               (p.transpose ? "_Transposed" : "_Rows");
    });

class Blur : public DeviceTestWithParam<device_case> {};

INSTANTIATE_TEST_SUITE_P(Devices, Blur, ::testing::Values(device_case::host_cpu, device_case::discrete_gpu),
                         [](const auto& info) { return name_of(info.param); });

// On a 40 cell row a radius of 30 reaches past both ends, and the constant must still come back.
TEST_P(Blur, ConstantGridStaysConstantForAnyRadius) {
    auto q = open_queue(GetParam());
    const int n = 40;
    const grid constant(size_t(n) * n, 0.7f);
    for (float radius : {0.3f, 1.0f, 2.7f, 12.0f, 30.0f})
        for (float v : blur_on_device(*q, constant, n, radius, true)) ASSERT_NEAR(v, 0.7f, 1e-5f) << radius;
}

// Each row has a 1 at column 8. Radius 1.5 spans 2r+1 = 4: the three whole cells get 1/4 each and
// the half cells at distance 2 get 0.5/4 = 0.125.
TEST_P(Blur, SpikeWithRadiusOneAndAHalf) {
    auto q = open_queue(GetParam());
    const int n = 16, p = 8;
    grid in(size_t(n) * n, 0.0f);
    for (int y = 0; y < n; ++y) in[size_t(y) * n + p] = 1.0f;
    const grid out = blur_on_device(*q, in, n, 1.5f, false);
    for (int y = 0; y < n; ++y) {
        const float* row = &out[size_t(y) * n];
        EXPECT_EQ(row[p - 1], 0.25f);
        EXPECT_EQ(row[p], 0.25f);
        EXPECT_EQ(row[p + 1], 0.25f);
        EXPECT_EQ(row[p - 2], 0.125f);
        EXPECT_EQ(row[p + 2], 0.125f);
        EXPECT_EQ(row[p - 3], 0.0f);
        EXPECT_EQ(row[p + 3], 0.0f);
    }
}

// Radius 1 averages three cells and repeats the edge cell past the end: out[0] = (3+3+6)/3 = 4 and
// out[3] = (9+30+30)/3 = 23.
TEST_P(Blur, RadiusOneWeighsTheClampedEndTwice) {
    auto q = open_queue(GetParam());
    const int n = 4;
    const grid in = {3, 6, 9, 30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const grid out = blur_on_device(*q, in, n, 1.0f, false);
    EXPECT_EQ(out[0], (2.0f * 3 + 6) * (1.0f / 3.0f));
    EXPECT_EQ(out[3], (9 + 2.0f * 30) * (1.0f / 3.0f));
}

// Radius 0 only moves cells, so in[y][x] lands at once[x][y], and a second transposed pass
// restores the input exactly.
TEST_P(Blur, RadiusZeroTransposedTwiceRestoresTheGrid) {
    auto q = open_queue(GetParam());
    const int n = 24;
    const grid in = reference::random_grid(size_t(n) * n, 23, true);
    const grid once = blur_on_device(*q, in, n, 0.0f, true);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) ASSERT_EQ(once[size_t(x) * n + size_t(y)], in[size_t(y) * n + size_t(x)]);
    EXPECT_EQ(blur_on_device(*q, once, n, 0.0f, true), in);
}

}  // namespace
