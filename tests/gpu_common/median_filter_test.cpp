#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <velun/median_filter.h>

#include "common/median_filter.h"
#include "gpu_common/reference.h"
#include "support/gpu_devices.h"

namespace {

using namespace gpu_test;
using reference::grid;

grid filtered(device_case device, grid g, uint32_t size, int32_t radius, uint32_t iterations) {
    auto q = open_queue(device);
    const MedianFilterParameters p{size, radius, iterations, 0xFFFFFFFFu};
    EXPECT_EQ(MedianFilter(q.get(), g.data(), &p), 0);
    return g;
}

bool same_bytes(const grid& a, const grid& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(MedianFilterDisc, CellCountsPerRadius) {
    const uint32_t expected[] = {9, 21, 37, 61, 89, 121, 161, 213};
    for (int r = 1; r <= 8; ++r) EXPECT_EQ(median_filter::disc_cells(r), expected[r - 1]) << r;
    EXPECT_GT(median_filter::disc_cells(9), 256u) << "why the radius is capped at 8";
}

// Values whose place in the 256-slot network depends on its comparator order (NaN, signed
// zeros) or that sort after the filler, mixed with ordinary heights and exact copies of the filler.
float special_or_ordinary(std::mt19937& rng, int special_percent) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, inf, -inf, 1e8f, 3e8f, -3e8f};
    if (int(rng() % 100) < special_percent) return specials[rng() % std::size(specials)];
    return float(int(rng() % 64) - 32) * 0.5f;  // few distinct values, so ties are common
}

template <int R>
void expect_disc_matches_full_network(uint32_t seed) {
    constexpr unsigned n = median_filter::disc_cells(R);
    std::mt19937 rng(seed);
    for (int percent : {0, 5, 30, 100})
        for (int draw = 0; draw < 200; ++draw) {
            std::vector<float> s(n);
            for (float& v : s) v = special_or_ordinary(rng, percent);
            const float want = reference::bitonic_middle(s);
            const float got = median_filter::detail::middle_of_disc<n>(s.data());
            ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
                << "radius " << R << ", " << percent << "% special, draw " << draw;
        }
}

template <int... R>
void expect_every_disc_matches_full_network(std::integer_sequence<int, R...>) {
    (expect_disc_matches_full_network<R + 1>(uint32_t(R) + 500), ...);
}

// The network sized to the disc picks the same bits as the 256-slot one, whatever the samples.
TEST(MedianFilterDisc, SizedNetworkMatchesTheFullNetworkOnSpecialValues) {
    expect_every_disc_matches_full_network(std::make_integer_sequence<int, median_filter::max_radius>{});
}

struct radius_case {
    int32_t radius;
    uint32_t size;
};

class MedianRadii : public DeviceTestWithParam<radius_case> {};

// One pass per radius, against the naive twin and between the host device and a simulated GPU.
TEST_P(MedianRadii, OnePassMatchesTheNaiveTwinOnEveryDevice) {
    const radius_case c = GetParam();
    const grid input = reference::random_grid(size_t(c.size) * c.size, 100 + uint32_t(c.radius));
    const grid want = reference::median_filter(input, int(c.size), c.radius, 1);
    const grid host = filtered(device_case::host_cpu, input, c.size, c.radius, 1);
    EXPECT_EQ(host, want);
    hst::reset();
    EXPECT_TRUE(same_bytes(filtered(device_case::discrete_gpu, input, c.size, c.radius, 1), host));
}

INSTANTIATE_TEST_SUITE_P(Radii, MedianRadii,
                         ::testing::Values(radius_case{1, 64}, radius_case{2, 96}, radius_case{3, 64}, radius_case{4, 96},
                                           radius_case{5, 64}, radius_case{6, 96}, radius_case{7, 64}, radius_case{8, 96},
                                           radius_case{20, 64}),
                         [](const auto& info) {
                             return "r" + std::to_string(info.param.radius) + "_" + std::to_string(info.param.size);
                         });

