// The debris run's pure parts: batch and texture seeds, placement streams, warp noise and the
// faceted piece shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "debris/debris.h"
#include "debris/placement.h"
#include "debris/rocks.h"
#include "debris/warp_noise.h"

namespace {

using debris::Parameters;

TEST(DebrisSeeds, BatchAndTextureSeedsOfARun) {
    struct Case {
        uint32_t seed;
        uint32_t batches[3];
        uint32_t texture_a, texture_b;
    };
    for (const Case& c : {Case{0, {1240250603u, 599768920u, 851542844u}, 32, 419},
                          Case{1, {1517847456u, 1761802624u, 1047333444u}, 381, 105}}) {
        SCOPED_TRACE(c.seed);
        uint32_t state = c.seed == 0 ? debris::fallback_seed : c.seed;
        for (uint32_t expected : c.batches) EXPECT_EQ(debris::next_batch_seed(state), expected);
        EXPECT_EQ(debris::texture_seed_a(c.seed), c.texture_a);
        EXPECT_EQ(debris::texture_seed_b(c.seed), c.texture_b);
    }
}

Parameters sizes(float min_size, float max_size, int32_t distribution) {
    Parameters p{};
    p.world_size = 1.0f;
    p.min_size = min_size;
    p.max_size = max_size;
    p.size_distribution = distribution;
    return p;
}

// The first two particles of the first batch of a run with seed 0.
TEST(DebrisPlacement, StreamsOfTheFirstBatch) {
    const uint32_t seed = 1240250603u;
    EXPECT_EQ(debris::index_hash(0, seed), 0x4CE0E5F4u);
    EXPECT_EQ(debris::index_hash(0, seed) * 16777619u, 0xFA09FF1Cu);
    EXPECT_EQ(debris::index_hash(1, seed), 0x4DE0E367u);
    EXPECT_EQ(debris::index_hash(1, seed) * 16777619u, 0x0005FB25u);

    const debris::Placement uniform = debris::place(0, seed, sizes(2.0f, 12.0f, 0));
    EXPECT_NEAR(uniform.x, 0.20419f, 1e-5f);
    EXPECT_NEAR(uniform.y, 0.31384f, 1e-5f);
    EXPECT_NEAR(uniform.size, 2.0f + 0.90448f * 10.0f, 1e-4f);
    EXPECT_EQ(uniform.piece_seed, 709204632u);
    const debris::Placement skewed = debris::place(0, seed, sizes(0.0f, 1.0f, 1));
    EXPECT_NEAR(skewed.size, std::pow(0.57811, 8.0), 2e-6);
    EXPECT_EQ(skewed.x, uniform.x);
    EXPECT_EQ(debris::place(1, seed, sizes(0.0f, 1.0f, 0)).piece_seed, 1125450167u);

    // Equal ends give every particle that size.
    EXPECT_EQ(debris::place(5, seed, sizes(3.5f, 3.5f, 1)).size, 3.5f);
}

// A zero hash starts the stream from the fallback state.
TEST(DebrisPlacement, ZeroHashUsesTheFallbackState) {
    for (auto [index, seed] : {std::pair{0u, 84696351u}, std::pair{1u, 67918732u}}) {
        ASSERT_EQ(debris::index_hash(index, seed), 0u);
        const uint32_t x1 = debris::xorshift(debris::fallback_seed);
        const uint32_t x2 = debris::xorshift(x1);
        Parameters p = sizes(1.0f, 2.0f, 0);
        p.world_size = 100.0f;
        const debris::Placement placed = debris::place(index, seed, p);
        EXPECT_EQ(placed.x, 100.0f * debris::uniform(x1));
        EXPECT_EQ(placed.y, 100.0f * debris::uniform(x2));
    }
}

// Positions stay in the world square and sizes between the ends over many particles.
TEST(DebrisPlacement, RangesOverManyParticles) {
    Parameters p = sizes(0.5f, 4.0f, 0);
    p.world_size = 250.0f;
    for (int32_t distribution : {0, 1})
        for (uint32_t i = 0; i < 4096; ++i) {
            p.size_distribution = distribution;
            const debris::Placement placed = debris::place(i, 99u, p);
            ASSERT_GE(placed.x, 0.0f);
            ASSERT_LE(placed.x, 250.0f);
            ASSERT_GE(placed.y, 0.0f);
            ASSERT_LE(placed.y, 250.0f);
            ASSERT_GE(placed.size, 0.5f);
            ASSERT_LE(placed.size, 4.0f);
        }
}

// Written from the definition, scalar and separate from the library's form.
float twin_gradient_noise(float x, float y) {
    auto mod289 = [](float z) { return z - std::floor(z * (1.0f / 289.0f)) * 289.0f; };
    auto permute = [&](float z) { return mod289((34.0f * z + 10.0f) * z); };
    const float fx = std::floor(x), fy = std::floor(y);
    float n[2][2];
    for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
            const float i = permute(permute(mod289(fx + float(a))) + mod289(fy + float(b)));
            const float q = i * (1.0f / 41.0f);
            float gx = 2.0f * (q - std::floor(q)) - 1.0f;
            const float gy = std::fabs(gx) - 0.5f;
            gx = gx - std::floor(gx + 0.5f);
            const float r = 1.7928429f - 0.85373473f * (gx * gx + gy * gy);
            n[a][b] = gx * r * (x - fx - float(a)) + gy * r * (y - fy - float(b));
        }
    auto fade = [](float t) { return t * t * t * (t * (6.0f * t - 15.0f) + 10.0f); };
    const float u = fade(x - fx), v = fade(y - fy);
    const float low = n[0][0] + (n[1][0] - n[0][0]) * u, high = n[0][1] + (n[1][1] - n[0][1]) * u;
    return 2.3f * (low + (high - low) * v);
}

