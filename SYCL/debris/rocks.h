// Rock piece shapes and the per-texel stamping arithmetic of both piece kinds.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/records.h"

namespace debris {

struct SharpRock {
    struct Plane {
        float a, b, c;
        float at(float u, float v) const { return a * u + b * v + c; }
    };
    Plane planes[5];  // four sides, then the top

    // Two random faceted shapes per piece: a jittered quadrilateral with an apex, capped by a
    // tilted top plane through a random triangle.
    static SharpRock init(uint32_t seed, float offset);

    float height(float u, float v) const {
        float h = planes[0].at(u, v);
        for (int i = 1; i < 5; ++i) h = sycl::fmin(h, planes[i].at(u, v));
        return h;
    }
};

inline float frac(float z) { return z - sycl::floor(z); }

inline SharpRock SharpRock::init(uint32_t seed, float offset) {
    uint32_t x = seed + 47u;
    if (x == 0) x = fallback_seed;
    float U[12];
    for (int k = 1; k <= 11; ++k) {
        x = xorshift(x);
        U[k] = uniform(x);
    }
    const float base = offset + 0.1f * U[1];
    const float t[4] = {base + 0.2f * U[2], base + 0.25f + 0.2f * U[3], base + 0.5f + 0.2f * U[4],
                        base + 0.75f + 0.2f * U[5]};
    float px[5], py[5];
    for (int j = 0; j < 4; ++j) {
        const float A = 2.0f * frac(t[j]) - 1.0f;
        const float B = 2.0f * frac(t[j] - 0.25f) - 1.0f;
        px[j] = 0.5f + 2.0f * B * (1.0f - sycl::fabs(B));
        py[j] = 0.5f - 2.0f * A * (1.0f - sycl::fabs(A));
    }
    px[4] = px[0];
    py[4] = py[0];
    const float g = 0.1f + 0.8f * U[6], h = 0.9f - 0.8f * U[6], k = 0.8f * U[7];
    const float qx = (0.9f - k) * (h * px[3] + g * px[2]) + (k + 0.1f) * (h * px[1] + g * px[0]);
    const float qy = (0.9f - k) * (h * py[3] + g * py[2]) + (k + 0.1f) * (h * py[1] + g * py[0]);

    SharpRock rock;
    for (int j = 0; j < 4; ++j) {
        const float xa = px[j], ya = py[j], xb = px[j + 1], yb = py[j + 1];
        const float cross = xa * yb - xb * ya;
        const float D = -qx * (yb - ya) + qy * (xb - xa) + cross;
        rock.planes[j] = {-2.0f * (yb - ya) / D, 2.0f * (xb - xa) / D, 2.0f * cross / D};
    }
    float tx[3], ty[3];
    if (U[11] >= 0.5f) {
        tx[0] = 0.5f, ty[0] = 0.0f, tx[1] = 0.9330127f, ty[1] = 0.75f, tx[2] = 0.0669873f, ty[2] = 0.75f;
    } else {
        tx[0] = 0.5f, ty[0] = 1.0f, tx[1] = 0.0669873f, ty[1] = 0.25f, tx[2] = 0.9330127f, ty[2] = 0.25f;
    }
    const float tz[3] = {0.3f + 1.7f * U[8], 0.3f + 1.7f * U[9], 0.3f + 1.7f * U[10]};
    const float e1x = tx[1] - tx[0], e1y = ty[1] - ty[0], e2x = tx[2] - tx[0], e2y = ty[2] - ty[0];
    const float dz1 = tz[1] - tz[0], dz2 = tz[2] - tz[0];
    const float det = e1x * e2y - e2x * e1y;
    const float a = (dz1 * e2y - dz2 * e1y) / det;
    const float b = (e1x * dz2 - e2x * dz1) / det;
    rock.planes[4] = {a, b, tz[0] - a * tx[0] - b * ty[0]};
    return rock;
}

// The footprint side of a particle: 3T + 1 texels, T the whole radius, at most the grid side
// (a larger footprint covers the grid anyway). 0 for a radius that is negative or not finite.
inline uint64_t footprint_side(float radius, uint32_t n) {
    if (!sycl::isfinite(radius) || radius < 0.0f) return 0;
    const float t = sycl::trunc(radius);
    const uint64_t whole = t < float(n) ? uint64_t(t) : uint64_t(n);
    return 3u * whole + 1u;
}

// Texel e of a centred square footprint of side `side` around (cx, cy).
inline sycl::float2 footprint_texel(uint64_t e, uint64_t side, float cx, float cy) {
    const int64_t half = int64_t(side >> 1);
    const int64_t column = int64_t(e % side) - half, row = int64_t(e / side) - half;
    return {cx + float(column), cy + float(row)};
}

// The particle that owns global work item g: the first p in [first, last] whose inclusive
// prefix sum exceeds g (particles without work are never chosen).
template <class Offsets>
uint32_t owner_of(uint64_t g, uint32_t first, uint32_t last, const Offsets& offsets) {
    uint32_t lo = first, hi = last;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (g < offsets[mid])
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// The slope frame of a texel around a particle: uphill unit direction, along and across it.
struct SlopeFrame {
    float dx, dy, along, across, sl;
};

inline SlopeFrame slope_frame(const ParticleRen& r, float px, float py, float s) {
    SlopeFrame f;
    f.dx = r.gradient.x() / r.slope;
    f.dy = r.gradient.y() / r.slope;
    const float ox = sycl::floor(px) + 0.5f - r.centre.x(), oy = sycl::floor(py) + 0.5f - r.centre.y();
    f.along = ox * f.dx + oy * f.dy;
    f.across = oy * f.dx - ox * f.dy;
    f.sl = r.slope / s;
    return f;
}

inline float clampf(float v, float lo, float hi) { return sycl::fmin(sycl::fmax(v, lo), hi); }

// A float index (already inside [0, limit] unless NaN) truncated to an unsigned texel index.
inline uint32_t texture_index(float v, uint32_t limit) {
    if (!(v > 0.0f)) return 0;
    const uint32_t i = v < float(limit) ? uint32_t(v) : limit;
    return i < limit ? i : limit;
}

struct Candidate {
    float height;
    float piece;
};

// The sharp piece's candidate height at texel (px, py) of particle `r`; `width` is the
// textures' column count, `noise_*` read texture[row][column].
template <class Noise>
Candidate sharp_candidate(const ParticleRen& r, const SharpRock& rock_a, const SharpRock& rock_b, float px, float py,
                          float s, uint32_t width, const Noise& noise_a, const Noise& noise_b) {
    const SlopeFrame f = slope_frame(r, px, py, s);
    const float R = r.radius;
    const float a1 = f.along * (1.0f + 0.255f * f.sl);
    const float w = a1 / R;
    const float q = 0.5f - a1 / R;
    const float a2 = w + q * (1.0f - q) * (1.0f - 1.0f / (1.0f + 6.0f * f.sl));
    const float A = a2 * R;
    const float X = A * f.dx - f.across * f.dy, Y = A * f.dy + f.across * f.dx;
    const float u = 0.5f - X * 1.2f / R, v = 0.5f - Y * 1.2f / R;
    const float a = rock_a.height(u, v), b = rock_b.height(u, v);
    float m = 0.22f * ((b + a) + sycl::fmin(a, b));
    if (m < 0.0f) m = m <= -1.0f ? -99999.9f : m / (m + 1.0f);

    const uint32_t z = r.piece_seed == 0 ? fallback_seed : r.piece_seed;
    const uint32_t z1 = xorshift(z), z2 = xorshift(z1), z3 = xorshift(z2);
    const float W = float(width), half = float(width >> 1);
    const uint32_t row =
        texture_index(uniform(z1) * W + clampf(a2 * (W - 1.0f) + half, 0.0f, W - 1.0f), 2 * width - 1);
    const uint32_t column = texture_index(clampf(f.across * (W - 1.0f) / R + half, 0.0f, W - 1.0f), width - 1);
    const float t1 = noise_a(row, column), t2 = noise_b(row, column);
    const float hc = r.base_height + X * r.gradient.x() + Y * r.gradient.y() +
                     r.amplitude * (1.0f + 0.7f * f.sl) * (0.025f * (t1 + t2) + m);
    return {hc, uniform(z3)};
}

// Value noise in [-1, 1).
inline float value_noise(float px, float py) {
    auto hash = [](float cx, float cy) {
        float p3x = frac(0.1031f * cx), p3y = frac(0.1031f * cy), p3z = frac(0.1031f * cx);
        const float d = p3x * (p3y + 33.33f) + p3y * (p3z + 33.33f) + p3z * (p3x + 33.33f);
        p3x += d;
        p3y += d;
        p3z += d;
        return frac((p3x + p3y) * p3z);
    };
    const float ix = sycl::floor(px), iy = sycl::floor(py);
    const float fx = px - ix, fy = py - iy;
    const float ux = fx * fx * fx * (fx * (6.0f * fx - 15.0f) + 10.0f);
    const float uy = fy * fy * fy * (fy * (6.0f * fy - 15.0f) + 10.0f);
    auto mix = [](float a, float b, float t) { return a * (1.0f - t) + b * t; };
    const float bottom = mix(hash(ix, iy), hash(ix + 1.0f, iy), ux);
    const float top = mix(hash(ix, iy + 1.0f), hash(ix + 1.0f, iy + 1.0f), ux);
    return 2.0f * mix(bottom, top, uy) - 1.0f;
}

// The rounded piece's candidate: a dome of radius R * sqrt(0.1) sampled at a warped point.
template <class Noise>
Candidate rounded_candidate(const ParticleRen& r, float px, float py, float s, uint32_t width, const Noise& noise_a,
                            const Noise& noise_b) {
    const SlopeFrame f = slope_frame(r, px, py, s);
    const float R = r.radius, cx = r.centre.x(), cy = r.centre.y();
    const float E = f.along * (1.0f + 0.55f * f.sl);
    uint32_t z[7];
    z[0] = r.piece_seed == 0 ? fallback_seed : r.piece_seed;
    for (int k = 1; k <= 6; ++k) z[k] = xorshift(z[k - 1]);
    const float na = value_noise(1.5f * f.across / R + 100.0f * uniform(z[1]), 1.5f * E / R + 100.0f * uniform(z[2]));
    const float nb = value_noise(1.5f * f.across / R + 100.0f * uniform(z[3]), 1.5f * E / R + 100.0f * uniform(z[4]));
    const float W = float(width), half = float(width >> 1);
    const uint32_t column = texture_index(clampf(f.across / R * W + half, 0.0f, W - 1.0f), width - 1);
    const uint32_t row =
        texture_index(7.0f * W * uniform(z[5]) + clampf(E / R * W + half, 0.0f, W - 1.0f), 2 * width - 1);
    const float t1 = noise_a(row, column), t2 = noise_b(row, column);
    const float X = cx + E * f.dx - f.across * f.dy + 0.1f * R * (na + 0.7f * t1);
    const float Y = cy + E * f.dy + f.across * f.dx + 0.1f * R * (nb + 0.7f * t2);
    const float d = ((cx - X) * (cx - X) + (cy - Y) * (cy - Y)) / (0.1f * R * R);
    const float dome = d > 1.0f ? -10.0f : sycl::sqrt(1.0f - d);
    const float hd = dome + 0.13f * (t1 + t2);
    const float shaped = hd * (1.0f + 0.5f * f.sl) - 0.5f * f.sl;
    const float hc = r.base_height + (X - cx) * r.gradient.x() + (Y - cy) * r.gradient.y() +
                     (0.3f - 0.1f * r.size_ratio) * R * s * (1.0f + 0.7f * f.sl) * shaped;
    return {hc, uniform(z[6])};
}

}  // namespace debris
