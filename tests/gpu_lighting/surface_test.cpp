// Normals against their twin, diffuse light on planes, and the composition over the flags,
// through Shade on terrains whose lighting terms are known.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu_lighting/lighting_fixtures.h"
#include "gpu_lighting/shade_host.h"
#include "support/gpu_devices.h"
#include "support/grids.h"

namespace {

using gpu_test::device_case;

class Surface : public gpu_test::DeviceTest {};

// Runs the library's normal pass alone and returns the normals in row-major order. The count grid
// is pre-filled with 77, so the check below shows that the pass resets every count to 0.
std::vector<naive_lighting::Normal> library_normals(sycl::queue& q, const std::vector<float>& h, int W, int H,
                                                    float extent, float hs) {
    LightingParameters p{};
    p.width = W;
    p.height = H;
    p.extent = extent;
    p.height_scale = hs;
    auto heights = lighting_test::grid_buffer(h, W, H);
    lighting::CountGrid map{heights.get_range()};
    {
        sycl::host_accessor a{map, sycl::write_only};  // counts from an earlier sweep
        // Flat index i maps to row i / W and column i % W, matching the row-major heights.
        for (size_t i = 0; i < map.size(); ++i) a[sycl::id<2>(i / size_t(W), i % size_t(W))] = 77;
    }
    lighting::NormalGrid n{heights.get_range()};
    lighting::compute_normals_and_init_photonmap(p, heights, map, n, q);
    for (int32_t c : lighting_test::read_grid(map)) EXPECT_EQ(c, 0);
    std::vector<naive_lighting::Normal> out;
    for (const auto& v : lighting_test::read_grid(n)) out.push_back({v.x(), v.y(), v.z()});
    return out;
}

bool same(const naive_lighting::Normal& a, const naive_lighting::Normal& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

TEST_F(Surface, NormalsMatchTheTwinOnAnyShape) {
    for (device_case d : {device_case::host_cpu, device_case::discrete_gpu}) {
        auto q = gpu_test::open_queue(d);
        // The shapes include a single column, a single row and a single cell, where a cell lacks
        // neighbours on one or both axes.
        for (auto [W, H] : {std::pair{33, 20}, {1, 7}, {9, 1}, {1, 1}}) {
            SCOPED_TRACE(testing::Message() << gpu_test::name_of(d) << " " << W << "x" << H);
            const auto h = test_grids::uniform(size_t(W) * H, 5, 0.0f, 3.0f);
            const auto lib = library_normals(*q, h, W, H, 50.0f, 2.0f);
            const auto twin = naive_lighting::normals(h, W, H, 50.0f, 2.0f);
            // Each cell must equal the twin bitwise, with no tolerance.
            for (size_t i = 0; i < lib.size(); ++i) ASSERT_TRUE(same(lib[i], twin[i])) << i;
        }
    }
}

TEST_F(Surface, NormalsOfPlanes) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    const int W = 8, H = 6;
    // Cell width = extent / W = 16 / 8 = 2.
    const float extent = 16.0f, hs = 3.0f, a = 0.25f;  // cells 2 wide
    std::vector<float> slope(size_t(W) * H), rising_rows(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            slope[size_t(y) * W + x] = a * float(x);
            rising_rows[size_t(y) * W + x] = a * float(y);
        }
    const auto n = library_normals(*q, slope, W, H, extent, hs);
    auto unit = [](float x, float z) { return x / std::sqrt(x * x + z * z); };
    const float cell = extent / float(W);
    // Inside: along (-hs a, 0, cell); at the borders half the gradient.
    EXPECT_FLOAT_EQ(n[size_t(2) * W + 3].x, unit(-hs * a, cell));
    // Worked: hs·a = 0.75 against a cell of 2, so the inside normal's x is -0.75 / √(0.5625 + 4) ≈
    // -0.351. A slope along x alone leaves y at 0.
    EXPECT_EQ(n[size_t(2) * W + 3].y, 0.0f);
    // Both the first and the last column see the halved gradient, -0.375 against 2.
    EXPECT_FLOAT_EQ(n[size_t(2) * W + 0].x, unit(-hs * a / 2.0f, cell));
    EXPECT_FLOAT_EQ(n[size_t(2) * W + W - 1].x, unit(-hs * a / 2.0f, cell));
    // A plane rising with the row index tilts its normal towards row 0.
    const auto m = library_normals(*q, rising_rows, W, H, extent, hs);
    // The same slope along rows instead of columns moves the tilt from x to y.
    EXPECT_FLOAT_EQ(m[size_t(3) * W + 4].y, unit(-hs * a, cell));
    EXPECT_LT(m[size_t(3) * W + 4].y, 0.0f);

    // Flat: vertical; height scale 0: vertical; extent 0 on flat ground: the zero normal.
    const std::vector<float> flat(size_t(W) * H, 4.0f);
    // Index 5 is row 0, column 5, a cell on the top border.
    EXPECT_EQ(library_normals(*q, flat, W, H, extent, hs)[5].z, 1.0f);
    EXPECT_EQ(library_normals(*q, slope, W, H, extent, 0.0f)[5].z, 1.0f);
    const auto zero = library_normals(*q, flat, W, H, 0.0f, hs)[5];
    // With extent 0 on flat ground every component is 0, so this normal is not a unit vector.
    EXPECT_TRUE(zero.x == 0.0f && zero.y == 0.0f && zero.z == 0.0f);
}

// Shade with direct light only: the diffuse grid is the unclamped-above, unnormalised dot
// product, and the outputs are the sun term times it.
TEST_F(Surface, DiffuseLightOnPlanes) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    const int W = 6;
    struct Case {
        std::string name;
        float lx, ly, lz;
        float expected;
    };
    // Flat heights give the normal (0, 0, 1), so the diffuse value is the light's z. That is 2 for
    // the length-2 light straight up, and 0 both for a light below the horizon and for one lying
    // in the plane.
    for (const Case& c : {Case{"Unnormalised", 0.0f, 0.0f, 2.0f, 2.0f}, Case{"Below", 0.3f, 0.0f, -0.5f, 0.0f},
                          Case{"Grazing", 1.0f, 0.0f, 0.0f, 0.0f}}) {
        SCOPED_TRACE(c.name);
        LightingParameters p = lighting_test::shade_record(W, W);
        p.direct = 1;
        p.light_direction[0] = c.lx;
        p.light_direction[1] = c.ly;
        p.light_direction[2] = c.lz;
        p.sun_color[1] = 0.5f;
        lighting_test::ShadeGrids grids(std::vector<float>(W * W, 1.0f));
        // Only direct light is on, so shadow and occlusion are withheld as not needed.
        grids.give_shadow = grids.give_occlusion = false;
        ASSERT_EQ(lighting_test::shade(q.get(), grids, p), 0);
        for (size_t i = 0; i < grids.diffuse.size(); ++i) {
            ASSERT_EQ(grids.diffuse[i], c.expected);
            ASSERT_EQ(grids.r[i], c.expected);
            // Green is half of red because sun_color[1] is 0.5, while intensity, sun_strength and
            // tint stay 1.
            ASSERT_EQ(grids.g[i], 0.5f * c.expected);
        }
    }
}

