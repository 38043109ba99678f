// The records every debris kernel shares: the run's constants and the three per-particle
// records of a batch.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/debris.h>

namespace debris {

inline constexpr uint32_t batch_capacity = 1024;
inline constexpr uint32_t fallback_seed = 0xA2351342u;

struct GlobalContext {
    Parameters params;
    float cells_per_unit;  // N / S
    float units_per_cell;  // S / N
    float slope_scale;     // 0.5 N height_scale / S
    float gravity;
    float time_step;
};

struct ParticlePos {
    float x, y, z, size;
};

struct ParticleSim {
    sycl::float2 velocity;
    sycl::float3 surface_velocity;
    // A byte, not a bool: a record a failed kernel never wrote must still be safe to read.
    uint8_t alive;
};

struct ParticleRen {
    sycl::float2 centre;
    sycl::float2 origin;
    uint32_t piece_seed;
    uint64_t work_amount;
    float radius;
    float size_ratio;
    float amplitude;
    sycl::float2 gradient;
    float slope;
    float base_height;
};

GlobalContext make_context(const Parameters& p);

// xorshift32 with shifts 13, 17 and 5.
inline uint32_t xorshift(uint32_t x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// The generator's output for a state, and that output as a uniform number in [0, 1].
inline uint32_t output(uint32_t x) { return x * 0x2545F381u - 1u; }
inline float uniform(uint32_t x) { return float(output(x)) * 0x1p-32f; }

}  // namespace debris
