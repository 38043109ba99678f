/*
 * Prepares and runs one debris simulation over four host grids. check_run validates the parameters
 * and grid pointers before anything is built. The constructor wraps the grids in SYCL buffers,
 * sizes the per-particle buffers for a single batch of batch_capacity records that every batch
 * reuses, and fills the two warp-noise textures. run clears pieces and mask, then handles the
 * particles in batches: each batch draws a seed from a xorshift stream and is placed, simulated
 * and rendered in that order. Finally it derives the mask from pieces. Buffer accessors order the
 * kernels on the queue.
 */
#include "debris/debris.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "common/create_buffer.h"
#include "common/export_frame.h"
#include "common/record_fields.h"
#include "debris/placement.h"
#include "debris/warp_noise.h"

namespace debris {
namespace {

// NaN and both infinities fail isfinite, so only finite values above zero pass.
bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

}  // namespace

GlobalContext make_context(const Parameters& p) {
    const float n = float(p.resolution);
    // The fields follow GlobalContext's order. For example, resolution 512, world_size 1024 and
    // height_scale 2 give cells_per_unit 0.5, units_per_cell 2 and slope_scale 0.5·512·2/1024 = 1.
    return {p, n / p.world_size, p.world_size / n, 0.5f * n * p.height_scale / p.world_size, 9.81f, 0.03f};
}

// The checks run in order and the first failure throws, so null grids are reported before any
// parameter problem.
void check_run(const Parameters& p, const float* heights, const float* pieces, const float* mask, const float* trail) {
    if (!heights || !pieces || !mask || !trail)
        throw std::invalid_argument("the debris simulation needs the heights, pieces, mask and trail grids");
    if (p.resolution == 0) throw std::invalid_argument("the debris simulation needs a resolution of at least 1");
    if (velun::too_many_cells(p.resolution, p.resolution)) throw std::invalid_argument(velun::too_many_cells_text);
    if (!positive_finite(p.world_size) || !positive_finite(p.height_scale))
        throw std::invalid_argument("the debris simulation needs a finite positive world size and height scale");
    if (!positive_finite(p.max_size))
        throw std::invalid_argument("the debris simulation needs a finite positive max_size");
    // min_size may be 0, and it may equal max_size, which gives every particle the same size.
    if (!std::isfinite(p.min_size) || p.min_size < 0.0f || p.min_size > p.max_size)
        throw std::invalid_argument("the debris simulation needs a min_size from 0 to max_size");
    // A non-empty text names the offending field and becomes the exception message.
    const std::string problem =
        velun::non_finite_field({{"friction", p.friction}, {"collision_blend", p.collision_blend}});
    if (!problem.empty()) throw std::invalid_argument(problem);
}

// xorshift maps a non-zero state to a non-zero state, so a stream started from a non-zero seed
// never sticks at 0. The mask keeps seeds within 31 bits.
uint32_t next_batch_seed(uint32_t& state) {
    state = xorshift(state);
    return output(state) & 0x7FFFFFFFu;
}

// context is declared before context_buffer, so it is already built when the buffer wraps its
// address. The particle and offset buffers hold batch_capacity records whatever the particle
// count.
Debris::Debris(sycl::queue* q, float* g1, float* g2, float* g3, float* g4, const Parameters& parameters,
               const InteropBridge& bridge)
    : SimulationBase(bridge, *q),
      params(parameters),
      grid_range(parameters.resolution, parameters.resolution),
      heights(velun::create_buffer(g1, grid_range, *q, true)),
      pieces(velun::create_buffer(g2, grid_range, *q, true)),
      mask(velun::create_buffer(g3, grid_range, *q, true)),
      trail(velun::create_buffer(g4, grid_range, *q, true)),
      particle_sims(sycl::range<1>(batch_capacity)),
      particle_positions(sycl::range<1>(batch_capacity)),
      particle_renders(sycl::range<1>(batch_capacity)),
      work_offsets(sycl::range<1>(batch_capacity)),
      noise_size(uint64_t(noise_rows) * noise_columns),
      noise_range(noise_rows, noise_columns),
      warp_noise_a(noise_range),
      warp_noise_b(noise_range),
      context(make_context(parameters)),
      context_buffer(&context, sycl::range<1>(1)) {
    generate_warpnoise(warp_noise_a, texture_seed_a(params.seed));
    generate_warpnoise(warp_noise_b, texture_seed_b(params.seed));
}

void Debris::run() {
    // A state of 0 would stay 0 under xorshift, so seed 0 uses the fallback instead.
    uint32_t state = params.seed == 0 ? fallback_seed : params.seed;
    // pieces and mask must start at zero: stamping writes pieces only where a candidate raises the
    // height, and the final pass reads pieces.
    queue->submit([&](sycl::handler& h) {
        sycl::accessor p{pieces, h, sycl::write_only};
        sycl::accessor m{mask, h, sycl::write_only};
        h.parallel_for(grid_range, [=](sycl::item<2> item) {
            p[item.get_id()] = 0.0f;
            m[item.get_id()] = 0.0f;
        });
    });
    // 64-bit, so a count near 2^32 cannot wrap the offset and never end.
    for (uint64_t offset = 0; offset < params.particle_count; offset += batch_capacity) {
        const uint64_t left = params.particle_count - offset;
        // For example, 2500 particles run as batches of 1024, 1024 and 452.
        const uint32_t count = left >= batch_capacity ? batch_capacity : uint32_t(left);
        place_particles(count, next_batch_seed(state));
        simulation_async(count);
        render(count);
    }
    // The mask is 1 wherever any batch stamped a positive piece value, and 0 elsewhere.
    queue->submit([&](sycl::handler& h) {
        sycl::accessor p{pieces, h, sycl::read_only};
        sycl::accessor m{mask, h, sycl::write_only};
        h.parallel_for(grid_range, [=](sycl::item<2> item) { m[item.get_id()] = p[item.get_id()] > 0.0f ? 1.0f : 0.0f; });
    });
}

// Each texel depends only on its row, its column, the seed and the column count, so all texels are
// computed in parallel.
void Debris::generate_warpnoise(Texture& texture, uint32_t seed) {
    queue->submit([&](sycl::handler& h) {
        sycl::accessor t{texture, h, sycl::write_only};
        const uint32_t columns = uint32_t(texture.get_range()[1]);
        h.parallel_for(texture.get_range(), [=](sycl::item<2> item) {
            t[item.get_id()] = warp_noise(uint32_t(item[0]), uint32_t(item[1]), seed, columns);
        });
    });
}

// The render records are opened read_write, so fields not set here (radius, work_amount, amplitude
// and others) keep their previous values until render overwrites them. origin keeps the placed
// position so render can tell a particle that never moved.
void Debris::place_particles(uint32_t count, uint32_t seed) {
    queue->submit([&](sycl::handler& h) {
        sycl::accessor ctx{context_buffer, h, sycl::read_only};
        sycl::accessor pos{particle_positions, h, sycl::write_only};
        sycl::accessor ren{particle_renders, h, sycl::read_write};
        sycl::accessor sim{particle_sims, h, sycl::write_only};
        h.parallel_for(sycl::range<1>(count), [=](sycl::item<1> item) {
            const uint32_t i = uint32_t(item[0]);
            const Parameters& p = ctx[0].params;
            const Placement placed = place(i, seed, p);
            pos[i] = ParticlePos{placed.x, placed.y, 0.0f, placed.size};
            ParticleRen& r = ren[i];
            r.centre = sycl::float2{0.0f, 0.0f};
            r.origin = sycl::float2{placed.x, placed.y};
            r.piece_seed = placed.piece_seed;
            // Because size lies in [min_size, max_size], the ratio lies in [min_size/max_size, 1].
            r.size_ratio = placed.size / p.max_size;
            r.gradient = sycl::float2{0.0f, 0.0f};
            sim[i] = ParticleSim{sycl::float2{0.0f, 0.0f}, sycl::float3{0.0f, 0.0f, 0.0f}, 1};
        });
    });
}

// For example, world_size 1024, resolution 512 and height_scale 2 give 1024/(512·2) = 1.
float Debris::stamp_scale() const { return params.world_size / (float(params.resolution) * params.height_scale); }

}  // namespace debris
