/*
 * Builds a heightmap by sampling a fractal height function at every cell centre on several
 * threads, then stretching the samples into a fixed band. mix hashes integers; gradient_noise
 * hashes each lattice corner to one of eight gradients and blends the four corner values with a
 * smooth fade; terrain_value sums nine octaves of ridged and smooth noise over a dome;
 * generate_terrain samples and normalises.
 */
#include "terrain.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace velun_host {
namespace {

uint32_t mix(uint32_t h) {
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// Gradient noise in about -1..1 from a hashed gradient at each lattice corner.
double gradient_noise(double x, double y, uint32_t seed) {
    const double fx = std::floor(x), fy = std::floor(y);
    const auto ix = int32_t(fx), iy = int32_t(fy);
    const double tx = x - fx, ty = y - fy;
    auto corner = [&](int32_t cx, int32_t cy, double dx, double dy) {
        const uint32_t h = mix(uint32_t(cx) * 0x8DA6B343u ^ mix(uint32_t(cy) * 0xD8163841u ^ seed));
        // Eight gradient directions: enough variety, and exact in binary.
        static const double gx[8] = {
            1, -1, 0, 0, 0.7071067811865476, -0.7071067811865476, 0.7071067811865476, -0.7071067811865476};
        static const double gy[8] = {
            0, 0, 1, -1, 0.7071067811865476, 0.7071067811865476, -0.7071067811865476, -0.7071067811865476};
        return gx[h & 7] * dx + gy[h & 7] * dy;
    };
    // 6t^5 - 15t^4 + 10t^3: 0 at t = 0 and 1 at t = 1 with flat slope and curvature at both ends.
    auto fade = [](double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); };
    const double n00 = corner(ix, iy, tx, ty);
    const double n10 = corner(ix + 1, iy, tx - 1.0, ty);
    const double n01 = corner(ix, iy + 1, tx, ty - 1.0);
    const double n11 = corner(ix + 1, iy + 1, tx - 1.0, ty - 1.0);
    const double u = fade(tx), v = fade(ty);
    const double a = n00 + (n10 - n00) * u;
    const double b = n01 + (n11 - n01) * u;
    return (a + (b - a) * v) * 1.4142135623730951;
}

double terrain_value(double u, double v, uint32_t seed) {
    // u, v in 0..1 across the larger side.
    double ridged = 0.0, smooth = 0.0, amplitude = 1.0, frequency = 3.0, weight = 1.0;
    for (int octave = 0; octave < 9; ++octave) {
        const uint32_t s = mix(seed + 0x9E3779B9u * uint32_t(octave + 1));
        const double n = gradient_noise(u * frequency, v * frequency, s);
        double r = 1.0 - std::fabs(n);
        // Squaring sharpens the ridges and the previous octave's weight damps detail away from
        // them: n = 0.2 gives r = 0.64 and a next weight of 1, while n = 0.8 gives r = 0.04 and a
        // next weight of 0.08.
        r *= r * weight;
        weight = std::clamp(r * 2.0, 0.0, 1.0);
        ridged += r * amplitude;
        smooth += gradient_noise(u * frequency + 17.3, v * frequency - 5.1, s ^ 0xA5A5A5A5u) * amplitude;
        amplitude *= 0.5;
        frequency *= 2.0;
    }
    const double du = u - 0.5, dv = v - 0.5;
    // 0.6 at the centre, falling to 0.0 at the corners where du² + dv² = 0.5.
    const double dome = 0.6 - 1.2 * (du * du + dv * dv);
    return 0.55 * ridged + 0.35 * smooth + dome;
}

}  // namespace

Grid generate_terrain(int width, int height, uint32_t seed) {
    Grid grid(width, height);
    const double scale = 1.0 / double(std::max(width, height));
    // hardware_concurrency may report 0; the floor of 1 keeps at least one thread, and at most 16
    // run.
    const unsigned threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    std::vector<std::thread> pool;
    // Each row depends only on its coordinates, so the split over threads cannot change a value.
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int y = int(t); y < height; y += int(threads))
                for (int x = 0; x < width; ++x)
                    grid.at(x, y) = float(terrain_value((x + 0.5) * scale, (y + 0.5) * scale, seed));
        });
    }
    for (auto& th : pool)
        th.join();
    float low = grid.cells.empty() ? 0.0f : grid.cells[0], high = low;
    for (float v : grid.cells) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // Stretch to 0.02..0.98: a margin that erosion and deposition can move into without clipping
    // when written back to 16 bits.
    const float span = high > low ? high - low : 1.0f;
    for (float& v : grid.cells)
        v = 0.02f + 0.96f * ((v - low) / span);
    return grid;
}

}  // namespace velun_host
