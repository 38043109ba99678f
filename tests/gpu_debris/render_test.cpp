// The render pass and the stamping members on a Debris object with hand-placed particles.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include <velun/bridge_copy.hpp>

#include "debris/debris.h"
#include "device/queues.h"
#include "gpu_debris/naive_debris.h"
#include "support/gpu_devices.h"

namespace {

namespace hst = hostsycl::testing;

constexpr uint32_t N = 32;

struct Hand {
    float x, y, size;
    bool moved = true;
};

class DebrisRender : public gpu_test::DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        hst::set_thread_count(1);
        queue = velun::make_cpu_queue();
        params = naive_debris::parameters(N, 0);
        heights.assign(size_t(N) * N, 0.0f);
        pieces.assign(heights.size(), 0.0f);
        mask = trail = pieces;
    }

    // Builds the object and puts the particles in slots 0 .. count - 1.
    std::unique_ptr<debris::Debris> with(const std::vector<Hand>& hands) {
        auto d = std::make_unique<debris::Debris>(queue.get(), heights.data(), pieces.data(), mask.data(),
                                                  trail.data(), params, velun::do_nothing_bridge);
        sycl::host_accessor pos{d->particle_positions};
        sycl::host_accessor ren{d->particle_renders};
        for (size_t i = 0; i < hands.size(); ++i) {
            pos[i] = debris::ParticlePos{hands[i].x, hands[i].y, 0.0f, hands[i].size};
            ren[i] = debris::ParticleRen{};
            ren[i].origin = hands[i].moved ? sycl::float2{-1.0f, -1.0f} : sycl::float2{hands[i].x, hands[i].y};
            ren[i].piece_seed = 1000u + uint32_t(i);
            ren[i].size_ratio = hands[i].size / params.max_size;
        }
        return d;
    }

    std::unique_ptr<sycl::queue> queue;
    debris::Parameters params;
    std::vector<float> heights, pieces, mask, trail;
};

// (3T + 1)^2 work items, T the whole radius; unmoved particles get none unless asked to.
TEST_F(DebrisRender, WorkAmounts) {
    for (uint8_t unmoved : {0, 1}) {
        SCOPED_TRACE(int(unmoved));
        params.render_unmoved = unmoved;
        auto d = with({{10.5f, 10.5f, 0.6f}, {20.5f, 12.5f, 2.7f}, {16.5f, 25.5f, 2.7f, false}});
        d->render(3);
        sycl::host_accessor ren{d->particle_renders};
        sycl::host_accessor offsets{d->work_offsets};
        EXPECT_EQ(ren[0].work_amount, 1u);
        EXPECT_EQ(ren[1].work_amount, 49u);
        EXPECT_EQ(ren[2].work_amount, unmoved ? 49u : 0u);
        EXPECT_EQ(offsets[2], unmoved ? 99u : 50u);
        uint64_t total = 0, start = 0;
        d->calculate_work_amount(total, start, 2, 1);
        EXPECT_EQ(start, 1u);
        EXPECT_EQ(total, unmoved ? 98u : 49u);
    }
}

// Terrain samples: a flat neighbourhood gets a tiny gradient along +x, never a zero slope; on
// a plane the gradient is the same at the edge, where the span shrinks, as inside.
TEST_F(DebrisRender, TerrainSamples) {
    {
        auto d = with({{16.5f, 16.5f, 2.7f}});
        d->render(1);
        sycl::host_accessor ren{d->particle_renders};
        EXPECT_EQ(ren[0].gradient.x(), 1e-24f);
        EXPECT_EQ(ren[0].gradient.y(), 0.0f);
        EXPECT_EQ(ren[0].slope, 1e-24f);
        EXPECT_EQ(ren[0].base_height, 0.0f);
    }
    for (uint32_t y = 0; y < N; ++y)
        for (uint32_t x = 0; x < N; ++x) heights[size_t(y) * N + x] = 0.5f * float(x);
    auto d = with({{16.5f, 16.5f, 2.7f}, {0.5f, 16.5f, 2.7f}});
    d->render(2);
    sycl::host_accessor ren{d->particle_renders};
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(ren[i].gradient.x(), 0.45f, 1e-6f) << i;
        EXPECT_EQ(ren[i].gradient.y(), 0.0f) << i;
    }
}

