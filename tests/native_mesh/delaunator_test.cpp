#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/delaunator.h"
#include "native_mesh/mesh_helpers.h"

namespace {

using mesh_test::load_reference;

std::size_t hull_edges(const delaunator::Delaunator& d) {
    std::size_t h = 0;
    for (auto e : d.halfedges) h += e == delaunator::invalid_index;
    return h;
}

// Orientation, Delaunay property and Euler count, checked from the definition.
void expect_delaunay(const std::vector<double>& c, const delaunator::Delaunator& d) {
    const std::size_t n = c.size() / 2;
    ASSERT_EQ(d.triangles.size() % 3, 0u);
    EXPECT_EQ(d.triangles.size() / 3, 2 * n - 2 - hull_edges(d));
    for (std::size_t t = 0; t < d.triangles.size(); t += 3) {
        const auto a = d.triangles[t], b = d.triangles[t + 1], e = d.triangles[t + 2];
        const long double ax = c[2 * a], ay = c[2 * a + 1], bx = c[2 * b], by = c[2 * b + 1], ex = c[2 * e],
                          ey = c[2 * e + 1];
        // Clockwise with y up: negative cross product.
        ASSERT_LT((bx - ax) * (ey - ay) - (by - ay) * (ex - ax), 0.0L) << "triangle " << t / 3;
        for (std::size_t p = 0; p < n; ++p) {
            const long double dx = ax - c[2 * p], dy = ay - c[2 * p + 1];
            const long double fx = bx - c[2 * p], fy = by - c[2 * p + 1];
            const long double gx = ex - c[2 * p], gy = ey - c[2 * p + 1];
            const long double det = (dx * dx + dy * dy) * (fx * gy - gx * fy) -
                                    (fx * fx + fy * fy) * (dx * gy - gx * dy) +
                                    (gx * gx + gy * gy) * (dx * fy - fx * dy);
            // Clockwise corners: a point strictly inside the circumcircle gives a negative value.
            ASSERT_GE(det, -1e-12L) << "point " << p << " inside triangle " << t / 3;
        }
    }
    for (std::size_t e = 0; e < d.halfedges.size(); ++e) {
        if (d.halfedges[e] != delaunator::invalid_index) {
            ASSERT_EQ(d.halfedges[d.halfedges[e]], e);
        }
    }
}

class ReferenceList : public ::testing::TestWithParam<const char*> {};

TEST_P(ReferenceList, SameTrianglesInSameOrderAndRotation) {
    const auto r = load_reference(GetParam());
    delaunator::Delaunator d(r.coords);
    EXPECT_EQ(d.triangles, r.triangles);
    expect_delaunay(r.coords, d);
}

INSTANTIATE_TEST_SUITE_P(Delaunator, ReferenceList,
                         ::testing::Values("cloud_1000.txt", "lattice_20.txt", "lattice_20_unit.txt"));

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
    EXPECT_EQ(used[4] + used[1], 1);
    EXPECT_EQ(used[5] + used[3], 1);
    EXPECT_EQ(used[6] + used[7], 1);
    EXPECT_EQ(d.triangles.size() / 3, 4u);
}

}  // namespace