// The composition over the flags, with the host's occlusion kept (so A is known) on flat
// ground lit at (0.6, 0, 0.8): diffuse 0.8 and shadow 1 wherever they are on.
TEST_F(Surface, CompositionOverTheFlags) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    const int W = 8;
    // sun is sun_color[0]·intensity·sun_strength = 2·1.5·0.5 = 1.5. sky is
    // sky_color[0]·intensity·sky_strength = 3·1.5·0.25 = 1.125, matching the record set below.
    const float sun = 2.0f * (1.5f * 0.5f), sky = 3.0f * (1.5f * 0.25f), tint = 0.5f, A = 0.75f;
    struct Case {
        int direct, sky, shadows, ao;
        float S, Aexp, D;
    };
    // S, Aexp and D are the shadow, occlusion and diffuse factors each case expects. With sky on
    // and ao off the occlusion factor is 1; with ao on it is the kept 0.75. With direct off, S is
    // 0.
    for (const Case& c : {Case{0, 0, 1, 1, 0.0f, 0.0f, 1.0f}, Case{1, 0, 0, 0, 1.0f, 0.0f, 0.8f},
                          Case{1, 0, 1, 0, 1.0f, 0.0f, 0.8f}, Case{0, 1, 0, 0, 0.0f, 1.0f, 1.0f},
                          Case{0, 1, 0, 1, 0.0f, A, 1.0f}, Case{0, 0, 0, 1, 0.0f, 0.0f, 1.0f},
                          Case{1, 1, 1, 1, 1.0f, A, 0.8f}}) {
        SCOPED_TRACE(testing::Message() << "direct " << c.direct << " sky " << c.sky << " shadows " << c.shadows
                                        << " ao " << c.ao);
        LightingParameters p = lighting_test::shade_record(W, W);
        p.direct = uint8_t(c.direct);
        p.sky = uint8_t(c.sky);
        p.shadows = uint8_t(c.shadows);
        p.ao = uint8_t(c.ao);
        p.keep_ao = 1;
        p.intensity = 1.5f;
        p.sun_strength = 0.5f;
        p.sky_strength = 0.25f;
        p.sun_color[0] = 2.0f;
        p.sky_color[0] = 3.0f;
        p.tint = tint;
        lighting_test::ShadeGrids grids(std::vector<float>(W * W, 2.0f));
        grids.occlusion.assign(grids.heights.size(), A);
        // A stage that is off needs no grid; its grid is neither read nor written.
        grids.give_diffuse = c.direct;
        grids.give_shadow = c.direct && c.shadows;
        grids.give_occlusion = c.sky && c.ao;
        ASSERT_EQ(lighting_test::shade(q.get(), grids, p), 0);
        // Worked for all flags on: (1.125·0.75 + 1.5·0.8·1)·0.5 = (0.84375 + 1.2)·0.5 = 1.021875.
        // With direct and sky both off the result is 0.
        const float expected = std::fma(sky, c.Aexp, sun * (c.D * c.S)) * tint;
        for (size_t i = 0; i < grids.r.size(); ++i) {
            ASSERT_EQ(grids.r[i], expected) << i;
            // keep_ao is set, so the occlusion grid must come back holding 0.75 in every case,
            // whether it was given or not.
            ASSERT_EQ(grids.occlusion[i], A) << "kept occlusion is not written";
            if (!grids.give_diffuse) {
                ASSERT_EQ(grids.diffuse[i], lighting_test::unwritten);
            }
            if (!grids.give_shadow) {
                ASSERT_EQ(grids.shadow[i], lighting_test::unwritten);
            }
        }
    }
}

