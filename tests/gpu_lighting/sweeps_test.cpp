// The shadow, ambient-occlusion and weighted sweeps against their single-threaded twin, on the
// host device (one launch per ray) and a simulated GPU (one launch, atomic adds), plus the
// geometric cases whose answers are known without a twin.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu_lighting/lighting_fixtures.h"
#include "support/gpu_devices.h"
#include "support/grids.h"

namespace {

using gpu_test::device_case;
using lighting_test::LibrarySweep;
using naive_lighting::Ray;

using lighting_test::sun_record;

struct TwinCase {
    std::string name;
    device_case device;
    float lx, ly, lz;
    int mode;
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class SweepTwin : public gpu_test::DeviceTestWithParam<TwinCase> {};

// Runs the library's shadow sweep on the case's device and checks it against the single-threaded
// twin. The device's photon-map sums must end up all zero after a shadow-only run.
TEST_P(SweepTwin, ShadowsMatchTheTwinAndClearThePhotonMap) {
    const TwinCase c = GetParam();
    auto q = gpu_test::open_queue(c.device);
    const int W = 48;
    const auto heights = test_grids::waves(W, 3, 2.0f, 3.0f, 1.0f);
    // The sun direction and mode go to sun_record, and lighting::sun_rays turns that record into
    // the ray set. to_naive converts the set so that the device and the twin walk the same rays.
    const LightingParameters p = sun_record(W, c.lx, c.ly, c.lz, c.mode);
    const auto set = lighting::sun_rays(p);
    const auto rays = lighting_test::to_naive(set);
    const auto run = lighting_test::run_sweep(*q, LibrarySweep::shadow, heights, p, rays);

    // The shadow twin is given no normals. It returns, per cell, how many of the rays reached it.
    const auto counts = naive_lighting::sweep(naive_lighting::Sweep::shadow, heights, {}, W, rays, p.extent,
                                              p.height_scale);
    std::vector<float> expected;
    // The fraction is the count times 1/n rather than a division. For example, with 4 rays a cell
    // lit by 3 gets 3 * 0.25 = 0.75. That product is what the bitwise comparison below expects
    // from the device.
    const float f = 1.0f / float(rays.size());
    int partial = 0;
    for (int32_t n : counts) {
        expected.push_back(float(n) * f);
        // A cell counts as partial when some but not all rays lit it, so 0 < n < rays.size().
        partial += n > 0 && n < int32_t(rays.size()) ? 1 : 0;
    }
    EXPECT_TRUE(lighting_test::same_bits(run.shadow, expected));
    // A shadow-only sweep adds nothing to the sums, so every one of the W * W cells must read
    // zero.
    EXPECT_TRUE(lighting_test::same_counts(run.sums, std::vector<int32_t>(size_t(W) * W, 0)));
    // The terrain casts shadows, so the comparison covers both outcomes of the lit test.
    int dark = 0;
    for (int32_t n : counts) dark += n == 0 ? 1 : 0;
    EXPECT_GT(dark, 0);
    // With a single ray every count is 0 or 1, so half-shadows can only be demanded when sun_rays
    // gave more than one ray.
    if (rays.size() > 1) {
        EXPECT_GT(partial, 0) << "a soft sun leaves half-shadows";
    }
}

// Runs the ambient sweep and then two weighted sweeps on one wave terrain, comparing the integer
// sums with the twin exactly and the resolved grids bit for bit.
TEST_P(SweepTwin, AmbientAndWeightedSumsMatchTheTwin) {
    const TwinCase c = GetParam();
    auto q = gpu_test::open_queue(c.device);
    const int W = 40;
    const auto heights = test_grids::waves(W, 9, 1.0f, 2.0f, 3.0f);
    LightingParameters p = lighting_test::square_record(W, 0.0f, 30.0f);
    const auto set = lighting::ambient_rays(1);
    auto rays = lighting_test::to_naive(set);
    // set.total is passed so that the device divides by the full size of the ray set.
    const auto ambient = lighting_test::run_sweep(*q, LibrarySweep::ambient, heights, p, rays, set.total);
    // The twin reuses the normals the device computed (ambient.normals), so only the sweep itself
    // is compared, not the normal computation.
    const auto twin = naive_lighting::sweep(naive_lighting::Sweep::ambient, heights, ambient.normals, W, rays,
                                            p.extent, p.height_scale);
    EXPECT_TRUE(lighting_test::same_counts(ambient.sums, twin));
    // The resolved value is sum * (1.52587890625e-05 / total), which is sum / 65536 / total.
    // Negative sums clamp to 0 through fmax.
    const float f = 1.52587890625e-05f / float(set.total);
    std::vector<float> resolved;
    for (int32_t s : twin) resolved.push_back(std::fmax(0.0f, float(s) * f));
    EXPECT_TRUE(lighting_test::same_bits(ambient.resolved, resolved));

    // Weights of 1 reproduce the ambient sums; other weights scale before truncation.
    const auto unit = lighting_test::run_sweep(*q, LibrarySweep::weighted, heights, p, rays, 0, 1.0f);
    EXPECT_TRUE(lighting_test::same_counts(unit.sums, twin));
    const auto w = test_grids::uniform(rays.size(), 4, 0.0f, 1.0f);
    // Only rays is changed here; set is not, so the later weighted runs and the twin both see the
    // new weights.
    for (size_t i = 0; i < rays.size(); ++i) rays[i].weight = w[i];
    // The divisor is the ray count shifted left by 16. For example, 10 rays give 0.67 / 655360.
    const float scale = 0.67f / float(int32_t(rays.size()) << 16);
    const auto weighted = lighting_test::run_sweep(*q, LibrarySweep::weighted, heights, p, rays, 0, scale);
    // The weighted twin uses the normals returned by the weighted run itself.
    const auto weighted_twin = naive_lighting::sweep(naive_lighting::Sweep::weighted, heights, weighted.normals, W,
                                                     rays, p.extent, p.height_scale);
    EXPECT_TRUE(lighting_test::same_counts(weighted.sums, weighted_twin));
    std::vector<float> scaled;
    // Unlike the ambient resolve, the weighted one is a plain scale * sum with no clamp at zero.
    for (int32_t s : weighted_twin) scaled.push_back(scale * float(s));
    EXPECT_TRUE(lighting_test::same_bits(weighted.resolved, scaled));
}

// Three direction and mode pairs on the host device and three on the simulated GPU. Each test name
// is the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Rays, SweepTwin,
    ::testing::Values(TwinCase{"HostCentreRayMajorX", device_case::host_cpu, 0.8f, 0.3f, 0.52f, 0},
                      TwinCase{"HostSoftSunMajorY", device_case::host_cpu, -0.2f, -0.85f, 0.49f, 3},
                      TwinCase{"HostEightRaysDiagonal", device_case::host_cpu, 0.6f, 0.6f, 0.53f, -8},
                      TwinCase{"GpuCentreRayMajorX", device_case::discrete_gpu, 0.8f, 0.3f, 0.52f, 0},
                      TwinCase{"GpuSoftSunMajorY", device_case::discrete_gpu, -0.2f, -0.85f, 0.49f, 3},
                      TwinCase{"GpuFourRays", device_case::discrete_gpu, -0.7f, 0.4f, 0.59f, -4}),
    [](const auto& info) { return info.param.name; });

struct FlatCase {
    std::string name;
    int W;
    float lx, ly, lz;
    int mode;
};

void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.name; }