TEST(DebrisWarpNoise, GradientNoiseMatchesTheScalarTwin) {
    for (float x = -7.3f; x < 40.0f; x += 0.917f)
        for (float y = -3.1f; y < 30.0f; y += 1.313f) ASSERT_NEAR(debris::gradient_noise(x, y), twin_gradient_noise(x, y), 2e-6f) << x << "," << y;
    for (float x : {0.0f, 3.0f, -5.0f, 288.0f, 1000.0f}) EXPECT_EQ(debris::gradient_noise(x, 17.0f), 0.0f) << x;
}

// The texture is the weighted octave sum; octave 0 sits at the same place for every seed,
// and at texel (0, 0) on a lattice point.
TEST(DebrisWarpNoise, OctavesAndSeeds) {
    const float weight[6] = {0.8f, 0.8f, 0.4f, 0.2f, 0.1f, 0.05f};
    auto octave = [&](int k, uint32_t row, uint32_t column, uint32_t seed) {
        const float f = 6.0f / 256.0f * float(1u << k);
        return weight[k] * twin_gradient_noise(f * float(column + uint32_t(k) * (seed + 7u)),
                                               f * float(row + uint32_t(k) * (seed + 3u)));
    };
    for (uint32_t seed : {32u, 419u})
        for (auto [row, column] : {std::pair{0u, 0u}, std::pair{17u, 200u}, std::pair{511u, 255u}}) {
            float later = 0.0f;
            for (int k = 1; k < 6; ++k) later += octave(k, row, column, seed);
            EXPECT_NEAR(debris::warp_noise(row, column, seed, 256), octave(0, row, column, 999u) + later, 1e-5f);
            if (row == 0 && column == 0) {
                EXPECT_EQ(octave(0, 0, 0, seed), 0.0f);
            }
        }
    EXPECT_NE(debris::warp_noise(9, 9, 32u, 256), debris::warp_noise(9, 9, 419u, 256));
}

// Where two planes meet at a given value.
std::pair<float, float> meet(const debris::SharpRock::Plane& p, const debris::SharpRock::Plane& q, float value) {
    const float det = p.a * q.b - q.a * p.b;
    const float rp = value - p.c, rq = value - q.c;
    return {(rp * q.b - rq * p.b) / det, (p.a * rq - q.a * rp) / det};
}

// Each side plane is 0 along its edge (the outline's corners lie on a near-circle around the
// middle of the unit square) and all four reach 2 at one apex.
TEST(DebrisRocks, SidePlanesRiseFromTheirEdgesToTheApex) {
    for (uint32_t seed : {0u, 1u, 4294967249u /* seed + 47 wraps to 0 */, 123456789u})
        for (float offset : {0.0f, 0.1f}) {
            SCOPED_TRACE(testing::Message() << seed << " " << offset);
            const debris::SharpRock rock = debris::SharpRock::init(seed, offset);
            for (int j = 0; j < 4; ++j) {
                const auto [x, y] = meet(rock.planes[(j + 3) % 4], rock.planes[j], 0.0f);
                const float r = std::hypot(x - 0.5f, y - 0.5f);
                EXPECT_GT(r, 0.4f);
                EXPECT_LT(r, 0.56f);
            }
            const auto [qx, qy] = meet(rock.planes[0], rock.planes[1], 2.0f);
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(rock.planes[j].at(qx, qy), 2.0f, 1e-3f);
            EXPECT_GT(qx, 0.0f);
            EXPECT_LT(qx, 1.0f);
            const float top = rock.planes[4].at(0.5f, 0.5f);
            EXPECT_GE(top, 0.3f - 1e-4f);
            EXPECT_LE(top, 2.0f + 1e-4f);
        }
    // A seed whose shape stream would start at 0 uses the fallback, so it is a real shape.
    const debris::SharpRock wrapped = debris::SharpRock::init(4294967249u, 0.0f);
    EXPECT_TRUE(std::isfinite(wrapped.planes[0].a));
}

TEST(DebrisRocks, FootprintSides) {
    struct Case {
        float radius;
        uint32_t n;
        uint64_t side;
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case& c : {Case{0.0f, 64, 1}, Case{0.99f, 64, 1}, Case{2.7f, 64, 7}, Case{1e9f, 64, 193},
                          Case{-1.0f, 64, 0}, Case{inf, 64, 0}, Case{std::nanf(""), 64, 0}})
        EXPECT_EQ(debris::footprint_side(c.radius, c.n), c.side) << c.radius;
    // The square is centred: item 0 is the corner, the middle item the centre's texel.
    const sycl::float2 corner = debris::footprint_texel(0, 7, 10.5f, 20.5f);
    EXPECT_EQ(corner.x(), 7.5f);
    EXPECT_EQ(corner.y(), 17.5f);
    const sycl::float2 middle = debris::footprint_texel(24, 7, 10.5f, 20.5f);
    EXPECT_EQ(middle.x(), 10.5f);
    EXPECT_EQ(middle.y(), 20.5f);
}

}  // namespace
