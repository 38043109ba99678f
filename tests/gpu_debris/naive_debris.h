// Plain single-threaded twin of the debris run: batches one after the other, each particle
// slid in turn, then every particle's footprint stamped texel by texel with a plain maximum.
// It shares placement and the slide step with the device code, whose parts are tested on their
// own; the sharp pieces (shapes and candidate) are a copy of the library's, and the batch
// bookkeeping (prefix sums, work-item search, atomic maximum) becomes loops.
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

// The sharp piece, transcribed line for line from SharpRock::init and sharp_candidate in
// debris/rocks.h without calling them. Comparing the two catches drift between the copies, not a
// fault they share: the shapes' values are checked by hand in parts_test.cpp (side planes meeting
// at the apex, the top plane's worked values); the candidate is checked only against this copy.
namespace sharp {

inline uint32_t xorshift(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

inline float U(uint32_t x) { return float(uint32_t(x * 0x2545F381u - 1u)) * 0x1p-32f; }

inline float frac(float z) { return z - std::floor(z); }

struct Plane {
    float a, b, c;
};

// Four side planes, then the top; the height is the lowest of the five.
struct Rock {
    Plane planes[5];
    float height(float u, float v) const {
        float h = planes[0].a * u + planes[0].b * v + planes[0].c;
        for (int i = 1; i < 5; ++i) h = std::min(h, planes[i].a * u + planes[i].b * v + planes[i].c);
        return h;
    }
};

inline Rock rock(uint32_t seed, float offset) {
    uint32_t x = seed + 47u;
    if (x == 0) x = 0xA2351342u;
    float u[12] = {};
    for (int k = 1; k <= 11; ++k) u[k] = U(x = xorshift(x));
    const float base = offset + 0.1f * u[1];
    const float t[4] = {base + 0.2f * u[2], base + 0.25f + 0.2f * u[3], base + 0.5f + 0.2f * u[4],
                        base + 0.75f + 0.2f * u[5]};
    float px[5], py[5];
    for (int j = 0; j < 4; ++j) {
        const float A = 2.0f * frac(t[j]) - 1.0f, B = 2.0f * frac(t[j] - 0.25f) - 1.0f;
        px[j] = 0.5f + 2.0f * B * (1.0f - std::fabs(B));
        py[j] = 0.5f - 2.0f * A * (1.0f - std::fabs(A));
    }
    px[4] = px[0];
    py[4] = py[0];
    const float g = 0.1f + 0.8f * u[6], h = 0.9f - 0.8f * u[6], k = 0.8f * u[7];
    const float qx = (0.9f - k) * (h * px[3] + g * px[2]) + (k + 0.1f) * (h * px[1] + g * px[0]);
    const float qy = (0.9f - k) * (h * py[3] + g * py[2]) + (k + 0.1f) * (h * py[1] + g * py[0]);
    Rock r;
    for (int j = 0; j < 4; ++j) {
        const float xa = px[j], ya = py[j], xb = px[j + 1], yb = py[j + 1];
        const float D = -qx * (yb - ya) + qy * (xb - xa) + (xa * yb - xb * ya);
        r.planes[j] = {-2.0f * (yb - ya) / D, 2.0f * (xb - xa) / D, 2.0f * (xa * yb - xb * ya) / D};
    }
    // The top: z = a u + b v + c through three corners (u, v, z), from the normal (P1 - P0) x (P2 - P0).
    const bool up = u[11] >= 0.5f;
    const float cu[3] = {0.5f, up ? 0.9330127f : 0.0669873f, up ? 0.0669873f : 0.9330127f};
    const float cv[3] = {up ? 0.0f : 1.0f, up ? 0.75f : 0.25f, up ? 0.75f : 0.25f};
    const float cz[3] = {0.3f + 1.7f * u[8], 0.3f + 1.7f * u[9], 0.3f + 1.7f * u[10]};
    const float e1u = cu[1] - cu[0], e1v = cv[1] - cv[0], e1z = cz[1] - cz[0];
    const float e2u = cu[2] - cu[0], e2v = cv[2] - cv[0], e2z = cz[2] - cz[0];
    const float nz = e1u * e2v - e2u * e1v;
    const float a = (e1z * e2v - e2z * e1v) / nz, b = (e1u * e2z - e2u * e1z) / nz;
    r.planes[4] = {a, b, cz[0] - a * cu[0] - b * cv[0]};
    return r;
}

struct Candidate {
    float height, piece;
    float m;  // the shaped rock value, to tell which shaping branch a texel took
};

// The candidate height of texel (px, py) of particle r; textures read texture[row][column].
inline Candidate candidate(const debris::ParticleRen& r, const Rock& rock_a, const Rock& rock_b, float px, float py,
                           float s, const Texture& noise_a, const Texture& noise_b) {
    const float dx = r.gradient.x() / r.slope, dy = r.gradient.y() / r.slope;
    const float ox = std::floor(px) + 0.5f - r.centre.x(), oy = std::floor(py) + 0.5f - r.centre.y();
    const float along = ox * dx + oy * dy, across = oy * dx - ox * dy;
    const float sl = r.slope / s, R = r.radius;

    const float a1 = along * (1.0f + 0.255f * sl);
    const float w = a1 / R, q = 0.5f - a1 / R;
    const float a2 = w + q * (1.0f - q) * (1.0f - 1.0f / (1.0f + 6.0f * sl));
    const float A = a2 * R;
    const float X = A * dx - across * dy, Y = A * dy + across * dx;
    const float u = 0.5f - X * 1.2f / R, v = 0.5f - Y * 1.2f / R;

    const float a = rock_a.height(u, v), b = rock_b.height(u, v);
    float m = 0.22f * ((b + a) + std::min(a, b));
    if (m <= -1.0f)
        m = -99999.9f;
    else if (m < 0.0f)
        m = m / (m + 1.0f);

    const uint32_t z = r.piece_seed == 0 ? 0xA2351342u : r.piece_seed;
    const uint32_t z1 = xorshift(z), z2 = xorshift(z1), z3 = xorshift(z2);
    const uint32_t W = noise_a.columns;
    const float fw = float(W), half = float(W >> 1);
    auto index = [](float f, uint32_t last) {
        const float t = std::trunc(f);
        return t >= float(last) ? last : t > 0.0f ? uint32_t(t) : 0u;
    };
    const uint32_t row = index(U(z1) * fw + std::clamp(a2 * (fw - 1.0f) + half, 0.0f, fw - 1.0f), 2 * W - 1);
    const uint32_t column = index(std::clamp(across * (fw - 1.0f) / R + half, 0.0f, fw - 1.0f), W - 1);
    const float t1 = noise_a(row, column), t2 = noise_b(row, column);
    const float hc = r.base_height + X * r.gradient.x() + Y * r.gradient.y() +
                     r.amplitude * (1.0f + 0.7f * sl) * (0.025f * (t1 + t2) + m);
    return {hc, U(z3), m};
}

}  // namespace sharp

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
    const sharp::Rock rock_a = sharp::rock(r.piece_seed, 0.0f), rock_b = sharp::rock(r.piece_seed + 1234u, 0.1f);
    const int64_t side = int64_t(debris::footprint_side(r.radius, g.n)), half = side >> 1;
    for (int64_t row = 0; row < side; ++row)
        for (int64_t column = 0; column < side; ++column) {
            const float px = r.centre.x() + float(column - half), py = r.centre.y() + float(row - half);
            const sharp::Candidate c = sharp::candidate(r, rock_a, rock_b, px, py, s, a, b);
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
