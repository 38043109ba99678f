// The rasterisers on small launches: the worked triangles, the size limit, values, and the
// three families against the twin on every device and thread count.
#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/usm_ptr.h"
#include "gpu_mesh_rasterizer/mesh_fixture.h"
#include "mesh_rasterizer/device_math.h"
#include "mesh_rasterizer/mesh_rasterizer.h"
#include "support/gpu_devices.h"

namespace {

namespace hst = hostsycl::testing;
using gpu_test::DeviceTest;
using raster_test::same_bits;
using vec3 = mesh_rasterizer::vec3;
using uvec3 = mesh_rasterizer::uvec3;

// Selects the entry point: render with a size limit for pixel_list, render3_cpu for
// per_triangle_cpu, and render3 for per_triangle_groups.
enum class Family { pixel_list, per_triangle_cpu, per_triangle_groups };

// Draws grid-space triangles into a w x h grid starting at `fill`, keeping the maximum.
struct Drawn {
    std::vector<float> heights, values;
};

Drawn draw(sycl::queue& q, std::vector<vec3> v, std::vector<uvec3> t, int w, int h, Family family,
           float max_side = 16384.0f, float fill = -1.0f, bool keep_max = true) {
    MeshRasterizerParameters p = raster_test::record(w, h);
    // Heights start at fill and values at -2, so cells that no triangle wrote can be told apart
    // afterwards.
    std::vector<float> heights(size_t(w) * h, fill), values(size_t(w) * h, -2.0f);
    velun::usm_ptr<vec3, 1> vertices(sycl::range<1>(v.size()), q, v.data(), false, false);
    velun::usm_ptr<uvec3, 1> triangles(sycl::range<1>(t.size()), q, t.data(), false, false);
    const sycl::range<2> r{size_t(h), size_t(w)};
    velun::usm_ptr<float, 2> hg(r, q, heights.data(), true, true), vg(r, q, values.data(), true, true);
    {
        // Scoped so the rasterizer is gone before hg and vg are reset; that reset is what brings
        // the results into heights and values.
        MeshRasterizer m(q, &p, hg, vg, &vertices, &triangles, testing_bridge::make_bridge());
        switch (family) {
            case Family::pixel_list:
                // keep_max only switches the pixel-list render's first template argument; the
                // per-triangle families ignore both keep_max and max_side.
                if (keep_max)
                    m.render<true, true, true, false>(max_side);
                else
                    m.render<false, true, true, false>(max_side);
                break;
            case Family::per_triangle_cpu: m.render3_cpu<true, false, true, false>(); break;
            case Family::per_triangle_groups: m.render3<true, false, true, false>(); break;
        }
        q.wait_and_throw();
    }
    hg = {};
    vg = {};
    return {heights, values};
}

class Render : public DeviceTest {};

TEST_F(Render, HypotenuseTriangleCoversItsCellsWithGrownHeights) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    const std::vector<vec3> v = {{0, 0, 0, 0}, {4, 0, 4, 0}, {0, 4, 0, 0}};
    for (Family f : {Family::pixel_list, Family::per_triangle_cpu}) {
        const Drawn d = draw(*q, v, {{{0, 2, 1}, 0}}, 6, 6, f);
        // The grown hypotenuse is x + y ≈ 4.0067, so a cell centre (x+0.5, y+0.5) is inside when x
        // + y ≤ 3. That gives 4 cells in row 0, down to none from row 4 on.
        const int covered_per_row[6] = {4, 3, 2, 1, 0, 0};
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 6; ++x)
                EXPECT_EQ(d.heights[size_t(y) * 6 + x] != -1.0f, x < covered_per_row[y]) << x << "," << y;
        // Each step along x adds about 4/4.02 ≈ 0.995, the slope over the grown footprint, so
        // 0.5041 + 0.995 ≈ 1.4992.
        const float row0[4] = {0.5041f, 1.4992f, 2.4942f, 3.4892f};
        for (int x = 0; x < 4; ++x) EXPECT_NEAR(d.heights[size_t(x)], row0[x], 1e-4f) << x;
    }
}