TEST_F(Surface, TintGridsReplaceTheScalarOnlyWhenAllThreeAreGiven) {
    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    const int W = 5;
    LightingParameters p = lighting_test::shade_record(W, W);
    p.sky = 1;
    // The scalar tint is 0, so any nonzero red can only come from the tint grids.
    p.tint = 0.0f;
    // When only two grids are given, tint_b stays empty, which given() turns into null.
    for (int given = 2; given <= 3; ++given) {
        lighting_test::ShadeGrids grids(std::vector<float>(W * W, 0.0f));
        grids.tint_r = test_grids::uniform(W * W, 1, 0.5f, 2.0f);
        grids.tint_g = test_grids::uniform(W * W, 2, 0.5f, 2.0f);
        if (given == 3) grids.tint_b = test_grids::uniform(W * W, 3, 0.5f, 2.0f);
        // Copy taken before the call, to check afterwards that Shade leaves tint_r bitwise
        // unchanged.
        const auto tint_r = grids.tint_r;
        ASSERT_EQ(lighting_test::shade(q.get(), grids, p), 0);
        for (size_t i = 0; i < grids.r.size(); ++i) {
            if (given == 3) {
                ASSERT_EQ(grids.r[i], tint_r[i]);  // the sky term is 1; the scalar 0 is ignored
                ASSERT_EQ(grids.b[i], grids.tint_b[i]);
            } else {
                // With only two grids the scalar 0 applies, so every output is 0.
                ASSERT_EQ(grids.r[i], 0.0f);
            }
        }
        EXPECT_TRUE(lighting_test::same_bits(grids.tint_r, tint_r)) << "tint grids are only read";
    }
}

}  // namespace