class MedianIterations : public DeviceTestWithParam<uint32_t> {};

// Odd counts end in the buffer without host data and need the copy back; even counts do not.
TEST_P(MedianIterations, RepeatedPassesMatchTheNaiveTwinOnEveryDevice) {
    const uint32_t iterations = GetParam();
    const uint32_t size = 96;
    const grid input = reference::random_grid(size_t(size) * size, 7);
    const grid want = reference::median_filter(input, int(size), 2, int(iterations));
    const grid host = filtered(device_case::host_cpu, input, size, 2, iterations);
    EXPECT_EQ(host, want);
    if (iterations > 0) {
        EXPECT_NE(host, input);
    }
    hst::reset();
    EXPECT_TRUE(same_bytes(filtered(device_case::discrete_gpu, input, size, 2, iterations), host));
}

INSTANTIATE_TEST_SUITE_P(Counts, MedianIterations, ::testing::Values(0u, 1u, 2u, 3u));

class MedianSizes : public DeviceTestWithParam<uint32_t> {};

// Sizes that are not multiples of 32 run on whole work-groups whose extra items only help
// load the tile.
TEST_P(MedianSizes, AnySizeIsFilteredCorrectly) {
    const uint32_t size = GetParam();
    const grid input = reference::random_grid(size_t(size) * size, 9);
    const grid want = reference::median_filter(input, int(size), 3, 2);
    EXPECT_EQ(filtered(device_case::host_cpu, input, size, 3, 2), want);
    hst::reset();
    EXPECT_EQ(filtered(device_case::discrete_gpu, input, size, 3, 2), want);
}

INSTANTIATE_TEST_SUITE_P(NotMultiplesOf32, MedianSizes, ::testing::Values(1u, 5u, 33u, 70u));

class MedianSpecialValues : public DeviceTestWithParam<int32_t> {};

// A size that is neither a multiple of the row segment nor of the work-group, so partial
// segments and clamped borders both meet special values.
TEST_P(MedianSpecialValues, GridWithSpecialValuesMatchesTheFullNetworkOnEveryDevice) {
    const int32_t r = GetParam();
    const uint32_t size = 45;
    std::mt19937 rng(77 + uint32_t(r));
    grid input(size_t(size) * size);
    for (float& v : input) v = special_or_ordinary(rng, 15);
    const grid want = reference::median_pass_by_network(input, int(size), r);
    const grid host = filtered(device_case::host_cpu, input, size, r, 1);
    EXPECT_TRUE(same_bytes(host, want));
    hst::reset();
    EXPECT_TRUE(same_bytes(filtered(device_case::discrete_gpu, input, size, r, 1), want));
}

INSTANTIATE_TEST_SUITE_P(Radii, MedianSpecialValues, ::testing::Values(1, 2, 5, 8));

class MedianFilterExport : public DeviceTestWithParam<device_case> {};

INSTANTIATE_TEST_SUITE_P(Devices, MedianFilterExport, ::testing::Values(device_case::host_cpu, device_case::discrete_gpu),
                         [](const auto& info) { return name_of(info.param); });

TEST_P(MedianFilterExport, ConstantGridShrinksByTheThirdConstantEachPass) {
    const float v = 1234.5f;
    const float once = (v + v + v) * 0.333333f;
    const float twice = (once + once + once) * 0.333333f;
    EXPECT_LT(once, v);
    EXPECT_EQ(filtered(GetParam(), grid(32 * 32, v), 32, 4, 1), grid(32 * 32, once));
    EXPECT_EQ(filtered(GetParam(), grid(32 * 32, v), 32, 4, 2), grid(32 * 32, twice));
}