TEST_F(Render, GrowthReachesTheNextCellCentreOnlyFromFarEnough) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    // Growth moves the hypotenuse to x + y = 1.001667 * reach, and cell 3's centre needs x + y =
    // 4. Reach must therefore be at least about 3.9933: 3.995 gets there and 3.99 does not.
    for (const auto& [reach, covered] : {std::pair{3.995f, true}, std::pair{3.99f, false}}) {
        const std::vector<vec3> v = {{0, 0, 1, 0}, {reach, 0, 1, 0}, {0, reach, 1, 0}};
        const Drawn d = draw(*q, v, {{{0, 2, 1}, 0}}, 5, 5, Family::pixel_list);
        EXPECT_EQ(d.heights[3] != -1.0f, covered) << reach;
    }
}

TEST_F(Render, TriangleValuesFollowTheirIndex) {
    EXPECT_NEAR(mesh_rasterizer::triangle_value(0), 0.78876835f, 1e-7f);
    EXPECT_NEAR(mesh_rasterizer::triangle_value(1), 0.35340139f, 1e-7f);
    EXPECT_NEAR(mesh_rasterizer::triangle_value(2), 0.70680279f, 1e-7f);
}

TEST_F(Render, BoxesAtTheSizeLimitAreDroppedWhole) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    // With a limit of 64 a box of 64 x 64 candidates is dropped, one of 63 x 64 drawn.
    for (const auto& [x_extent, drawn] : {std::pair{63.0f, false}, std::pair{62.0f, true}}) {
        const std::vector<vec3> v = {{0, 0, 1, 0}, {x_extent, 0, 1, 0}, {0, 63, 1, 0}};
        const Drawn d = draw(*q, v, {{{0, 2, 1}, 0}}, 8, 8, Family::pixel_list, 64.0f);
        // The triangle is level at z = 1, so a drawn cell 0 reads 1, while a dropped triangle
        // leaves the fill of -1.
        EXPECT_EQ(d.heights[0] == 1.0f, drawn) << x_extent;
    }
}

TEST_F(Render, OutsideCollinearCulledAndUnusableTrianglesDrawNothing) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    const float big = 3e9f, nan = NAN;
    const std::vector<std::vector<vec3>> cases = {
        {{-9, -9, 1, 0}, {-5, -9, 1, 0}, {-9, -5, 1, 0}},     // left of and above the grid
        {{20, 1, 1, 0}, {30, 1, 1, 0}, {20, 6, 1, 0}},        // right of it
        {{1, 1, 1, 0}, {3, 3, 1, 0}, {5, 5, 1, 0}},           // collinear
        {{1, 1, 1, 0}, {big, 1, 1, 0}, {1, big, 1, 0}},       // beyond the 32-bit range
        {{1, 1, 1, 0}, {nan, 1, 1, 0}, {1, 4, 1, 0}},         // not a number
    };
    for (Family f : {Family::pixel_list, Family::per_triangle_cpu, Family::per_triangle_groups}) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Drawn d = draw(*q, cases[i], {{{0, 2, 1}, 0}}, 8, 8, f);
            // ASSERT ends the whole test at the first cell that any case drew.
            for (float h : d.heights) ASSERT_EQ(h, -1.0f) << "case " << i << " family " << int(f);
        }
    }
    // Counter-clockwise seen from +z: the per-triangle family skips it, the pixel list draws it.
    const std::vector<vec3> v = {{0, 0, 1, 0}, {4, 0, 1, 0}, {0, 4, 1, 0}};
    // Order 0, 1, 2 gives (0,0), (4,0), (0,4), with signed area 16 > 0, which the per-triangle
    // family skips; order 0, 2, 1 flips the sign and is drawn.
    EXPECT_EQ(draw(*q, v, {{{0, 1, 2}, 0}}, 8, 8, Family::per_triangle_cpu).heights[0], -1.0f);
    EXPECT_EQ(draw(*q, v, {{{0, 2, 1}, 0}}, 8, 8, Family::per_triangle_cpu).heights[0], 1.0f);
    EXPECT_EQ(draw(*q, v, {{{0, 1, 2}, 0}}, 8, 8, Family::pixel_list).heights[0], 1.0f);
}

