// Plain single-threaded twin of the debris run: batches one after the other, each particle
// slid in turn, then every particle's footprint stamped texel by texel with a plain maximum.
// It shares the per-particle arithmetic (placement, slide step, piece shapes) with the device
// code, whose parts are tested on their own, and replaces the batch bookkeeping (prefix sums,
// work-item search, atomic maximum) by loops.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "debris/debris.h"
#include "debris/placement.h"
#include "debris/rocks.h"
#include "debris/slide.h"
#include "debris/warp_noise.h"

namespace naive_debris {

using debris::Parameters;

struct Grids {
    uint32_t n = 0;
    std::vector<float> heights, pieces, mask, trail;
    float& at(std::vector<float>& g, uint32_t x, uint32_t y) { return g[size_t(y) * n + x]; }
};

struct Texture {
    uint32_t rows = 0, columns = 0;
    std::vector<float> v;
    float operator()(uint32_t row, uint32_t column) const { return v[size_t(row) * columns + column]; }
};

inline Texture texture(uint32_t seed) {
    Texture t{debris::noise_rows, debris::noise_columns, {}};
    t.v.resize(size_t(t.rows) * t.columns);
    for (uint32_t r = 0; r < t.rows; ++r)
        for (uint32_t c = 0; c < t.columns; ++c) t.v[size_t(r) * t.columns + c] = debris::warp_noise(r, c, seed, t.columns);
    return t;
}

struct Particle {
    debris::SlideState slide;
    debris::ParticleRen render;
};

// Footprint and terrain samples of one particle, from the definitions.
inline void prepare(Particle& p, Grids& g, const debris::GlobalContext& c, float s) {
    debris::ParticleRen& r = p.render;
    const float k = c.cells_per_unit;
    r.centre = sycl::float2{k * p.slide.x, k * p.slide.y};
    r.radius = k * p.slide.size;
    const uint64_t side = debris::footprint_side(r.radius, g.n);
    r.work_amount = side * side;
    if (!c.params.render_unmoved && r.origin.x() == p.slide.x && r.origin.y() == p.slide.y) r.work_amount = 0;
    if (r.work_amount == 0) return;
    auto whole = [](float v) { return int64_t(std::trunc(std::clamp(v, -0x1p40f, 0x1p40f))); };
    const int64_t reach = whole(r.radius) + 1;
    const int64_t ix = whole(r.centre.x()), iy = whole(r.centre.y());
    const int64_t M = int64_t(g.n) - 1;
    auto cl = [M](int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, M)); };
    const uint32_t x0 = cl(ix - reach), x1 = cl(ix + reach), y0 = cl(iy - reach), y1 = cl(iy + reach);
    const float h00 = g.at(g.heights, x0, y0), h10 = g.at(g.heights, x1, y0), h01 = g.at(g.heights, x0, y1),
                h11 = g.at(g.heights, x1, y1), hc = g.at(g.heights, cl(ix), cl(iy));
    const float gx = 0.45f * ((h10 - (h00 + h01)) + h11) / float(x1 - x0);
    const float gy = 0.45f * ((h11 + h01) - (h10 + h00)) / float(y1 - y0);
    const float len = std::sqrt(gx * gx + gy * gy);
    r.gradient = len == 0.0f ? sycl::float2{1e-24f, 0.0f} : sycl::float2{gx, gy};
    r.slope = len == 0.0f ? 1e-24f : len;
    const float twist = (h10 + h01) - (h00 + h11);
    r.amplitude = (0.3f - 0.1f * r.size_ratio) * r.radius * s / (1.0f + 0.16667f * std::fabs(twist) * c.slope_scale);
    const float hi = std::max({h00, h10, h01, h11, hc}), lo = std::min({h00, h10, h01, h11, hc});
    r.base_height = hc - 0.25f * std::fabs(0.5f * (hi + lo) - 0.2f * (h00 + h10 + h01 + h11 + hc));
}

