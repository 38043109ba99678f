// Where and how large a particle of a batch starts: one random stream per (index, batch seed).
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/records.h"

namespace debris {

struct Placement {
    float x, y, size;
    uint32_t piece_seed;
};

// FNV-style hash of the index under the batch seed.
inline uint32_t index_hash(uint32_t index, uint32_t seed) { return ((index ^ 0x811C9DC5u) * 16777619u) ^ seed; }

inline Placement place(uint32_t index, uint32_t seed, const Parameters& p) {
    const uint32_t h = index_hash(index, seed);
    uint32_t x[8];
    x[0] = h == 0 ? fallback_seed : h * 16777619u;
    for (int k = 1; k <= 7; ++k) x[k] = xorshift(x[k - 1]);
    Placement out;
    out.x = p.world_size * uniform(x[1]);
    out.y = p.world_size * uniform(x[2]);
    const float t = uniform(x[3]);
    float w = t;
    if (p.size_distribution != 0) {
        const float sum = (float(output(x[5])) + float(output(x[4]))) + float(output(x[6]));
        const float m = sycl::fma(sum, 0x1p-32f, t) / 4.0f;
        const float m2 = m * m, m4 = m2 * m2;
        w = m4 * m4;
    }
    out.size = sycl::fma(w, p.max_size - p.min_size, p.min_size);
    out.piece_seed = output(x[7]) & 0x7FFFFFFFu;
    return out;
}

}  // namespace debris
