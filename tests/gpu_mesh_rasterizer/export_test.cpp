// The four exports driven as a host drives them: against the twin, their refusals, memory
// figures and the frame's result codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <velun/velun_gpu.h>

#include "gpu_mesh_rasterizer/mesh_fixture.h"
#include "support/gpu_devices.h"

namespace {

namespace hst = hostsycl::testing;
using gpu_test::device_case;
using raster_test::OwnedMesh;
using raster_test::record;
using raster_test::same_bits;

// A deterministic row-major grid of w * h values, uniform in [lo, hi) from mt19937. The same seed
// always gives the same grid.
std::vector<float> noise_grid(int w, int h, uint32_t seed, float lo = 0.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> g(size_t(w) * h);
    for (float& v : g) v = d(rng);
    return g;
}

// Compares element by element up to a.size(). b must be at least as long as a.
int changed_cells(const std::vector<float>& a, const std::vector<float>& b) {
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

// Each test gets a bridge from testing_bridge. calls() returns what the recorder logged under a
// slot name, such as "allocated" or "error".
class RasterizerExport : public gpu_test::DeviceTestWithParam<device_case> {
protected:
    InteropBridge bridge = testing_bridge::make_bridge();
    std::vector<testing_bridge::Call> calls(const char* slot) { return testing_bridge::recorder().of(slot); }
};

// The non-default rotation, scale and offset must pass through naive::fit exactly as they do
// through the export.
TEST_P(RasterizerExport, RenderMeshEqualsTheTwinAndKeepsTheRecord) {
    auto q = gpu_test::open_queue(GetParam());
    OwnedMesh mesh = raster_test::terrain_mesh(12, 3);
    MeshRasterizerParameters p = record(48, 40);
    p.rotation_x = 10.0f;
    p.scale = 0.8f;
    p.offset_x = 0.1f;
    std::vector<float> heights = noise_grid(48, 40, 1, 0.0f, 0.6f), values(48 * 40, -5.0f);
    naive::Raster twin{48, 40, heights, values};
    naive::draw(twin, naive::fit(mesh.points(), p), mesh.indices(), true);
    ASSERT_GT(changed_cells(heights, twin.heights), 400) << "the mesh must raise much of the grid";

    // A return of 0 means success. The record's width must stay 48 because supersample is not set.
    ASSERT_EQ(MeshRasterizer_RenderMesh(q.get(), mesh.get(), heights.data(), values.data(), &p, &bridge), 0);
    EXPECT_TRUE(same_bits(heights, twin.heights));
    EXPECT_TRUE(same_bits(values, twin.values));
    EXPECT_EQ(p.width, 48);
    // One progress report, no cancellation queries, and exactly one allocated/released pair with
    // matching figures.
    EXPECT_EQ(calls("progress").size(), 1u);
    EXPECT_EQ(calls("is_cancelled").size(), 0u);
    ASSERT_EQ(calls("allocated").size(), 1u);
    EXPECT_EQ(calls("released").size(), 1u);
    EXPECT_EQ(calls("allocated")[0].value, calls("released")[0].value);

    // The same triangles in reverse order keep the same maximum.
    std::vector<float> again = noise_grid(48, 40, 1, 0.0f, 0.6f);
    std::reverse(mesh.triangles.begin(), mesh.triangles.end());
    // Here the values grid is null and only heights are written. Reversed order must still give
    // the twin's heights, since each cell keeps the maximum.
    ASSERT_EQ(MeshRasterizer_RenderMesh(q.get(), mesh.get(), again.data(), nullptr, &p, &bridge), 0);
    EXPECT_TRUE(same_bits(again, twin.heights));
}

// With supersample set, the export draws at twice the size and writes each 2 x 2 block's mean back
// into the 20 x 14 grid. The record it returns keeps the doubled 40 x 28 size.
TEST_P(RasterizerExport, SupersampledRenderAveragesBackAndLeavesTheRecordDoubled) {
    auto q = gpu_test::open_queue(GetParam());
    OwnedMesh mesh = raster_test::terrain_mesh(6, 9);
    MeshRasterizerParameters p = record(20, 14);
    p.supersample = 1;
    std::vector<float> heights(20 * 14, 0.25f);
    MeshRasterizerParameters doubled = p;
    doubled.width = 40;
    doubled.height = 28;
    naive::Raster fine{40, 28, std::vector<float>(40 * 28, 0.25f), {}};
    naive::draw(fine, naive::fit(mesh.points(), doubled), mesh.indices(), true);

    ASSERT_EQ(MeshRasterizer_RenderMesh(q.get(), mesh.get(), heights.data(), nullptr, &p, &bridge), 0);
    EXPECT_EQ(p.width, 40);
    EXPECT_EQ(p.height, 28);
    for (int y = 0; y < 14; ++y) {
        for (int x = 0; x < 20; ++x) {
            auto at = [&](int xx, int yy) { return fine.heights[size_t(yy) * 40 + xx]; };
            // The four fine cells are summed in this order and then multiplied by 0.25, the order
            // the bitwise ASSERT_EQ relies on. For example, cell (3, 2) averages fine cells (6,
            // 4), (7, 4), (6, 5) and (7, 5).
            const float mean = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) *
                               0.25f;
            ASSERT_EQ(heights[size_t(y) * 20 + x], mean) << x << "," << y;
        }
    }
}

// 60 random points on the plane z = 0.1x + 0.2y with x and y in [2, 30). Heights start at 100,
// higher than the plane anywhere inside, so every covered cell must come down to the plane.
TEST_P(RasterizerExport, PointCloudStoresThePlaneOverHigherCells) {
    auto q = gpu_test::open_queue(GetParam());
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> d(2.0f, 30.0f);
    std::vector<float> points;
    for (int i = 0; i < 60; ++i) {
        const float x = d(rng), y = d(rng);
        points.insert(points.end(), {x, y, 0.1f * x + 0.2f * y});
    }
    MeshRasterizerParameters p = record(32, 32);
    p.point_count = 60;
    std::vector<float> heights(32 * 32, 100.0f), values(32 * 32, -1.0f);
    ASSERT_EQ(MeshRasterizer_RenderPointCloud(q.get(), points.data(), heights.data(), values.data(), &p, &bridge), 0);
    int covered = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const size_t i = size_t(y) * 32 + x;
            // An untouched cell keeps both its height of 100 and its value of -1.
            if (heights[i] == 100.0f) {
                EXPECT_EQ(values[i], -1.0f);
                continue;
            }
            ++covered;
            // The plane is sampled at the cell centre, (x + 0.5, y + 0.5), within 0.03.
            EXPECT_NEAR(heights[i], 0.1f * (x + 0.5f) + 0.2f * (y + 0.5f), 0.03f) << x << "," << y;
            EXPECT_GE(values[i], 0.0f);
            EXPECT_LE(values[i], 1.0f);
        }
        // All points have x >= 2, so the triangulation never reaches column 0.
        EXPECT_EQ(heights[size_t(y) * 32], 100.0f) << "column 0 lies outside the hull";
    }
    EXPECT_GT(covered, 300);
}