TEST_F(Render, MaximumKeepsHigherCellsAndTheirValues) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    const std::vector<vec3> v = {{0, 0, 0.5f, 0}, {8, 0, 0.5f, 0}, {0, 8, 0.5f, 0}};
    // The fill of 2 is above the level 0.5 triangle, so keeping the maximum leaves every height at
    // 2 and every value at the untouched -2.
    const Drawn high = draw(*q, v, {{{0, 2, 1}, 0}}, 8, 8, Family::pixel_list, 16384.0f, 2.0f);
    for (size_t i = 0; i < high.heights.size(); ++i) {
        EXPECT_EQ(high.heights[i], 2.0f);
        EXPECT_EQ(high.values[i], -2.0f);
    }
    // With keep_max false, the store overwrites cell 0 with 0.5 and with triangle 0's value.
    const Drawn stored = draw(*q, v, {{{0, 2, 1}, 0}}, 8, 8, Family::pixel_list, 16384.0f, 2.0f, false);
    EXPECT_EQ(stored.heights[0], 0.5f);
    EXPECT_EQ(stored.values[0], naive::twin_value(0));
}

struct DeviceCase {
    const char* name;
    gpu_test::device_case device;
    // Passed to set_thread_count before the queue is opened.
    size_t threads;
};

class RenderTwin : public gpu_test::DeviceTestWithParam<DeviceCase> {};

// A fitted bumpy terrain: every family keeps the same maximum as the twin, bit for bit.
TEST_P(RenderTwin, FamiliesEqualTheTwin) {
    const DeviceCase c = GetParam();
    hst::set_thread_count(c.threads);
    hst::simulated_device spec;
    spec.kind = hst::device_kind::discrete_gpu;
    spec.sub_group_sizes = {8, 32};
    // The host case opens its own queue; the other cases add a simulated discrete GPU with
    // sub-group sizes 8 and 32 and queue onto it.
    auto q = c.device == gpu_test::device_case::host_cpu ? gpu_test::open_queue(c.device)
                                                          : velun::make_device_queue(hst::add_device(spec));
    raster_test::OwnedMesh mesh = raster_test::terrain_mesh(9, 5);
    MeshRasterizerParameters p = raster_test::record(37, 29);
    p.rotation_z = 20.0f;
    p.scale = 1.3f;
    // The twin fits the 81 vertices on the host, and those same points go to the device, so only
    // the drawing is compared, not the fit.
    const auto points = naive::fit(mesh.points(), p);
    std::vector<vec3> v;
    for (const auto& x : points) v.push_back({x.x, x.y, x.z, 0});
    naive::Raster twin{37, 29, std::vector<float>(37 * 29, -1.0f), std::vector<float>(37 * 29, -2.0f)};
    naive::draw(twin, points, mesh.indices(), true);
    // More than 500 of the 37 * 29 = 1073 cells must be covered, so the comparison is not between
    // two mostly empty grids.
    ASSERT_GT(std::count_if(twin.heights.begin(), twin.heights.end(), [](float v) { return v != -1.0f; }), 500);
    const Drawn list = draw(*q, v, mesh.triangles, 37, 29, Family::pixel_list);
    EXPECT_TRUE(same_bits(list.heights, twin.heights));
    // The per-triangle families cull by winding, so they are matched against a twin drawn with
    // culling on and no values.
    naive::Raster culled{37, 29, std::vector<float>(37 * 29, -1.0f), {}};
    naive::draw(culled, points, mesh.indices(), true, true);
    for (Family f : {Family::per_triangle_cpu, Family::per_triangle_groups})
        EXPECT_TRUE(same_bits(draw(*q, v, mesh.triangles, 37, 29, f).heights, culled.heights)) << int(f);
}

// Three parameter sets: one host thread, eight host threads, and the simulated GPU with eight
// threads; the lambda names each instance after its name field.
INSTANTIATE_TEST_SUITE_P(Devices, RenderTwin,
                         ::testing::Values(DeviceCase{"HostOneThread", gpu_test::device_case::host_cpu, 1},
                                           DeviceCase{"HostEightThreads", gpu_test::device_case::host_cpu, 8},
                                           DeviceCase{"DiscreteGpu", gpu_test::device_case::discrete_gpu, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
