// The debris run's pure parts: batch and texture seeds, placement streams, warp noise and the
// faceted piece shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "debris/debris.h"
#include "debris/placement.h"
#include "debris/rocks.h"
#include "debris/warp_noise.h"
#include "gpu_debris/naive_debris.h"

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

// The top plane passes through its three corners; values worked by hand from the stream.
// Seed 2: U8..U11 = 0.4562000, 0.1012632, 0.4324036, 0.7327542 (U11 >= 0.5), so the corners are
// (0.5, 0), (0.9330127, 0.75), (0.0669873, 0.75) at heights 0.3 + 1.7 U = 1.0755401, 0.4721474,
// 1.0350862: a = (0.4721474 - 1.0350862) / 0.8660254 = -0.6500256,
// b = ((0.4721474 + 1.0350862) / 2 - 1.0755401) / 0.75 = -0.4292310, c = 1.0755401 - 0.5 a = 1.4005529.
// Seed 0: U8..U11 = 0.4740799, 0.5657198, 0.3809717, 0.1794103 (U11 < 0.5), corners (0.5, 1),
// (0.0669873, 0.25), (0.9330127, 0.25) at 1.1059358, 1.2617236, 0.9476520:
// a = (0.9476520 - 1.2617236) / 0.8660254 = -0.3626587,
// b = (1.1059358 - (1.2617236 + 0.9476520) / 2) / 0.75 = 0.0016640, c = 1.1059358 - 0.5 a - b = 1.2856012.
TEST(DebrisRocks, TopPlaneThroughThreeCornersOfAnInscribedTriangle) {
    struct Case {
        uint32_t seed;
        float a, b, c;
    };
    for (const Case& k : {Case{2, -0.6500256f, -0.4292310f, 1.4005529f}, Case{0, -0.3626587f, 0.0016640f, 1.2856012f}}) {
        const debris::SharpRock::Plane top = debris::SharpRock::init(k.seed, 0.0f).planes[4];
        EXPECT_NEAR(top.a, k.a, 1e-5f) << k.seed;
        EXPECT_NEAR(top.b, k.b, 1e-5f) << k.seed;
        EXPECT_NEAR(top.c, k.c, 1e-5f) << k.seed;
    }
}

// Every plane of both shapes of a piece equals the twin's, bit for bit.
TEST(DebrisRocks, ShapesEqualTheTwin) {
    for (uint32_t seed : {0u, 1u, 2u, 1000u, 4294967249u /* seed + 47 wraps to 0 */, 123456789u})
        for (float offset : {0.0f, 0.1f, 0.73f}) {
            const debris::SharpRock rock = debris::SharpRock::init(seed, offset);
            const naive_debris::sharp::Rock twin = naive_debris::sharp::rock(seed, offset);
            for (int j = 0; j < 5; ++j) {
                SCOPED_TRACE(testing::Message() << seed << " " << offset << " plane " << j);
                EXPECT_EQ(rock.planes[j].a, twin.planes[j].a);
                EXPECT_EQ(rock.planes[j].b, twin.planes[j].b);
                EXPECT_EQ(rock.planes[j].c, twin.planes[j].c);
            }
        }
}

// The sharp candidate at every texel around a few particles (flat, sloped, steep; the fallback
// texture seed) equals the twin's, height and piece value, through all three shaping branches.
// The textures hold a distinct value per texel, so a wrong window or index shows.
TEST(DebrisRocks, SharpCandidateEqualsTheTwin) {
    const uint32_t W = 64;
    naive_debris::Texture na{2 * W, W, {}}, nb{2 * W, W, {}};
    for (uint32_t r = 0; r < 2 * W; ++r)
        for (uint32_t c = 0; c < W; ++c) {
            na.v.push_back(float(r * W + c) / 4096.0f);
            nb.v.push_back(1.0f - float(c * 2 * W + r) / 8192.0f);
        }
    struct Particle {
        float cx, cy, radius, gx, gy, slope, s;
        uint32_t seed;
    };
    const Particle particles[] = {
        {10.3f, 12.7f, 2.7f, 1e-24f, 0.0f, 1e-24f, 1.0f, 1000u},  // flat: no squeeze, no bend
        {20.5f, 8.25f, 4.2f, 0.6f, -0.8f, 1.0f, 1.0f, 0u},         // sl = 1, fallback texture seed
        {5.0f, 30.0f, 6.0f, -1.5f, 2.0f, 2.5f, 0.5f, 77u},         // sl = 5
    };
    int branches[3] = {0, 0, 0};  // m >= 0, -1 < m < 0, m <= -1
    for (const Particle& p : particles) {
        debris::ParticleRen r{};
        r.centre = sycl::float2{p.cx, p.cy};
        r.piece_seed = p.seed;
        r.radius = p.radius;
        r.amplitude = 0.8f;
        r.gradient = sycl::float2{p.gx, p.gy};
        r.slope = p.slope;
        r.base_height = 1.5f;
        const debris::SharpRock a = debris::SharpRock::init(p.seed, 0.0f), b = debris::SharpRock::init(p.seed + 1234u, 0.1f);
        const naive_debris::sharp::Rock ta = naive_debris::sharp::rock(p.seed, 0.0f),
                                        tb = naive_debris::sharp::rock(p.seed + 1234u, 0.1f);
        const int reach = int(3.0f * p.radius);
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx) {
                const float px = p.cx + float(dx), py = p.cy + float(dy);
                const debris::Candidate got = debris::sharp_candidate(r, a, b, px, py, p.s, W, na, nb);
                const naive_debris::sharp::Candidate want = naive_debris::sharp::candidate(r, ta, tb, px, py, p.s, na, nb);
                ASSERT_EQ(got.height, want.height) << p.seed << " at " << dx << "," << dy;
                ASSERT_EQ(got.piece, want.piece) << p.seed;
                ++branches[want.m >= 0.0f ? 0 : want.m > -1.0f ? 1 : 2];
            }
    }
    for (int k = 0; k < 3; ++k) EXPECT_GT(branches[k], 0) << "shaping branch " << k;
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