TEST_P(RasterizerExport, TriplanarWithoutDisplacementOnlyConvertsAndAxisNormalsPickTheirMap) {
    auto q = gpu_test::open_queue(GetParam());
    OwnedMesh mesh = raster_test::terrain_mesh(7, 2);
    // z is halved and height_scale is set to 0.5, so the twin's division by 0.5 brings the heights
    // back to the mesh's original range.
    for (MeshVec3& v : mesh.vertices) v.z *= 0.5f;
    mesh.normals.assign(mesh.vertices.size(), MeshVec3{0, 0, 1, 0});
    const int w = 24, h = 20;
    const std::vector<float> xy(size_t(w) * h, 0.5f), zero(size_t(w) * h, 0.0f);
    // The first pass uses the horizontal variant with a scale of 0, so nothing moves. The second
    // uses the full variant with a scale of 2, lifting z by 2 * (0.1 + 0.5) = 1.2 before dividing
    // by 0.5.
    for (const auto& [scale, horizontal] : {std::pair{0.0f, true}, std::pair{2.0f, false}}) {
        MeshRasterizerParameters p = record(w, h);
        p.height_scale = 0.5f;
        p.displacement_scale = scale;
        p.displacement_bias = 0.1f;
        p.horizontal_displacement = horizontal;
        std::vector<float> heights(size_t(w) * h, 0.0f);
        // Normal (0, 0, 1): the full variant moves z by scale * (bias + xy sample) only.
        std::vector<naive::V3> moved;
        for (const MeshVec3& v : mesh.vertices)
            moved.push_back({v.x * float(w), v.y * float(h), (v.z + scale * (0.1f + 0.5f)) * (1.0f / 0.5f)});
        naive::Raster twin{w, h, heights, {}};
        naive::draw(twin, moved, mesh.indices(), true, true);
        ASSERT_GT(changed_cells(heights, twin.heights), w * h / 2);
        // The xz and yz maps are all zero. Only the xy map, at 0.5, can feed the upward normals.
        ASSERT_EQ(MeshRasterizer_RenderMeshWithTriplanarDisplacement(q.get(), mesh.get(), heights.data(), xy.data(),
                                                                     zero.data(), zero.data(), &p, &bridge),
                  0);
        EXPECT_TRUE(same_bits(heights, twin.heights)) << "scale " << scale;
    }
}

