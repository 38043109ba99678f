#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "gpu_erosion/stage_fixture.h"

namespace sf = stage_fixture;
using naive::Grid;
using naive::Particle;

namespace {

// A bowl with a tilt and some noise: long downhill runs, turns, and a few uphill stops.
Grid<float> bowl(int rows, int cols, uint32_t seed) {
    return naive::noisy_grid(rows, cols, seed, 0.3f, [&](int x, int y) {
        const float dx = float(x) - 0.4f * float(cols), dy = float(y) - 0.6f * float(rows);
        return 0.02f * (dx * dx + dy * dy) + 0.05f * float(x);
    });
}

Particle at(float x, float y, int age = 0, int direction = 0) {
    Particle p = naive::spawned(0, 8, 8, 1);
    p.position[0] = x;
    p.position[1] = y;
    p.age = age;
    p.direction = direction;
    return p;
}

template <class T>
T total(const Grid<T>& g) {
    return std::accumulate(g.v.begin(), g.v.end(), T{});
}

}  // namespace

// Several tracing calls over a batch, each checked against the plain loop: records byte for
// byte, the three visit grids exactly, and the set of survivors.
TEST(ErosionTrace, MatchesNaiveTwinOnRandomTerrain) {
    struct Case {
        int rows, cols;
        uint32_t seed;
        int particles;
    } cases[] = {{24, 40, 1, 37}, {64, 64, 2, 64}, {33, 17, 3, 9}};
    sycl::queue q = sf::host_queue();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << " seed " << c.seed);
        const Grid<float> terrain = bowl(c.rows, c.cols, c.seed);
        std::vector<Particle> device(size_t(c.particles)), twin;
        for (int i = 0; i < c.particles; ++i) device[size_t(i)] = naive::spawned(uint32_t(i), c.rows, c.cols, int(c.seed));
        twin = device;
        sf::Level level(terrain);
        naive::TraceGrids twin_grids(c.rows, c.cols);
        const auto dirs = sf::direction_pairs(int(c.seed));

        std::vector<uint32_t> list(size_t(c.particles));
        std::iota(list.begin(), list.end(), 0u);
        for (int pass = 0; pass < 6 && !list.empty(); ++pass) {
            const int pending_before = total(level.pending);
            const float flow_before = total(level.flow_map);
            const float visits_before = total(level.visits);
            const sf::FlowResult result = sf::run_flow(q, device, list, level, int(c.seed));
            std::vector<uint32_t> twin_live;
            for (uint32_t i : list)
                if (naive::trace(twin[i], terrain, twin_grids, dirs)) twin_live.push_back(i);
            for (size_t i = 0; i < device.size(); ++i) {
                ASSERT_TRUE(sf::same_bytes(device[i], twin[i])) << "particle " << i << " pass " << pass;
            }
            EXPECT_EQ(level.flow_map.v, twin_grids.flow_map.v);
            EXPECT_EQ(level.visits.v, twin_grids.visits.v);
            EXPECT_EQ(level.pending.v, twin_grids.pending.v);
            std::vector<uint32_t> survivors = result.live_out;
            std::sort(survivors.begin(), survivors.end());
            EXPECT_EQ(survivors, twin_live);
            // pending and the flow map grow by the points written; visits leave out the
            // appended ends, which only continuing particles and flat targets get.
            int points = 0;
            for (uint32_t i : list) points += device[i].point_count;
            EXPECT_GT(points, 0);
            EXPECT_EQ(total(level.pending) - pending_before, points);
            EXPECT_EQ(total(level.flow_map) - flow_before, float(points));
            EXPECT_LE(total(level.visits) - visits_before, float(points));
            EXPECT_GE(total(level.visits) - visits_before, float(points) - float(list.size()));
            list = twin_live;
        }
    }
}

TEST(ErosionTrace, InteriorBoxEdges) {
    const int rows = 10, cols = 12;
    Grid<float> plane(rows, cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) plane.at(y, x) = float(cols - x);  // downhill towards +x
    struct Case {
        float x, y;
        bool inside;
    } cases[] = {
        {0.5f, 5.0f, true},           {float(cols) - 1.5f, 5.0f, false}, {float(cols) - 1.51f, 5.0f, true},
        {0.49f, 5.0f, false},         {5.0f, 0.5f, true},                {5.0f, float(rows) - 1.5f, false},
        {std::nanf(""), 5.0f, false}, {5.0f, -3.0f, false},
    };
    sycl::queue q = sf::host_queue();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.x << ", " << c.y << ")");
        sf::Level level(plane);
        std::vector<Particle> particles{at(c.x, c.y)};
        const Particle before = particles[0];
        sf::run_flow(q, particles, {0}, level, 5);
        if (c.inside) {
            EXPECT_GE(particles[0].point_count, 1);
            EXPECT_GE(total(level.pending), 1);
        } else {
            EXPECT_EQ(particles[0].point_count, 0);
            EXPECT_EQ(particles[0].inactive, 1);
            EXPECT_EQ(total(level.pending), 0);
            EXPECT_EQ(total(level.flow_map), 0.0f);
            EXPECT_EQ(std::memcmp(particles[0].position, before.position, sizeof before.position), 0);
        }
    }
}

