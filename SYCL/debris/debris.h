// The debris simulation object: the host's four grids, one batch of particle records reused
// by every batch, and the two warp-noise textures of the run.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include <velun/debris.h>
#include <velun/interop_bridge.h>

#include "common/simulation_base.h"
#include "debris/records.h"

namespace debris {

// Throws std::invalid_argument for a record or grids the run cannot use; the export turns
// that into 3 and an "Error: ..." text before any grid is touched.
void check_run(const Parameters& p, const float* heights, const float* pieces, const float* mask, const float* trail);

// The batch seeds of a run, in order: advance `state` (the run's seed, or the fallback for 0).
uint32_t next_batch_seed(uint32_t& state);

using Texture = sycl::buffer<float, 2>;

class Debris : public SimulationBase {
public:
    // Wraps the grids (written back when the object goes) and fills both textures.
    Debris(sycl::queue* queue, float* heights, float* pieces, float* mask, float* trail, const Parameters& parameters,
           const InteropBridge& bridge);
    Debris(const Debris&) = delete;
    Debris& operator=(const Debris&) = delete;

    // Clears pieces and mask, runs every batch (place, slide, stamp), then derives the mask.
    void run();

    void generate_warpnoise(Texture& texture, uint32_t seed);
    void place_particles(uint32_t count, uint32_t seed);
    // Every step of a particle in one work item.
    void simulation_async(uint32_t count);
    // One launch per step; the stepped variant with its own constants, not used by run.
    void simulation_sync(uint32_t count);
    // Footprints, prefix sums, terrain samples, then the sharp stamping.
    void render(uint32_t count);
    // The work of particles first .. first + count - 1 from the prefix sums.
    void calculate_work_amount(uint64_t& total, uint64_t& start, uint32_t count, uint32_t first);
    void render_sharp(Texture& noise_a, Texture& noise_b, uint32_t count, uint32_t first);
    // Rounded domes in place of faceted pieces; not used by run.
    void render_rounded(Texture& noise_a, Texture& noise_b, uint32_t count, uint32_t first);

    Parameters params;
    sycl::range<2> grid_range;
    sycl::buffer<float, 2> heights, pieces, mask, trail;
    sycl::buffer<ParticleSim, 1> particle_sims;
    sycl::buffer<ParticlePos, 1> particle_positions;
    sycl::buffer<ParticleRen, 1> particle_renders;
    sycl::buffer<uint64_t, 1> work_offsets;  // inclusive prefix sums of the work amounts
    uint64_t noise_size;
    sycl::range<2> noise_range;
    Texture warp_noise_a, warp_noise_b;
    GlobalContext context;
    sycl::buffer<GlobalContext, 1> context_buffer;

    // S / (N height_scale): world height of one cell of slope.
    float stamp_scale() const;

private:
    void host_prefix_sums(uint32_t count);
    void terrain_pass(uint32_t count);
};

}  // namespace debris