// A flat square at z = 0.5, made of two triangles, over three height fields. The export must leave
// the heights grid bit-identical and report every texel inside the box from 0 to w - 1 by 0 to h -
// 1.
TEST_P(RasterizerExport, TangentBakingOfAFlatMeshOverFlatAndRisingFields) {
    auto q = gpu_test::open_queue(GetParam());
    OwnedMesh mesh;
    mesh.vertices = {{0, 0, 0.5f, 0}, {1, 0, 0.5f, 0}, {0, 1, 0.5f, 0}, {1, 1, 0.5f, 0}};
    mesh.triangles = {{{0, 2, 1}, 0}, {{1, 2, 3}, 0}};
    const int w = 16, h = 12;
    struct Case {
        const char* name;
        float dx, dy;
    };
    for (const Case& c : {Case{"flat", 0, 0}, Case{"rising in x", 0.01f, 0}, Case{"rising in y", 0, 0.01f}}) {
        MeshRasterizerParameters p = record(w, h);
        p.height_scale = 0.05f;
        std::vector<float> heights(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) heights[size_t(y) * w + x] = 0.5f + c.dx * x + c.dy * y;
        const std::vector<float> field = heights;
        std::vector<float> r(heights.size(), -1), g(heights.size(), -1), b(heights.size(), -1);
        std::vector<MeshRasterizerVec2> texels(heights.size(), MeshRasterizerVec2{-1, -1});
        ASSERT_EQ(MeshRasterizer_ComputeTangentSpaceNormals(q.get(), mesh.get(), heights.data(), r.data(), g.data(),
                                                            b.data(), texels.data(), &p, &bridge),
                  0)
            << c.name;
        EXPECT_TRUE(same_bits(heights, field));
        for (size_t i = 0; i < heights.size(); ++i) {
            ASSERT_GE(texels[i].x, 0.0f);
            ASSERT_LE(texels[i].x, float(w - 1));
            ASSERT_GE(texels[i].y, 0.0f);
            ASSERT_LE(texels[i].y, float(h - 1));
            // The flat field gives the encoded flat normal (0.5, 0.5, 1). A field rising in x must
            // push red below 0.5, and one rising in y must push green above 0.5.
            if (c.dx == 0 && c.dy == 0) {
                EXPECT_NEAR(r[i], 0.5f, 1e-5f) << i;
                EXPECT_NEAR(g[i], 0.5f, 1e-5f) << i;
                EXPECT_NEAR(b[i], 1.0f, 1e-5f) << i;
            } else if (c.dx != 0) {
                EXPECT_LT(r[i], 0.5f) << i;
            } else {
                EXPECT_GT(g[i], 0.5f) << i;
            }
        }
    }
}