TEST(ErosionTrace, FlatStartWritesOnePointAndEnds) {
    Grid<float> flat(8, 8, 3.0f);
    sf::Level level(flat);
    std::vector<Particle> particles{at(3.7f, 4.2f)};
    sycl::queue q = sf::host_queue();
    const sf::FlowResult result = sf::run_flow(q, particles, {0}, level, 1);
    const Particle& p = particles[0];
    EXPECT_EQ(p.point_count, 1);
    EXPECT_EQ(p.inactive, 1);
    EXPECT_EQ(p.stopped, 0);
    EXPECT_EQ(p.age, 1);
    EXPECT_EQ(p.path_height, 3.0f);  // the sentinel is replaced by the start height
    EXPECT_TRUE(result.live_out.empty());
    EXPECT_EQ(level.flow_map.at(4, 3), 1.0f);
    EXPECT_EQ(level.pending.at(4, 3), 1);
    EXPECT_EQ(total(level.visits), 0.0f);  // the appended end is not a visit
    EXPECT_EQ(total(level.pending), 1);
}

TEST(ErosionTrace, ElevenDownhillStepsWriteTwelvePoints) {
    const int rows = 24, cols = 40;
    Grid<float> plane(rows, cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) plane.at(y, x) = 100.0f - 2.0f * float(x);
    sf::Level level(plane);
    std::vector<Particle> particles{at(2.5f, 12.5f)};
    sycl::queue q = sf::host_queue();
    const sf::FlowResult result = sf::run_flow(q, particles, {0}, level, 7);
    const Particle& p = particles[0];
    ASSERT_EQ(p.point_count, 12);
    EXPECT_EQ(p.age, 12);
    EXPECT_EQ(p.inactive, 0);
    EXPECT_EQ(p.stopped, 0);
    EXPECT_EQ(p.uphill_steps, 0);
    ASSERT_EQ(result.live_out, std::vector<uint32_t>{0});
    // The next call starts at the twelfth point, which repeats the last loop point.
    EXPECT_EQ(p.position[0], p.trace_points[11][0]);
    EXPECT_EQ(p.position[1], p.trace_points[11][1]);
    for (int i = 1; i < 12; ++i) {
        EXPECT_GT(p.trace_points[i][0], p.trace_points[i - 1][0]) << i;  // steadily downhill in +x
        EXPECT_LT(p.trace_heights[i], p.trace_heights[i - 1]) << i;
        EXPECT_EQ(p.trace_climbs[i], 0.0f);
    }
    // Every point counts once in pending and the flow map; visits skip the appended end.
    EXPECT_EQ(total(level.pending), 12);
    EXPECT_EQ(total(level.flow_map), 12.0f);
    EXPECT_EQ(total(level.visits), 11.0f);
    // Directions advanced once per evaluated target.
    EXPECT_EQ(p.direction, 11);
}

TEST(ErosionTrace, UphillStepThenLeavingMarksStopped) {
    // The first step (straight down the start gradient, -x) climbs onto a shoulder that falls
    // away steeply towards row 0; the turn there carries the particle out over the near edge.
    const int rows = 6, cols = 8;
    const float top[cols] = {5, 2, 0, 1, 2, 3, 4, 5};
    const float rest[cols] = {5, 10, 0, 1, 2, 3, 4, 5};
    Grid<float> g(rows, cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) g.at(y, x) = y == 0 ? top[x] : rest[x];
    for (int direction = 0; direction < 32; direction += 5) {  // whatever the random deflection
        SCOPED_TRACE(direction);
        sf::Level level(g);
        std::vector<Particle> particles{at(3.25f, 0.75f, /*age*/ 10, direction)};
        sycl::queue q = sf::host_queue();
        const sf::FlowResult result = sf::run_flow(q, particles, {0}, level, 3);
        const Particle& p = particles[0];
        EXPECT_EQ(p.stopped, 1);
        EXPECT_EQ(p.inactive, 1);
        EXPECT_EQ(p.uphill_steps, 1);
        EXPECT_TRUE(result.live_out.empty());
        ASSERT_EQ(p.point_count, 2);
        EXPECT_EQ(p.trace_points[1][0], 2.25f);  // the shoulder
        EXPECT_EQ(p.trace_points[1][1], 0.75f);
        EXPECT_EQ(p.trace_heights[0], 1.0f);     // the higher height of the step's target
        EXPECT_EQ(p.trace_climbs[0], 0.25f);
        EXPECT_EQ(p.position[0], 2.25f);
        EXPECT_EQ(p.age, 12);
        EXPECT_EQ(total(level.pending), 2);
        EXPECT_EQ(total(level.visits), 2.0f);  // no appended end
    }
}

TEST(ErosionTrace, YoungParticleStopsOnItsFirstLevelStep) {
    // A symmetric valley: starting halfway up one side, the first step lands at exactly the
    // same height on the other side. A level step counts as uphill, and at age 0 it stops.
    const int rows = 8, cols = 10;
    const float columns[cols] = {9, 7, 5, 7, 9, 11, 13, 15, 17, 19};
    Grid<float> g(rows, cols);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) g.at(y, x) = columns[x];
    sf::Level level(g);
    std::vector<Particle> particles{at(3.0f, 4.5f)};
    sycl::queue q = sf::host_queue();
    const sf::FlowResult result = sf::run_flow(q, particles, {0}, level, 2);
    const Particle& p = particles[0];
    EXPECT_EQ(p.stopped, 1);
    EXPECT_EQ(p.inactive, 1);
    EXPECT_EQ(p.uphill_steps, 1);
    EXPECT_EQ(p.point_count, 1);
    EXPECT_EQ(p.trace_heights[0], 6.0f);  // the level target's height
    EXPECT_EQ(p.trace_climbs[0], 0.0f);   // level: counts as uphill but climbs nothing
    EXPECT_EQ(p.position[0], 3.0f);
    EXPECT_TRUE(result.live_out.empty());
}