// Overlapping pieces leave the maximum of every candidate; stamping only raises, writes no
// texel outside the grid, and skips particles without work.
TEST_F(DebrisRender, StampingKeepsTheMaximumOfOverlappingPieces) {
    for (uint32_t y = 0; y < N; ++y)
        for (uint32_t x = 0; x < N; ++x) heights[size_t(y) * N + x] = 0.05f * float(x + y);
    const std::vector<float> before = heights;
    const std::vector<Hand> hands = {{12.5f, 12.5f, 3.0f}, {14.0f, 13.0f, 2.5f}, {1.0f, 30.5f, 3.0f},
                                     {25.5f, 5.5f, 3.0f, false}};
    {
        auto d = with(hands);
        d->render(4);
    }  // written back
    // Sequential twin: every candidate of every particle, plain maximum.
    std::vector<float> twin = before;
    naive_debris::Grids g{N, twin, std::vector<float>(twin.size()), {}, {}};
    const debris::GlobalContext c = debris::make_context(params);
    const float s = params.world_size / (float(N) * params.height_scale);
    const naive_debris::Texture a = naive_debris::texture(debris::texture_seed_a(params.seed));
    const naive_debris::Texture b = naive_debris::texture(debris::texture_seed_b(params.seed));
    std::vector<naive_debris::Particle> ps(hands.size());
    for (size_t i = 0; i < hands.size(); ++i) {
        ps[i].slide = {hands[i].x, hands[i].y, hands[i].size, {0, 0}, {0, 0, 0}, true};
        ps[i].render = {};
        ps[i].render.origin = hands[i].moved ? sycl::float2{-1.0f, -1.0f} : sycl::float2{hands[i].x, hands[i].y};
        ps[i].render.piece_seed = 1000u + uint32_t(i);
        ps[i].render.size_ratio = hands[i].size / params.max_size;
        naive_debris::prepare(ps[i], g, c, s);
    }
    for (const auto& p : ps) naive_debris::stamp(p, g, s, a, b);
    size_t raised = 0;
    for (size_t i = 0; i < heights.size(); ++i) {
        ASSERT_EQ(heights[i], g.heights[i]) << i;
        ASSERT_GE(heights[i], before[i]) << i;
        if (heights[i] > before[i]) {
            ++raised;
            EXPECT_GT(pieces[i], 0.0f) << i;
        }
    }
    EXPECT_GT(raised, 5u);
    // The unmoved particle around (25, 5) left its cells alone.
    for (uint32_t y = 2; y < 9; ++y)
        for (uint32_t x = 22; x < 29; ++x) EXPECT_EQ(heights[size_t(y) * N + x], before[size_t(y) * N + x]);
}

// The rounded dome reaches no further than its radius R sqrt(0.1), widened by the warp of its
// sample point (value noise below 1, textures below 2.35), and raises the ground around its
// centre.
TEST_F(DebrisRender, RoundedDomeStaysNearItsCentre) {
    const float R = 8.0f;
    auto d = with({{16.5f, 16.5f, R}});
    {
        sycl::host_accessor ren{d->particle_renders};
        ren[0].centre = sycl::float2{16.5f, 16.5f};
        ren[0].radius = R;
        ren[0].work_amount = 25u * 25u;
        ren[0].gradient = sycl::float2{1e-24f, 0.0f};
        ren[0].slope = 1e-24f;
        ren[0].base_height = 0.0f;
        sycl::host_accessor offsets{d->work_offsets};
        offsets[0] = 25u * 25u;
    }
    d->render_rounded(d->warp_noise_a, d->warp_noise_b, 1, 0);
    d.reset();  // written back
    const float reach = R * std::sqrt(0.1f) + 0.1f * R * (1.0f + 0.7f * 2.35f) * std::sqrt(2.0f) + 0.75f;
    size_t raised = 0;
    for (uint32_t y = 0; y < N; ++y)
        for (uint32_t x = 0; x < N; ++x)
            if (heights[size_t(y) * N + x] > 0.0f) {
                ++raised;
                EXPECT_LE(std::hypot(float(x) + 0.5f - 16.5f, float(y) + 0.5f - 16.5f), reach) << x << "," << y;
                EXPECT_GT(pieces[size_t(y) * N + x], 0.0f);
            }
    EXPECT_GT(raised, 4u);
}

// The stepped slide: particles on a plane steeper than the friction move downhill (or leave
// the world), and the trail holds 0.01 times their speeds.
TEST_F(DebrisRender, SteppedSlideMovesDownhill) {
    for (uint32_t y = 0; y < N; ++y)
        for (uint32_t x = 0; x < N; ++x) heights[size_t(y) * N + x] = 0.8f * float(x);
    auto d = with({});
    d->place_particles(16, 5u);
    std::vector<debris::ParticlePos> start(16);
    {
        sycl::host_accessor pos{d->particle_positions};
        for (int i = 0; i < 16; ++i) start[i] = pos[i];
    }
    d->simulation_sync(16);
    sycl::host_accessor pos{d->particle_positions};
    sycl::host_accessor sim{d->particle_sims};
    for (int i = 0; i < 16; ++i) {
        EXPECT_LT(pos[i].x, start[i].x) << i;
        EXPECT_NEAR(pos[i].y, start[i].y, 1e-3f) << i;
        EXPECT_EQ(pos[i].size, start[i].size) << i;
        if (sim[i].alive != 0) {
            EXPECT_GE(pos[i].x, 0.0f);
        }
    }
    d.reset();
    float largest = 0.0f;
    for (float t : trail) largest = std::max(largest, t);
    EXPECT_GT(largest, 0.0f);
    EXPECT_LT(largest, 0.01f * 30.0f);
}

}  // namespace
