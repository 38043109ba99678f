#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "erosion/parallel_erosion.h"
#include "gpu_erosion/stage_fixture.h"

namespace sf = stage_fixture;
using naive::Particle;

namespace {

std::vector<Particle> spawn_on_device(sycl::queue& q, uint32_t count, uint32_t base, int rows, int cols, int seed,
                                      std::vector<uint32_t>* live = nullptr) {
    std::vector<Particle> particles(count);
    std::memset(particles.data(), 0x5a, particles.size() * sizeof(Particle));  // stale bytes
    std::vector<uint32_t> list(count, 0xffffffffu);
    {
        sycl::buffer<Particle, 1> p{particles.data(), sycl::range<1>(count)};
        sycl::buffer<uint32_t, 1> l{list.data(), sycl::range<1>(count)};
        parallel_erosion::stages::spawn(q, p, l, count, base, rows, cols, seed);
    }
    if (live) *live = list;
    return particles;
}

template <class T>
T field_at(const Particle& p, size_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&p) + offset, sizeof v);
    return v;
}

}  // namespace

TEST(ErosionRecords, SentinelAndSpawnLayout) {
    // The unset path height is the float with bit pattern 0xC97423FE (-999999.875).
    EXPECT_EQ(naive::bits(parallel_erosion::unset_path_height), 0xC97423FEu);
    EXPECT_EQ(parallel_erosion::unset_path_height, -999999.875f);
    EXPECT_EQ(sizeof(parallel_erosion::Particle), 240u);
    EXPECT_EQ(sizeof(parallel_erosion::Parameters), 84u);

    // What the spawn kernel writes, read back by byte offset as a device buffer holds it.
    sycl::queue q = sf::host_queue();
    const std::vector<Particle> p = spawn_on_device(q, 3, 70, 64, 64, 9);
    const Particle& r = p[2];
    EXPECT_EQ(field_at<uint32_t>(r, 220), 0xC97423FEu);  // path_height
    EXPECT_EQ(field_at<int32_t>(r, 200), 72);            // id = base + index
    EXPECT_EQ(field_at<int32_t>(r, 236), 72 & 31);       // direction
    EXPECT_EQ(field_at<float>(r, 192), r.position[0]);
    for (size_t offset : {204u, 208u, 212u, 224u, 228u, 232u}) EXPECT_EQ(field_at<uint32_t>(r, offset), 0u) << offset;
    EXPECT_EQ(field_at<uint8_t>(r, 216), 0u);  // stopped
    EXPECT_EQ(field_at<uint8_t>(r, 217), 0u);  // inactive
    for (size_t offset = 96; offset < 192; offset += 4) EXPECT_EQ(field_at<uint32_t>(r, offset), 0u);  // trace points
    // trace_heights and trace_climbs keep what the buffer held.
    for (size_t offset = 0; offset < 96; ++offset) EXPECT_EQ(field_at<uint8_t>(r, offset), 0x5au);
}

TEST(ErosionSpawn, MatchesTheHashDefinition) {
    struct Case {
        uint32_t count, base;
        int rows, cols, seed;
    } cases[] = {{4, 0, 32, 32, 0}, {64, 128, 48, 80, 1234}, {100, 4000000000u, 17, 300, -7}, {1, 0, 16, 16, 42}};
    sycl::queue q = sf::host_queue();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " base " << c.base);
        std::vector<uint32_t> live;
        const std::vector<Particle> device = spawn_on_device(q, c.count, c.base, c.rows, c.cols, c.seed, &live);
        for (uint32_t i = 0; i < c.count; ++i) {
            const Particle twin = naive::spawned(c.base + i, c.rows, c.cols, c.seed);
            // Everything but the untouched trace heights and climbs (first 96 bytes).
            EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&device[i]) + 96, reinterpret_cast<const char*>(&twin) + 96,
                                  sizeof(Particle) - 96),
                      0)
                << "particle " << i;
            EXPECT_EQ(live[i], i);
            EXPECT_GE(device[i].position[0], 0.0f);
            EXPECT_LE(device[i].position[0], float(c.cols));
            EXPECT_GE(device[i].position[1], 0.0f);
            EXPECT_LE(device[i].position[1], float(c.rows));
        }
    }
}

TEST(ErosionSpawn, ZeroHashUsesTheFallbackSeed) {
    // seed 0, id 0: h = 0, so the hash starts from 0xA2351342. Worked by hand:
    // xorshift32(0xA2351342) = s1, xorshift32(s1) = s2, r = s * 0x2545F381 - 1.
    uint32_t s1 = 0xA2351342u;
    s1 ^= s1 << 13;
    s1 ^= s1 >> 17;
    s1 ^= s1 << 5;
    uint32_t s2 = s1;
    s2 ^= s2 << 13;
    s2 ^= s2 >> 17;
    s2 ^= s2 << 5;
    const float x = (100.0f * 2.3283064e-10f) * float(s1 * 0x2545F381u - 1u);
    const float y = (50.0f * 2.3283064e-10f) * float(s2 * 0x2545F381u - 1u);
    sycl::queue q = sf::host_queue();
    const Particle p = spawn_on_device(q, 1, 0, 50, 100, 0)[0];
    EXPECT_EQ(p.position[0], x);
    EXPECT_EQ(p.position[1], y);
    EXPECT_NE(p.position[0], 0.0f);  // a zero state would stay zero under xorshift
    // Any id and seed whose hash wraps to 0 land on the same fallback: seed 1, id 2^32 - 111143.
    const Particle wrapped = spawn_on_device(q, 1, 4294967296u - 111143u, 50, 100, 1)[0];
    EXPECT_EQ(wrapped.position[0], x);
    EXPECT_EQ(wrapped.position[1], y);
}

TEST(ErosionDirections, ShuffledOrderForFixedSeeds) {
    // The draw worked out independently: element t holds the unit vector of angle index order[t].
    const std::pair<int, std::vector<int>> cases[] = {
        {0, {17, 27, 30, 7, 24, 11, 15, 16, 13, 31, 5, 18, 3, 10, 26, 1, 9, 4, 12, 0, 14, 22, 25, 23, 28, 6, 19, 8, 2, 20, 21, 29}},
        {1, {18, 28, 23, 30, 24, 8, 6, 4, 14, 26, 3, 1, 21, 15, 16, 10, 11, 25, 31, 2, 5, 17, 22, 19, 0, 13, 27, 9, 20, 29, 7, 12}},
        {42, {9, 27, 12, 16, 30, 8, 13, 29, 18, 14, 20, 24, 22, 1, 5, 4, 6, 2, 3, 15, 31, 21, 10, 0, 17, 28, 7, 25, 23, 19, 26, 11}},
    };
    sycl::queue q = sf::host_queue();
    for (const auto& [seed, order] : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        auto buffer = parallel_erosion::ParallelErosion::create_random_directions(32, seed, q);
        sycl::host_accessor d{buffer};
        for (int t = 0; t < 32; ++t) {
            const float a = (1.0f / 32.0f) * (6.2831855f * float(order[size_t(t)]));
            EXPECT_EQ(d[size_t(t)].x(), std::cos(a)) << t;
            EXPECT_EQ(d[size_t(t)].y(), std::sin(a)) << t;
        }
    }
    auto single = parallel_erosion::ParallelErosion::create_random_directions(1, 77, q);
    sycl::host_accessor one{single};
    EXPECT_EQ(one[0].x(), 1.0f);
    EXPECT_EQ(one[0].y(), 0.0f);
}