TEST_P(MedianFilterExport, RadiusOneTakesTheFourthToSixthOfTheThreeByThreeBlock) {
    grid g(32 * 32, 0.0f);
    const float block[9] = {9, 1, 8, 2, 7, 3, 6, 4, 5};  // sorted 1..9: the middle three are 4, 5, 6
    for (int i = 0; i < 9; ++i) g[size_t(10 + i / 3) * 32 + size_t(10 + i % 3)] = block[i];
    const grid out = filtered(GetParam(), g, 32, 1, 1);
    EXPECT_EQ(out[11 * 32 + 11], ((6.0f + 5.0f) + 4.0f) * 0.333333f);
}

TEST_P(MedianFilterExport, BorderCellsRepeatTheEdgeOutwards) {
    // Only the corner is non-zero. Repeated outwards it fills 4 of the 9 samples of its own
    // disc, so the middle three sorted slots are 0, 0, 5 (padding with zeros would give 0).
    grid g(32 * 32, 0.0f);
    g[0] = 5.0f;
    const grid corner = filtered(GetParam(), g, 32, 1, 1);
    EXPECT_EQ(corner[0], ((5.0f + 0.0f) + 0.0f) * 0.333333f);
    g[1] = 5.0f;  // 6 of the 9 samples at the corner are now 5
    EXPECT_EQ(filtered(GetParam(), g, 32, 1, 1)[0], ((5.0f + 5.0f) + 5.0f) * 0.333333f);
}

TEST_P(MedianFilterExport, ValuesAboveTheFillerSortAfterIt) {
    // Radius 1: 9 samples, 247 fillers of 1e8; samples of 3e8 land after every filler, so the
    // middle three slots (3, 4, 5) hold fillers.
    grid g(32 * 32, 3e8f);
    const grid out = filtered(GetParam(), g, 32, 1, 1);
    EXPECT_EQ(out[100], ((1e8f + 1e8f) + 1e8f) * 0.333333f);
}

TEST_P(MedianFilterExport, RadiusCappedAtEightAndNonPositiveRadiusLeavesTheGrid) {
    const uint32_t size = 64;
    const grid input = reference::random_grid(size_t(size) * size, 31);
    EXPECT_EQ(filtered(GetParam(), input, size, 20, 1), filtered(GetParam(), input, size, 8, 1));
    for (int32_t r : {0, -3}) EXPECT_EQ(filtered(GetParam(), input, size, r, 2), input) << r;
}

TEST_P(MedianFilterExport, NullArgumentsReturnThreeAndTouchNothing) {
    auto q = open_queue(GetParam());
    grid g(32 * 32, 1.0f);
    const MedianFilterParameters p{32, 2, 1, 0};
    EXPECT_EQ(MedianFilter(nullptr, g.data(), &p), 3);
    EXPECT_EQ(MedianFilter(q.get(), nullptr, &p), 3);
    EXPECT_EQ(MedianFilter(q.get(), g.data(), nullptr), 3);
    EXPECT_EQ(g, grid(32 * 32, 1.0f));
    const MedianFilterParameters empty{0, 2, 1, 0};
    EXPECT_EQ(MedianFilter(q.get(), g.data(), &empty), 0);
}

TEST(MedianFilterThreads, OneWorkerThreadAndManyGiveTheSameBytes) {
    hst::reset();
    const grid input = reference::random_grid(64 * 64, 41);
    hst::set_thread_count(1);
    const grid one = filtered(device_case::host_cpu, input, 64, 5, 2);
    hst::set_thread_count(8);
    const grid many = filtered(device_case::host_cpu, input, 64, 5, 2);
    hst::reset();
    EXPECT_TRUE(same_bytes(one, many));
}

TEST(MedianFilterOnGpu, FailedDeviceAllocationReturnsTwo) {
    hst::reset();
    auto q = open_queue(device_case::discrete_gpu);
    grid g(64 * 64, 1.0f);
    const MedianFilterParameters p{64, 2, 1, 0};
    hst::fail_nth_allocation(1);
    EXPECT_EQ(MedianFilter(q.get(), g.data(), &p), 2);
    hst::reset();
}

}  // namespace
