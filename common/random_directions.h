// The shuffled unit directions that both particle erosions mix into their headings.
// Header-only and free of SYCL types so the CPU library and the GPU sources share one
// draw: the same seed must give the same order in every library, on every standard
// library, which is why the shuffle is written out here instead of calling std::shuffle
// (whose draw is implementation-defined).
#ifndef VELUN_COMMON_RANDOM_DIRECTIONS_H
#define VELUN_COMMON_RANDOM_DIRECTIONS_H

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace erosion_common {

struct direction2 {
    float x;
    float y;
};

// Uniform draw from 0..bound-1 by rejection on the generator's full 32-bit range.
// When 2^32 is a multiple of bound every output is accepted.
template <class Generator>
std::uint32_t draw_below(Generator& generator, std::uint32_t bound) {
    constexpr std::uint32_t max_value = 4294967295u;
    for (;;) {
        const std::uint32_t v = static_cast<std::uint32_t>(generator());
        if (v / bound < max_value / bound || max_value % bound == bound - 1) {
            return v % bound;
        }
    }
}

// The permutation alone: element t of the result is the unshuffled index that ends at t.
inline std::vector<std::uint32_t> shuffled_direction_order(std::uint32_t count, int seed) {
    std::vector<std::uint32_t> order(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    // A negative seed seeds with its 32-bit two's-complement pattern.
    std::mt19937 generator(static_cast<std::uint32_t>(seed));
    for (std::uint32_t t = 1; t < count; ++t) {
        const std::uint32_t j = draw_below(generator, t + 1);
        if (j != t) {
            std::swap(order[t], order[j]);
        }
    }
    return order;
}

// count unit vectors at equal angles, shuffled from the front with mt19937(seed).
// The angle is (1 / count) * (2*pi * i) in single precision; for the power-of-two counts
// the erosions use this is bit-identical to i * (2*pi / count).
inline std::vector<direction2> create_random_directions(std::uint32_t count, int seed) {
    std::vector<direction2> directions(count);
    if (count == 0) {
        return directions;
    }
    const float inverse_count = 1.0f / static_cast<float>(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const float angle = inverse_count * (6.2831855f * static_cast<float>(i));
        directions[i] = direction2{std::cos(angle), std::sin(angle)};
    }
    std::mt19937 generator(static_cast<std::uint32_t>(seed));
    for (std::uint32_t t = 1; t < count; ++t) {
        const std::uint32_t j = draw_below(generator, t + 1);
        if (j != t) {
            std::swap(directions[t], directions[j]);
        }
    }
    return directions;
}

}  // namespace erosion_common

#endif