// Every texel of the centred square footprint, raised to the sharp candidate where higher.
inline void stamp(const Particle& p, Grids& g, float s, const Texture& a, const Texture& b) {
    const debris::ParticleRen& r = p.render;
    if (r.work_amount == 0) return;
    const debris::SharpRock rock_a = debris::SharpRock::init(r.piece_seed, 0.0f);
    const debris::SharpRock rock_b = debris::SharpRock::init(r.piece_seed + 1234u, 0.1f);
    const int64_t side = int64_t(debris::footprint_side(r.radius, g.n)), half = side >> 1;
    for (int64_t row = 0; row < side; ++row)
        for (int64_t column = 0; column < side; ++column) {
            const float px = r.centre.x() + float(column - half), py = r.centre.y() + float(row - half);
            const debris::Candidate c = debris::sharp_candidate(r, rock_a, rock_b, px, py, s, a.columns, a, b);
            if (!(px >= 0.0f && px < float(g.n) && py >= 0.0f && py < float(g.n))) continue;
            float& h = g.at(g.heights, uint32_t(px), uint32_t(py));
            if (c.height > h) {
                h = c.height;
                g.at(g.pieces, uint32_t(px), uint32_t(py)) = c.piece;
            }
        }
}

// What a run did: slide steps taken and footprint texels evaluated.
struct Work {
    uint64_t slide_steps = 0, texels = 0;
};

inline Work run(Grids& g, const Parameters& params) {
    Work work;
    const debris::GlobalContext c = debris::make_context(params);
    const Texture a = texture(debris::texture_seed_a(params.seed)), b = texture(debris::texture_seed_b(params.seed));
    const float s = params.world_size / (float(params.resolution) * params.height_scale);
    const float units_per_cell = params.world_size / float(params.resolution);
    std::fill(g.pieces.begin(), g.pieces.end(), 0.0f);
    uint32_t state = params.seed == 0 ? debris::fallback_seed : params.seed;
    for (uint64_t offset = 0; offset < params.particle_count; offset += debris::batch_capacity) {
        const uint32_t count = uint32_t(std::min<uint64_t>(params.particle_count - offset, debris::batch_capacity));
        const uint32_t seed = debris::next_batch_seed(state);
        std::vector<Particle> batch(count);
        for (uint32_t i = 0; i < count; ++i) {
            const debris::Placement placed = debris::place(i, seed, params);
            Particle& p = batch[i];
            p.slide = {placed.x, placed.y, placed.size, {0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, true};
            p.render = {};
            p.render.origin = sycl::float2{placed.x, placed.y};
            p.render.piece_seed = placed.piece_seed;
            p.render.size_ratio = placed.size / params.max_size;
        }
        auto height = [&](uint32_t x, uint32_t y) { return g.at(g.heights, x, y); };
        auto mark = [&](uint32_t x, uint32_t y, float v) { g.at(g.trail, x, y) = v; };
        for (Particle& p : batch) work.slide_steps += uint64_t(debris::slide(p.slide, c, units_per_cell, height, mark));
        for (Particle& p : batch) {
            prepare(p, g, c, s);
            work.texels += p.render.work_amount;
        }
        for (const Particle& p : batch) stamp(p, g, s, a, b);
    }
    for (size_t i = 0; i < g.mask.size(); ++i) g.mask[i] = g.pieces[i] > 0.0f ? 1.0f : 0.0f;
    return work;
}

// Hills of a few cells' slope, so particles slide and collide.
inline std::vector<float> hilly(uint32_t n, float amplitude) {
    std::vector<float> h(size_t(n) * n);
    const float f = 6.2831855f / float(n);
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x)
            h[size_t(y) * n + x] = amplitude * (std::sin(2.0f * f * float(x)) * std::cos(3.0f * f * float(y)) +
                                                0.3f * std::sin(7.0f * f * float(x + 2 * y)));
    return h;
}

inline Parameters parameters(uint32_t n, uint32_t count) {
    Parameters p{};
    p.resolution = n;
    p.world_size = float(n);  // one world unit a cell
    p.height_scale = 1.0f;
    p.particle_count = count;
    p.max_size = 3.0f;
    p.min_size = 1.0f;
    p.friction = 0.3f;
    p.collision_blend = 0.5f;
    p.seed = 7;
    return p;
}

}  // namespace naive_debris