class FlatGround : public gpu_test::DeviceTestWithParam<FlatCase> {};

// On ground of height 0 nothing can shade anything, so every cell must be exactly 1.0. Any cell
// that is skipped or met twice breaks this. The wide grids (4096 and 1024) make the lines long.
TEST_P(FlatGround, EveryRayLightsEveryCellOnce) {
    const FlatCase c = GetParam();
    // Every flat case runs on the host device only.
    auto q = gpu_test::open_queue(device_case::host_cpu);
    const LightingParameters p = sun_record(c.W, c.lx, c.ly, c.lz, c.mode);
    const auto rays = lighting_test::to_naive(lighting::sun_rays(p));
    const auto run = lighting_test::run_sweep(*q, LibrarySweep::shadow, std::vector<float>(size_t(c.W) * c.W, 0.0f),
                                              p, rays);
    EXPECT_TRUE(lighting_test::same_bits(run.shadow, std::vector<float>(run.shadow.size(), 1.0f)));
}

INSTANTIATE_TEST_SUITE_P(Rays, FlatGround,
                         ::testing::Values(FlatCase{"CentreRay", 64, 0.85f, 0.3f, 0.43f, 0},
                                           FlatCase{"EightRays", 64, -0.3f, 0.9f, 0.3f, -8},
                                           FlatCase{"FourRays", 64, 0.9f, -0.2f, 0.39f, -4},
                                           FlatCase{"SoftSun", 64, -0.5f, -0.5f, 0.7f, 3},
                                           FlatCase{"Wide", 4096, 0.85f, 0.52f, 0.1f, 0},
                                           FlatCase{"WideFourRays", 1024, -0.70710677f, 0.6f, 0.37f, -4}),
                         [](const auto& info) { return info.param.name; });