TEST_P(RasterizerExport, UncoveredTexelsGetTheFlatNormalAndTheirOwnCentre) {
    auto q = gpu_test::open_queue(GetParam());
    // The triangle covers x + y <= 0.5 in unit coordinates, which is x + y <= 4 in texels. Both
    // texels checked below lie outside it.
    OwnedMesh mesh;  // one triangle over the lower-left half only
    mesh.vertices = {{0, 0, 0.5f, 0}, {0.5f, 0, 0.5f, 0}, {0, 0.5f, 0.5f, 0}};
    mesh.triangles = {{{0, 2, 1}, 0}};
    MeshRasterizerParameters p = record(8, 8);
    std::vector<float> heights(64, 0.5f), r(64), g(64), b(64);
    std::vector<MeshRasterizerVec2> texels(64);
    ASSERT_EQ(MeshRasterizer_ComputeTangentSpaceNormals(q.get(), mesh.get(), heights.data(), r.data(), g.data(),
                                                        b.data(), texels.data(), &p, &bridge),
              0);
    const size_t far = 7 * 8 + 7;
    EXPECT_EQ(r[far], 0.5f);
    EXPECT_EQ(g[far], 0.5f);
    EXPECT_EQ(b[far], 1.0f);
    // Texel (5, 6) keeps its unclamped centre, (5.5, 6.5), because that is already inside the box.
    EXPECT_EQ(texels[far].x, 7.0f);  // 7.5 clamped into the box
    EXPECT_EQ(texels[6 * 8 + 5].x, 5.5f);
    EXPECT_EQ(texels[6 * 8 + 5].y, 6.5f);
}

