/*
 * Tests the delaunator::Delaunator port against stored reference triangulations, a 100000-point
 * random cloud, three-point inputs, degenerate inputs that must throw std::runtime_error, and
 * duplicated points. expect_delaunay checks each result from the definitions. It compares the
 * triangle count with the Euler formula using hull_edges, checks clockwise winding of every
 * triangle and symmetric half-edge pairing, and tests each interior edge's far vertex against the
 * circumcircle with the long double in_circle_cw determinant.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/delaunator.h"
#include "native_mesh/mesh_helpers.h"

namespace {

using mesh_test::load_reference;

// A half-edge with no twin lies on the hull, so this counts hull edges.
std::size_t hull_edges(const delaunator::Delaunator& d) {
    std::size_t h = 0;
    for (auto e : d.halfedges) h += e == delaunator::invalid_index;
    return h;
}

// Translates a, b and e so that p is the origin and evaluates the in-circle determinant in long
// double to reduce rounding.
long double in_circle_cw(const std::vector<double>& c, std::uint32_t a, std::uint32_t b, std::uint32_t e,
                         std::uint32_t p) {
    const long double dx = c[2 * a] - c[2 * p], dy = c[2 * a + 1] - c[2 * p + 1];
    const long double fx = c[2 * b] - c[2 * p], fy = c[2 * b + 1] - c[2 * p + 1];
    const long double gx = c[2 * e] - c[2 * p], gy = c[2 * e + 1] - c[2 * p + 1];
    return (dx * dx + dy * dy) * (fx * gy - gx * fy) - (fx * fx + fy * fy) * (dx * gy - gx * dy) +
           (gx * gx + gy * gy) * (dx * fy - fx * dy);
}

// Orientation, Euler count and the Delaunay property, checked from the definitions. Every
// shared edge being locally Delaunay makes the whole triangulation Delaunay.
void expect_delaunay(const std::vector<double>& c, const delaunator::Delaunator& d) {
    const std::size_t n = c.size() / 2;
    const auto& t = d.triangles;
    ASSERT_EQ(t.size() % 3, 0u);
    // With n points and h hull edges there are 2n - 2 - h triangles. For example, three points
    // give 6 - 2 - 3 = 1.
    EXPECT_EQ(t.size() / 3, 2 * n - 2 - hull_edges(d));
    for (std::size_t i = 0; i < t.size(); i += 3) {
        const long double ax = c[2 * t[i]], ay = c[2 * t[i] + 1], bx = c[2 * t[i + 1]], by = c[2 * t[i + 1] + 1],
                          ex = c[2 * t[i + 2]], ey = c[2 * t[i + 2] + 1];
        // Clockwise with y up: negative cross product.
        ASSERT_LT((bx - ax) * (ey - ay) - (by - ay) * (ex - ax), 0.0L) << "triangle " << i / 3;
    }
    for (std::size_t e = 0; e < d.halfedges.size(); ++e) {
        const std::size_t o = d.halfedges[e];
        if (o == delaunator::invalid_index) continue;
        ASSERT_EQ(d.halfedges[o], e);
        const std::size_t base = e - e % 3;
        // o - o % 3 is the base of the twin's triangle and (o + 2) % 3 picks the corner before o,
        // which is the vertex not on the shared edge.
        const std::uint32_t far = t[o - o % 3 + (o + 2) % 3];
        // Clockwise corners: a point strictly inside the circumcircle gives a negative value.
        ASSERT_GE(in_circle_cw(c, t[base], t[base + 1], t[base + 2], far), -1e-12L) << "half-edge " << e;
    }
}

class ReferenceList : public ::testing::TestWithParam<const char*> {};

TEST_P(ReferenceList, SameTrianglesInSameOrderAndRotation) {
    const auto r = load_reference(GetParam());
    delaunator::Delaunator d(r.coords);
    EXPECT_EQ(std::vector<std::uint32_t>(d.triangles.begin(), d.triangles.end()), r.triangles);
    expect_delaunay(r.coords, d);
}

INSTANTIATE_TEST_SUITE_P(Delaunator, ReferenceList,
                         ::testing::Values("cloud_1000.txt", "lattice_20.txt", "lattice_20_unit.txt"));

TEST(Delaunator, LargeRandomCloudIsDelaunay) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    std::vector<double> c(2 * 100000);
    for (double& v : c) v = double(u(rng));
    delaunator::Delaunator d(c);
    expect_delaunay(c, d);
}

TEST(Delaunator, ThreePointsGiveOneClockwiseTriangle) {
    for (const std::vector<double>& c : {std::vector<double>{0, 0, 1, 0, 0, 1}, std::vector<double>{0, 0, 0, 1, 1, 0}}) {
        delaunator::Delaunator d(c);
        ASSERT_EQ(d.triangles.size(), 3u);
        expect_delaunay(c, d);
    }
}

TEST(Delaunator, NoTriangleFromDegenerateInput) {
    const std::vector<std::vector<double>> cases = {
        {},
        {0, 0},
        {0, 0, 1, 1},
        {0, 0, 1, 1, 2, 2, 3, 3},    // one line
        {5, 5, 5, 5, 5, 5},          // one point three times
        {0, 0, 0, 0, 1, 1, 1, 1},    // two distinct points
    };
    for (const auto& c : cases) {
        EXPECT_THROW(delaunator::Delaunator d(c), std::runtime_error) << c.size() / 2 << " points";
    }
}

TEST(Delaunator, DuplicatesAreSkipped) {
    // The square's corners twice over: the duplicates take part in no triangle.
    const std::vector<double> c = {0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 0, 1, 0.25, 0.5, 0.25, 0.5};
    delaunator::Delaunator d(c);
    std::vector<int> used(c.size() / 2, 0);
    for (auto v : d.triangles) used[v] = 1;
    // Points 1 and 4 are both (1, 0), points 3 and 5 are both (0, 1), and points 6 and 7 are both
    // (0.25, 0.5). Exactly one of each pair may appear in a triangle.
    EXPECT_EQ(used[4] + used[1], 1);
    EXPECT_EQ(used[5] + used[3], 1);
    EXPECT_EQ(used[6] + used[7], 1);
    // Five distinct points with four on the hull give 2 × 5 - 2 - 4 = 4 triangles.
    EXPECT_EQ(d.triangles.size() / 3, 4u);
}

}  // namespace