class Sweeps : public gpu_test::DeviceTest {};

// Every ray meets every cell once. For directions 0.85 and 1/sqrt(2) the quotient -d * (1 / d)
// rounds to 65535 / 65536, and a line starting near a cell edge would drift into the next cell
// and count it twice.
TEST_F(Sweeps, LinesStartingNearACellEdgeStayOnTheirCells) {
    // The four rays start at offsets 0.999 or 0.001 inside a cell, next to an edge. Each has a
    // major component of ±0.85 or ±1/sqrt(2), the values named in the comment above.
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    const int W = 160;
    const LightingParameters p = lighting_test::square_record(W);
    for (const Ray& r : {Ray{0.85f, 0.3f, 0.4f, 0.999f, 0.5f}, Ray{-0.85f, 0.3f, 0.4f, 0.001f, 0.5f},
                         Ray{0.70710677f, -0.5f, 0.5f, 0.999f, 0.999f}, Ray{0.2f, -0.70710677f, 0.5f, 0.5f, 0.001f}}) {
        const auto run = lighting_test::run_sweep(*q, LibrarySweep::shadow, std::vector<float>(size_t(W) * W, 0.0f),
                                                  p, {r});
        // A cell met twice or skipped would read a value other than 1.0. The message gives the
        // direction and start offset of the failing ray.
        EXPECT_TRUE(lighting_test::same_bits(run.shadow, std::vector<float>(run.shadow.size(), 1.0f)))
            << r.dx << " " << r.dy << " offset " << r.ox << " " << r.oy;
    }
}

// With lz at 0 or below, even flat ground must come out completely dark, for the four-ray mode
// (-4) too.
TEST_F(Sweeps, ASunOnOrBelowTheHorizonLightsNothing) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    for (float lz : {0.0f, -0.2f}) {
        const LightingParameters p = sun_record(32, 0.7f, 0.3f, lz, -4);
        const auto run = lighting_test::run_sweep(*q, LibrarySweep::shadow, std::vector<float>(32 * 32, 0.0f), p,
                                                  lighting_test::to_naive(lighting::sun_rays(p)));
        EXPECT_TRUE(lighting_test::same_bits(run.shadow, std::vector<float>(run.shadow.size(), 0.0f))) << lz;
    }
}

// A one-cell-wide wall of height 10 stands in column 10. The ray has dx = -1, so the wall shades
// only cells with larger x.
TEST_F(Sweeps, AWallShadesExactlyTheCellsItsHeightOverTheDropCovers) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    const int W = 64, wall = 10;
    std::vector<float> h(size_t(W) * W, 0.0f);
    for (int y = 0; y < W; ++y) h[size_t(y) * W + wall] = 10.0f;
    // extent W and height scale 1: the ray falls dz / |dx| = 0.5 per cell.
    const LightingParameters p = lighting_test::square_record(W, 0.0f, 1.0f);
    const auto run = lighting_test::run_sweep(*q, LibrarySweep::shadow, h, p, {Ray{-1.0f, 0.0f, 0.5f}});
    for (int y = 0; y < W; ++y)
        for (int x = 0; x < W; ++x) {
            // The ray leaves the wall top at 10 and drops 0.5 per cell, reaching 0 at x = 30. So
            // columns 11 to 30 are dark. The wall column itself and columns 31 and beyond stay
            // lit.
            const bool shaded = x > wall && x <= wall + 20;  // ray height 0 at x = 30: equal is shadow
            ASSERT_EQ(run.shadow[size_t(y) * W + x], shaded ? 0.0f : 1.0f) << "x " << x << " y " << y;
        }
}

TEST_F(Sweeps, ASlopeFallingByTheDropIsShadowedAndAGentlerOneIsLit) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    const int W = 32;
    const LightingParameters p = lighting_test::square_record(W, 0.0f, 1.0f);
    for (float fall : {0.5f, 0.25f}) {
        std::vector<float> h(size_t(W) * W);
        for (int y = 0; y < W; ++y)
            for (int x = 0; x < W; ++x) h[size_t(y) * W + x] = 32.0f - fall * float(x);
        const auto run = lighting_test::run_sweep(*q, LibrarySweep::shadow, h, p, {Ray{-1.0f, 0.0f, 0.5f}});
        for (int y = 0; y < W; ++y)
            for (int x = 0; x < W; ++x) {
                // Trace at x = 4: the ray from x = 0 is at 32 - 2 = 30. The 0.5 ramp is also at 30
                // there, so the cell is shadowed. The 0.25 ramp is at 31, so the cell is lit.
                // Column 0 has nothing before it and is lit in both cases.
                const float expected = (fall == 0.25f || x == 0) ? 1.0f : 0.0f;
                ASSERT_EQ(run.shadow[size_t(y) * W + x], expected) << "fall " << fall << " x " << x;
            }
    }
}