// Empty meshes draw nothing and succeed: the grids keep every bit, the tangent baking finds every
// texel uncovered, and the supersampling exports still leave the record doubled.
TEST_P(RasterizerExport, MeshesWithoutTrianglesDrawNothing) {
    auto q = gpu_test::open_queue(GetParam());
    // Normals are filled so that the triplanar export is not refused for lacking them. Each of the
    // four records below lacks triangles in a different way.
    OwnedMesh vertices_only = raster_test::terrain_mesh(3, 5);
    vertices_only.normals.assign(vertices_only.vertices.size(), MeshVec3{0, 0, 1, 0});
    MeshVec3 one_vertex{0.5f, 0.5f, 0.5f, 0.0f};
    MeshTriangle one_triangle{{0, 0, 0}, 0};
    struct Mesh {
        const char* name;
        InteropMesh record;
    };
    // Zero-initialised: null arrays and counts of 0.
    InteropMesh unreadable_obj{};  // what MeshPort_Load hands out for an OBJ it cannot read
    InteropMesh allocated_empty{};  // two allocated arrays with counts 0
    allocated_empty.vertices = &one_vertex;
    allocated_empty.triangles = &one_triangle;
    allocated_empty.normals = &one_vertex;
    // Copies of the terrain record. One keeps its triangle pointer but has a count of 0; the other
    // has a null pointer and a count of 0.
    InteropMesh no_triangle_array = *vertices_only.get();
    no_triangle_array.triangles = nullptr;
    no_triangle_array.triangle_count = 0;
    InteropMesh empty_triangle_array = *vertices_only.get();
    empty_triangle_array.triangle_count = 0;
    const Mesh meshes[] = {{"null arrays", unreadable_obj},
                           {"allocated empty arrays", allocated_empty},
                           {"vertices, null triangle array", no_triangle_array},
                           {"vertices, allocated empty triangle array", empty_triangle_array}};

    enum class Export { render, render_supersampled, triplanar, triplanar_supersampled, tangents };
    const Export exports[] = {Export::render, Export::render_supersampled, Export::triplanar,
                              Export::triplanar_supersampled, Export::tangents};
    const int w = 10, h = 7;
    const std::vector<float> field = noise_grid(w, h, 8, -3.0f, 3.0f), start_values = noise_grid(w, h, 9);
    const std::vector<float> maps(size_t(w) * h, 0.25f);
    for (const Mesh& m : meshes) {
        for (Export e : exports) {
            // The names are indexed by int(e), so their order must match the enumerators in
            // Export.
            static const char* const export_names[] = {"RenderMesh", "RenderMesh supersampled", "triplanar",
                                                       "triplanar supersampled", "tangent normals"};
            const std::string name = std::string(m.name) + ", " + export_names[int(e)];
            MeshRasterizerParameters p = record(w, h);
            p.supersample = e == Export::render_supersampled || e == Export::triplanar_supersampled;
            std::vector<float> heights = field, values = start_values;
            std::vector<float> r(heights.size(), -1), g(heights.size(), -1), b(heights.size(), -1);
            std::vector<MeshRasterizerVec2> texels(heights.size(), MeshRasterizerVec2{-1, -1});
            // The recorder is cleared before each call, so the checks on allocated and released
            // counts below apply to this call alone.
            testing_bridge::reset();
            int result = -1;
            switch (e) {
                case Export::render:
                case Export::render_supersampled:
                    result = MeshRasterizer_RenderMesh(q.get(), &m.record, heights.data(), values.data(), &p, &bridge);
                    break;
                case Export::triplanar:
                case Export::triplanar_supersampled:
                    result = MeshRasterizer_RenderMeshWithTriplanarDisplacement(
                        q.get(), &m.record, heights.data(), maps.data(), maps.data(), maps.data(), &p, &bridge);
                    break;
                case Export::tangents:
                    result = MeshRasterizer_ComputeTangentSpaceNormals(q.get(), &m.record, heights.data(), r.data(),
                                                                       g.data(), b.data(), texels.data(), &p, &bridge);
                    break;
            }
            ASSERT_EQ(result, 0) << name;
            EXPECT_TRUE(calls("error").empty()) << name;
            EXPECT_TRUE(same_bits(heights, field)) << name;
            EXPECT_TRUE(same_bits(values, start_values)) << name;
            EXPECT_EQ(p.width, p.supersample ? 2 * w : w) << name;
            EXPECT_EQ(p.height, p.supersample ? 2 * h : h) << name;
            ASSERT_EQ(calls("allocated").size(), 1u);
            ASSERT_EQ(calls("released").size(), 1u);
            EXPECT_EQ(calls("allocated")[0].value, calls("released")[0].value);
            if (e != Export::tangents) continue;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const size_t i = size_t(y) * w + x;
                    EXPECT_EQ(r[i], 0.5f) << name;
                    EXPECT_EQ(g[i], 0.5f) << name;
                    EXPECT_EQ(b[i], 1.0f) << name;
                    // The texel's own centre, inside the box 0 .. w - 1 by 0 .. h - 1.
                    EXPECT_EQ(texels[i].x, std::min(x + 0.5f, float(w - 1))) << name;
                    EXPECT_EQ(texels[i].y, std::min(y + 0.5f, float(h - 1))) << name;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, RasterizerExport,
                         ::testing::Values(device_case::host_cpu, device_case::discrete_gpu),
                         [](const auto& info) { return gpu_test::name_of(info.param); });

class RasterizerRefusal : public gpu_test::DeviceTest {
protected:
    InteropBridge bridge = testing_bridge::make_bridge();
};

// Each refused call: 3, a text, grids untouched, memory balanced.
TEST_F(RasterizerRefusal, BadMeshesAndGridsAreRefusedBeforeAnythingIsWritten) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    struct Case {
        const char* name;
        // A function pointer, not a std::function, so each case's lambda must not capture.
        void (*spoil)(InteropMesh&);
        const char* text;
    };
    // The pointer to spare_triangle outlives the lambda call, and a captureless lambda can use it
    // only because it is static.
    static MeshTriangle spare_triangle{{0, 1, 2}, 0};
    const Case cases[] = {
        {"index past the vertices", [](InteropMesh& m) { m.triangles[3].v[1] = m.vertex_count; },
         "Error: a triangle index is outside the mesh's vertices"},
        {"vertex not finite", [](InteropMesh& m) { m.vertices[2].z = NAN; }, "Error: a mesh vertex is not finite"},
        {"infinite vertex", [](InteropMesh& m) { m.vertices[0].x = INFINITY; }, "Error: a mesh vertex is not finite"},
        {"triangle count, null triangle array", [](InteropMesh& m) { m.triangles = nullptr; },
         "Error: the mesh has no triangles"},
        {"triangles over no vertices",
         [](InteropMesh& m) {
             m.vertices = nullptr;
             m.vertex_count = 0;
             m.normals = nullptr;
         },
         "Error: the mesh has no vertices"},
        {"triangles over an allocated empty vertex array", [](InteropMesh& m) { m.vertex_count = 0; },
         "Error: the mesh has no vertices"},
        {"vertex count, null vertex array",
         [](InteropMesh& m) {
             m.vertices = nullptr;
             m.triangles = nullptr;
             m.triangle_count = 0;
         },
         "Error: the mesh has no vertices"},
        {"one triangle, null vertex array",
         [](InteropMesh& m) {
             m.vertices = nullptr;
             m.triangles = &spare_triangle;
             m.triangle_count = 1;
         },
         "Error: the mesh has no vertices"},
    };
    const std::vector<float> start(16 * 16, 7.0f);
    for (const Case& c : cases) {
        OwnedMesh mesh = raster_test::terrain_mesh(4, 1);
        // Normals are given so that the triplanar export has only the spoiled field to object to.
        // A mesh without normals is refused with its own text, as in MissingPiecesAndPointClouds.
        mesh.normals.assign(mesh.vertices.size(), MeshVec3{0, 0, 1, 0});
        InteropMesh spoiled = *mesh.get();
        c.spoil(spoiled);
        std::vector<float> heights = start, other = start, r = start, g = start, b = start;
        std::vector<MeshRasterizerVec2> texels(256);
        MeshRasterizerParameters p = record(16, 16);
        testing_bridge::reset();
        EXPECT_EQ(MeshRasterizer_RenderMesh(q.get(), &spoiled, heights.data(), other.data(), &p, &bridge), 3) << c.name;
        EXPECT_EQ(MeshRasterizer_RenderMeshWithTriplanarDisplacement(q.get(), &spoiled, heights.data(), other.data(),
                                                                     other.data(), other.data(), &p, &bridge),
                  3)
            << c.name;
        EXPECT_EQ(MeshRasterizer_ComputeTangentSpaceNormals(q.get(), &spoiled, heights.data(), r.data(), g.data(),
                                                            b.data(), texels.data(), &p, &bridge),
                  3)
            << c.name;
        EXPECT_EQ(heights, start) << c.name;
        EXPECT_EQ(other, start) << c.name;
        EXPECT_EQ(r, start) << c.name;
        const auto errors = testing_bridge::recorder().of("error");
        // One error per export, three in all, each carrying the same text.
        ASSERT_EQ(errors.size(), 3u) << c.name;
        for (const auto& e : errors) EXPECT_EQ(e.text, c.text) << c.name;
        EXPECT_EQ(testing_bridge::recorder().of("allocated").size(), 3u);
        EXPECT_EQ(testing_bridge::recorder().of("released").size(), 3u);
    }
}

TEST_F(RasterizerRefusal, MissingPiecesAndPointClouds) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    OwnedMesh mesh = raster_test::terrain_mesh(4, 1);
    std::vector<float> grid(64, 3.0f);
    std::vector<MeshRasterizerVec2> texels(64);
    MeshRasterizerParameters p = record(8, 8);
    // No callback at all for a null queue, mesh, record or bridge.
    testing_bridge::reset();
    EXPECT_EQ(MeshRasterizer_RenderMesh(nullptr, mesh.get(), grid.data(), nullptr, &p, &bridge), 3);
    EXPECT_EQ(MeshRasterizer_RenderMesh(q.get(), nullptr, grid.data(), nullptr, &p, &bridge), 3);
    EXPECT_EQ(MeshRasterizer_RenderMesh(q.get(), mesh.get(), grid.data(), nullptr, nullptr, &bridge), 3);
    EXPECT_EQ(MeshRasterizer_RenderMesh(q.get(), mesh.get(), grid.data(), nullptr, &p, nullptr), 3);
    EXPECT_EQ(MeshRasterizer_RenderPointCloud(q.get(), nullptr, grid.data(), grid.data(), &p, &bridge), 3);
    EXPECT_TRUE(testing_bridge::recorder().calls.empty());

    // Expects a return of 3 and exactly one error with the given text, then clears the recorder
    // for the next call.
    auto refused_with = [&](int result, const std::string& text) {
        EXPECT_EQ(result, 3);
        const auto errors = testing_bridge::recorder().of("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, text);
        testing_bridge::reset();
    };
    testing_bridge::reset();
    refused_with(MeshRasterizer_RenderMesh(q.get(), mesh.get(), nullptr, nullptr, &p, &bridge), "Error: no height grid");
    // This terrain mesh was built without normals, unlike the ones in the test above.
    refused_with(MeshRasterizer_RenderMeshWithTriplanarDisplacement(q.get(), mesh.get(), grid.data(), grid.data(),
                                                                    grid.data(), grid.data(), &p, &bridge),
                 "Error: the mesh has no normals");
    // The green grid is null while red and blue are given.
    refused_with(MeshRasterizer_ComputeTangentSpaceNormals(q.get(), mesh.get(), grid.data(), grid.data(), nullptr,
                                                           grid.data(), texels.data(), &p, &bridge),
                 "Error: no green grid");

    // Four points on the line x = y, all at z = 0. Counts of -5, 0 and 2 give too few points to
    // form a triangle, and 4 collinear points give none.
    const float line[] = {1, 1, 0, 2, 2, 0, 3, 3, 0, 4, 4, 0};
    for (int count : {-5, 0, 2, 4}) {
        p.point_count = count;
        refused_with(MeshRasterizer_RenderPointCloud(q.get(), line, grid.data(), grid.data(), &p, &bridge),
                     "Error: not triangulation");
    }
    const float with_nan[] = {1, 1, 0, 5, 1, 0, 1, NAN, 0};
    p.point_count = 3;
    refused_with(MeshRasterizer_RenderPointCloud(q.get(), with_nan, grid.data(), grid.data(), &p, &bridge),
                 "Error: a point is not finite");
    // Unlike RenderMesh, which accepts a null values grid, the point-cloud export refuses one.
    refused_with(MeshRasterizer_RenderPointCloud(q.get(), line, grid.data(), nullptr, &p, &bridge),
                 "Error: no triangle value grid");
    // The same grid was passed as both heights and values in several refused calls, and it must
    // still hold 3.0 throughout.
    for (float v : grid) EXPECT_EQ(v, 3.0f);
}

TEST_F(RasterizerRefusal, MemoryFiguresOfTheEstimates) {
    auto q = gpu_test::open_queue(device_case::host_cpu);
    // 1000 vertices and 2000 triangles; an index out of range stops each call after its report.
    OwnedMesh mesh;
    // Every triangle uses index 1000, one past the 1000 vertices. Each call therefore reports its
    // memory figure and then refuses with 3.
    mesh.vertices.assign(1000, MeshVec3{0, 0, 0, 0});
    mesh.triangles.assign(2000, MeshTriangle{{0, 1, 1000}, 0});
    mesh.normals.assign(1000, MeshVec3{0, 0, 1, 0});
    // One float serves as every grid, since the calls refuse before writing anything.
    float cell = 0.0f;
    struct Case {
        int size;
        bool supersample, triplanar;
        double figure;
    };
    const double v = 1000, t = 2000;
    // In the triplanar cases, vertices cost 32 bytes each instead of 16. For example, 2048 without
    // supersampling gives 32000 + 32000 + 16 * 4194304 = 67172864.
    for (const Case& c : {Case{512, false, false, 67108864.0},
                          Case{4096, true, false, 16 * v + 16 * t + 52.0 * 4096 * 4096},
                          Case{2048, false, true, 32 * v + 16 * t + 16.0 * 2048 * 2048},
                          Case{2048, true, true, 32 * v + 16 * t + 28.0 * 2048 * 2048}}) {
        MeshRasterizerParameters p = record(c.size, c.size);
        p.supersample = c.supersample;
        testing_bridge::reset();
        const int result = c.triplanar ? MeshRasterizer_RenderMeshWithTriplanarDisplacement(
                                             q.get(), mesh.get(), &cell, &cell, &cell, &cell, &p, &bridge)
                                       : MeshRasterizer_RenderMesh(q.get(), mesh.get(), &cell, nullptr, &p, &bridge);
        EXPECT_EQ(result, 3);
        const auto allocated = testing_bridge::recorder().of("allocated");
        ASSERT_EQ(allocated.size(), 1u);
        EXPECT_EQ(allocated[0].value, c.figure) << c.size;
        EXPECT_EQ(testing_bridge::recorder().of("released")[0].value, c.figure);
        // The record keeps its size because the refusal comes before any doubling.
        EXPECT_EQ(p.width, c.size) << "refused before any doubling";
    }
}

TEST_F(RasterizerRefusal, ProbeFailureAndAsynchronousErrors) {
    // This queue's device has 64 MiB (64 << 20 bytes). A 1024 x 256 render there returns 2 without
    // a single bridge call.
    auto small = gpu_test::open_queue(device_case::discrete_gpu, 64ull << 20);
    OwnedMesh mesh = raster_test::terrain_mesh(5, 2);
    std::vector<float> grid(4096 * 4096 / 16, 0.0f);
    MeshRasterizerParameters p = record(1024, 256);
    testing_bridge::reset();
    EXPECT_EQ(MeshRasterizer_RenderMesh(small.get(), mesh.get(), grid.data(), nullptr, &p, &bridge), 2);
    EXPECT_TRUE(testing_bridge::recorder().calls.empty());

    auto q = gpu_test::open_queue(device_case::discrete_gpu);
    // A fault is injected into this device's kernels. The render must then return 3 and still
    // balance its one allocation with one release.
    hst::inject_kernel_fault(q->get_device(), 1, hst::kernel_fault::async_error);
    p = record(32, 32);
    std::vector<float> heights(32 * 32, 0.0f);
    EXPECT_EQ(MeshRasterizer_RenderMesh(q.get(), mesh.get(), heights.data(), nullptr, &p, &bridge), 3);
    EXPECT_EQ(testing_bridge::recorder().of("allocated").size(), 1u);
    EXPECT_EQ(testing_bridge::recorder().of("released").size(), 1u);
}

}  // namespace
