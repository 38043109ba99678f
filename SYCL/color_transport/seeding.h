// The host side of a run: start points drawn by density, the seeded shuffles, the batch plan
// and the per-batch blend factor. Free of device work, so the tests can drive each piece.
#pragma once

#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <velun/color_transport.h>

#include "common/random_directions.h"

namespace color_transport {

// The seeding stream starts here when the record's seed is 0.
inline constexpr std::uint32_t zero_seed_replacement = 0xA2351342u;

inline std::uint32_t xorshift(std::uint32_t r) {
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    return r;
}
inline std::uint32_t stream_value(std::uint32_t r) { return r * 0x2545F381u - 1u; }
// May be exactly 1: the conversion rounds to nearest.
inline float stream_unit(std::uint32_t r) { return float(stream_value(r)) * 0x1p-32f; }

// One start point per accepted cell, row by row, 0.1 to 0.9 of a cell inside it. With
// `has_density` each cell draws u in [0, 1] and is accepted when `accept(y, x, u)`; without it
// every cell is accepted without a draw.
template <class Accept>
std::vector<sycl::float2> seed_points(std::int32_t width, std::int32_t height, std::uint32_t seed, bool has_density,
                                      const Accept& accept) {
    constexpr float spread = 1.86264518e-10f;  // 0.8 * 2^-32
    std::vector<sycl::float2> points;
    points.reserve(std::size_t(width) * std::size_t(height));
    std::uint32_t r = seed != 0 ? seed : zero_seed_replacement;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            if (has_density) {
                r = xorshift(r);
                if (!accept(y, x, stream_unit(r))) continue;
            }
            // The row is drawn first.
            r = xorshift(r);
            const float py = std::fma(float(stream_value(r)), spread, float(y) + 0.1f);
            r = xorshift(r);
            const float px = std::fma(float(stream_value(r)), spread, float(x) + 0.1f);
            points.emplace_back(px, py);
        }
    }
    return points;
}

// Shuffles from the front with a fresh mt19937(seed), by the rejection draw every library shares.
template <class T>
void shuffle(std::vector<T>& items, std::uint32_t seed) {
    std::mt19937 generator(seed);
    for (std::size_t i = 1; i < items.size(); ++i) {
        const std::size_t j = erosion_common::draw_below(generator, std::uint32_t(i + 1));
        if (j != i) std::swap(items[i], items[j]);
    }
}

// The 32 unit directions at multiples of 2*pi/32, shuffled with mt19937(seed + 14).
std::vector<sycl::float2> shuffled_directions(std::uint32_t seed);

// How a run of `points` particles is cut into batches.
struct BatchPlan {
    std::int32_t points = 0;
    std::int64_t batch = 0;   // particles per batch, ceil(points / 32)
    std::int32_t tail = 0;    // full-length walkers per batch, at most 8192
    float full_steps = 0.0f;  // L = width * path_length + 2
    float short_steps = 0.0f; // min(L, 16)
    float seeded_share = 0.0f;  // 0.7 * points, for the blend factor
    float cells = 0.0f;
};

// One batch: the first `short_walkers` of its slice walk the short allowance, the rest the full.
struct BatchSplit {
    std::int32_t short_walkers = 0;
    std::int32_t full_walkers = 0;
};

// `path_length` as the record has it; the full allowance is width * path_length + 2.
BatchPlan plan_batches(std::int32_t points, std::int32_t width, std::int32_t height, float path_length);
// The cut of the colour transport's runs.
inline BatchPlan plan_batches(std::int32_t points, const Parameters& p) {
    return plan_batches(points, p.width, p.height, p.path_length);
}

BatchSplit split_batch(const BatchPlan& plan, std::int64_t start);
// The weight of the deposited colour in this batch's blend (the flow's fold factor too).
float blend_factor(const BatchPlan& plan, std::int32_t short_walkers);
// The weight of a cell's own colour in every blend.
float own_colour_weight(const Parameters& parameters);
// Steps between colour pickups are this times a uniform draw.
float pickup_interval(const Parameters& parameters);

}  // namespace color_transport