// A ridge along the last row: lines that cross it re-enter at row 0 with their ray height
// restarted, so the ridge's long shadow does not reach the first rows.
TEST_F(Sweeps, NoShadowIsCarriedAcrossTheWrap) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    const int W = 32;
    std::vector<float> h(size_t(W) * W, 0.0f);
    for (int x = 0; x < W; ++x) h[size_t(W - 1) * W + x] = 10.0f;
    const LightingParameters p = lighting_test::square_record(W, 0.0f, 1.0f);
    // The ray's dy of -0.5 makes lines cross from the last row into row 0.
    const std::vector<Ray> rays{Ray{-1.0f, -0.5f, 0.3f}};
    const auto run = lighting_test::run_sweep(*q, LibrarySweep::shadow, h, p, rays);
    // Only rows 0 to 3 are checked to be fully lit. The rest of the grid is covered by the twin
    // comparison that follows.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < W; ++x) ASSERT_EQ(run.shadow[size_t(y) * W + x], 1.0f) << "x " << x << " y " << y;
    const auto twin = naive_lighting::sweep(naive_lighting::Sweep::shadow, h, {}, W, rays, p.extent, p.height_scale);
    // With a single ray each twin count is already the lit fraction, 0 or 1, so it converts to
    // float without scaling.
    std::vector<float> expected(twin.begin(), twin.end());
    EXPECT_TRUE(lighting_test::same_bits(run.shadow, expected));
}

// With no horizontal component, a ray pointing up (z = 1) lights every cell and one pointing down
// (z = -1) lights none, whatever the wave terrain.
TEST_F(Sweeps, ARayStraightOverheadLightsEveryCellWhenItPointsUp) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    const auto h = test_grids::waves(16, 2, 1.0f, 1.0f, 1.0f);
    const LightingParameters p = lighting_test::square_record(16);
    for (float z : {1.0f, -1.0f}) {
        const auto run = lighting_test::run_sweep(*q, LibrarySweep::shadow, h, p, {Ray{0.0f, 0.0f, z}});
        EXPECT_TRUE(lighting_test::same_bits(run.shadow, std::vector<float>(run.shadow.size(), z > 0 ? 1.0f : 0.0f)));
    }
}

TEST_F(Sweeps, FlatAmbientOcclusionIsTheIcosphereSumOfUpwardRays) {
    for (device_case d : {device_case::host_cpu, device_case::discrete_gpu}) {
        auto q = gpu_test::open_queue(d);
        const int W = 24;
        const auto set = lighting::ambient_rays(2);
        int64_t sum = 0;
        // On flat ground only the upward directions contribute. Each adds trunc(262144 * z); for
        // example, z = 0.5 adds 131072. Directions with z <= 0 add nothing.
        for (const auto& r : set.directions)
            if (r.z() > 0.0f) sum += int32_t(262144.0f * r.z());
        // The same scale as the ambient resolve is applied, and the result must land within 0.1 of
        // 1.
        const float expected = float(sum) * (1.52587890625e-05f / float(set.total));
        // The terrain is a constant 3.0 and the ambient ray set comes from level 2. The result is
        // checked on both devices.
        const auto run = lighting_test::run_sweep(*q, LibrarySweep::ambient, std::vector<float>(W * W, 3.0f),
                                                  lighting_test::square_record(W), lighting_test::to_naive(set),
                                                  set.total);
        EXPECT_TRUE(lighting_test::same_bits(run.resolved, std::vector<float>(run.resolved.size(), expected)))
            << gpu_test::name_of(d);
        EXPECT_NEAR(expected, 1.0f, 0.1f);
    }
}

TEST_F(Sweeps, NoRaysAddNothing) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    // An empty ray list with a scale of 0.5 must leave every resolved cell at exactly 0.
    const auto run = lighting_test::run_sweep(*q, LibrarySweep::weighted, test_grids::waves(16, 1, 1, 1, 1),
                                              lighting_test::square_record(16), {}, 0, 0.5f);
    EXPECT_TRUE(lighting_test::same_bits(run.resolved, std::vector<float>(run.resolved.size(), 0.0f)));
}

}  // namespace
