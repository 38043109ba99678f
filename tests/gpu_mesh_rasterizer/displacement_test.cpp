// Triplanar displacement of single vertices: which map each normal reads, the two variants'
// moves, extrapolation at the border, and clamped corners far outside the maps.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/usm_ptr.h"
#include "gpu_mesh_rasterizer/mesh_fixture.h"
#include "mesh_rasterizer/mesh_rasterizer.h"
#include "support/gpu_devices.h"

namespace {

using vec3 = mesh_rasterizer::vec3;

// Samples of the three planar maps, each row-major over the (h, w) range built in displaced.
struct Maps {
    std::vector<float> xy, xz, yz;
};

// Displaces one vertex with one normal on the host device. It returns the vertex after
// process_vertices_with_displacement, using the horizontal or full variant and the given scale and
// bias. The maps default to 4 x 4.
vec3 displaced(vec3 position, vec3 normal, Maps maps, bool horizontal, float scale, float bias, int w = 4, int h = 4) {
    auto q = gpu_test::open_queue(gpu_test::device_case::host_cpu);
    // The scale and bias set below are the only changes made to record(w, h).
    MeshRasterizerParameters p = raster_test::record(w, h);
    p.displacement_scale = scale;
    p.displacement_bias = bias;
    std::vector<vec3> v = {position}, n = {normal};
    velun::usm_ptr<vec3, 1> vg(sycl::range<1>(1), *q, v.data(), true, false);
    velun::usm_ptr<vec3, 1> ng(sycl::range<1>(1), *q, n.data(), false, true);
    // The range is rows first, (h, w), so each map is read row-major with w columns.
    const sycl::range<2> r{size_t(h), size_t(w)};
    velun::usm_ptr<float, 2> xy(r, *q, maps.xy.data(), false, true), xz(r, *q, maps.xz.data(), false, true),
        yz(r, *q, maps.yz.data(), false, true);
    if (horizontal)
        MeshRasterizer::process_vertices_with_displacement<true>(vg, ng, xy, xz, yz, *q, p);
    else
        MeshRasterizer::process_vertices_with_displacement<false>(vg, ng, xy, xz, yz, *q, p);
    // vg is reset before v[0] is read, and the result is taken from the host vector after that.
    vg = {};
    return v[0];
}

// All 16 texels of each map hold one constant, so any sample point gives that value.
Maps constant_maps(float xy, float xz, float yz) {
    return {std::vector<float>(16, xy), std::vector<float>(16, xz), std::vector<float>(16, yz)};
}

// The maps hold 0.1, 0.2 and 0.3 so that the value read shows which one a normal uses. An x normal
// reads the yz map (0.3), a y normal reads xz (0.2), and a z normal reads xy (0.1).
TEST(TriplanarDisplacement, EachAxisNormalReadsThePlanePerpendicularToIt) {
    const Maps maps = constant_maps(0.1f, 0.2f, 0.3f);
    const vec3 at{0.5f, 0.5f, 0.25f, 0};
    for (bool horizontal : {false, true}) {
        const vec3 along_x = displaced(at, {1, 0, 0, 0}, maps, horizontal, 1.0f, 0.0f);
        // x and y are converted to texel units by multiplying by the width of 4. For example, 0.5
        // moved by 0.3 becomes 0.8 * 4 = 3.2. The untouched y becomes 0.5 * 4 = 2.
        EXPECT_FLOAT_EQ(along_x.x, (0.5f + 0.3f) * 4.0f);
        EXPECT_FLOAT_EQ(along_x.y, 2.0f);
        const vec3 along_y = displaced(at, {0, 1, 0, 0}, maps, horizontal, 1.0f, 0.0f);
        EXPECT_FLOAT_EQ(along_y.y, (0.5f + 0.2f) * 4.0f);
    }
    // Upward normal: the full variant lifts z by the xy sample; the horizontal one never moves z.
    EXPECT_FLOAT_EQ(displaced(at, {0, 0, 1, 0}, maps, false, 2.0f, 0.05f).z, 0.25f + 2.0f * (0.05f + 0.1f));
    const vec3 flat = displaced(at, {0, 0, 1, 0}, maps, true, 2.0f, 0.05f);
    EXPECT_FLOAT_EQ(flat.z, 0.25f);
    EXPECT_FLOAT_EQ(flat.x, 2.0f);
}

TEST(TriplanarDisplacement, HorizontalVariantMovesAlongTheUnitHorizontalNormal) {
    const Maps maps = constant_maps(0.0f, 0.7f, 0.0f);
    // Weights |3|/7 and |4|/7; the move is along (0.6, 0.8) by scale * D.
    const vec3 v = displaced({0.5f, 0.5f, 0.0f, 0}, {3, 4, 0, 0}, maps, true, 1.0f, 0.0f);
    const float d = (4.0f / 7.0f) * 0.7f;
    EXPECT_NEAR(v.x, (0.5f + d * 0.6f) * 4.0f, 1e-5f);
    EXPECT_NEAR(v.y, (0.5f + d * 0.8f) * 4.0f, 1e-5f);
}

TEST(TriplanarDisplacement, ZeroNormalOnlyConvertsAndBorderTexelsExtrapolate) {
    Maps maps = constant_maps(0.0f, 0.0f, 0.0f);
    // Despite a scale of 3 and a bias of 1, a zero normal moves nothing. x and y are only
    // multiplied by 4, and z keeps 0.5.
    const vec3 still = displaced({0.25f, 0.75f, 0.5f, 0}, {0, 0, 0, 0}, maps, false, 3.0f, 1.0f);
    EXPECT_FLOAT_EQ(still.x, 1.0f);
    EXPECT_FLOAT_EQ(still.y, 3.0f);
    EXPECT_FLOAT_EQ(still.z, 0.5f);
    // At x = 0 the column coordinate is -0.5: 1.5 x first texel - 0.5 x second.
    maps.xy = {2, 4, 0, 0, 2, 4, 0, 0, 2, 4, 0, 0, 2, 4, 0, 0};
    const vec3 lifted = displaced({0.0f, 0.5f, 0.0f, 0}, {0, 0, 1, 0}, maps, false, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(lifted.z, 1.5f * 2.0f - 0.5f * 4.0f);
}

TEST(TriplanarDisplacement, CoordinatesFarOutsideTheMapsReadInside) {
    Maps maps = constant_maps(0.5f, 0.5f, 0.5f);
    // Corners far outside take the nearest border texel: the sample stays 0.5.
    for (float z : {-1e9f, -3.0f, 7.0f, 1e30f}) {
        const vec3 v = displaced({1e20f, -1e20f, z, 0}, {0, 0, 1, 0}, maps, false, 1.0f, 0.0f);
        EXPECT_FLOAT_EQ(v.z, z + 0.5f) << z;
    }
    // A NaN z must stay NaN even though the normal has x, y and z parts.
    const vec3 nan_z = displaced({0.5f, 0.5f, NAN, 0}, {1, 1, 1, 0}, maps, false, 1.0f, 0.0f);
    EXPECT_TRUE(std::isnan(nan_z.z));
    // (5, -2.5) becomes (20, -10) in texel units, outside the 4 x 4 maps on both axes. It still
    // reads 0.5, so z goes from 3 to 3.5.
    const vec3 v = displaced({5.0f, -2.5f, 3.0f, 0}, {0, 0, 1, 0}, maps, false, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(v.z, 3.5f);
}

}  // namespace
