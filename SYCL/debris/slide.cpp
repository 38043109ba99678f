/*
 * Slides every debris particle downhill over the height field on the device, in one of two ways.
 * simulation_async runs one kernel in which each work item runs the particle's whole slide with
 * async_rules. simulation_sync alternates two kernels for 2 * slide_steps rounds: one updates
 * velocities and marks the trail, and the next moves positions from those velocities. Both read
 * the shared context, heights and particle buffers and write the trail buffer. Queue ordering
 * between the kernels comes from their accessors on the same buffers.
 */
#include "debris/debris.h"
#include "debris/slide.h"

namespace debris {

void Debris::simulation_async(uint32_t count) {
    // The world length of one height cell, e.g. world_size 100 over resolution 50 gives 2; move
    // divides by it to step in cells.
    const float units_per_cell = params.world_size / float(params.resolution);
    queue->submit([&](sycl::handler& h) {
        sycl::accessor pos{particle_positions, h, sycl::read_write};
        sycl::accessor sim{particle_sims, h, sycl::read_write};
        sycl::accessor hgt{heights, h, sycl::read_only};
        sycl::accessor ctx{context_buffer, h, sycl::read_only};
        sycl::accessor trl{trail, h, sycl::write_only};
        h.parallel_for(sycl::range<1>(count), [=](sycl::item<1> item) {
            const size_t i = item[0];
            // Every work item reads the single context record at element 0.
            const GlobalContext c = ctx[0];
            const ParticlePos p = pos[i];
            const ParticleSim q = sim[i];
            SlideState s{p.x, p.y, p.size, q.velocity, q.surface_velocity, q.alive != 0};
            // Heights and trail are indexed (row, column), so y selects the row.
            auto height = [&](uint32_t x, uint32_t y) { return hgt[sycl::id<2>(y, x)]; };
            auto mark = [&](uint32_t x, uint32_t y, float v) { trl[sycl::id<2>(y, x)] = v; };
            slide(s, c, units_per_cell, height, mark);
            // Written back once after the whole slide; the z slot is always stored as 0.
            pos[i] = ParticlePos{s.x, s.y, 0.0f, s.size};
            sim[i] = ParticleSim{s.velocity, s.surface_velocity, uint8_t(s.alive)};
        });
    });
}

// Unlike the async slide, a non-finite step does not end a particle here: its records stay as they
// were and the next round tries again.
void Debris::simulation_sync(uint32_t count) {
    const float units_per_cell = params.world_size / float(params.resolution);
    const StepRules rules{0.01f, 0.2943f, params.friction, 1.0f, false};
    // Each iteration is one acceleration kernel followed by one move kernel, so 2 * slide_steps
    // iterations submit twice that many kernels.
    for (int iteration = 0; iteration < 2 * slide_steps; ++iteration) {
        queue->submit([&](sycl::handler& h) {
            sycl::accessor pos{particle_positions, h, sycl::read_only};
            sycl::accessor sim{particle_sims, h, sycl::read_write};
            sycl::accessor hgt{heights, h, sycl::read_only};
            sycl::accessor ctx{context_buffer, h, sycl::read_only};
            sycl::accessor trl{trail, h, sycl::write_only};
            h.parallel_for(sycl::range<1>(count), [=](sycl::item<1> item) {
                const size_t i = item[0];
                const ParticleSim q = sim[i];
                // Dead particles keep their records and leave no trail.
                if (q.alive == 0) return;
                const ParticlePos p = pos[i];
                SlideState s{p.x, p.y, p.size, q.velocity, q.surface_velocity, q.alive != 0};
                auto height = [&](uint32_t x, uint32_t y) { return hgt[sycl::id<2>(y, x)]; };
                auto mark = [&](uint32_t x, uint32_t y, float v) { trl[sycl::id<2>(y, x)] = v; };
                // The velocity is stored only when accelerate succeeds, so a failed step leaves
                // the previous velocity in place.
                if (accelerate(s, ctx[0], rules, height, mark)) sim[i] = ParticleSim{s.velocity, s.surface_velocity, uint8_t(s.alive)};
            });
        });
        // This kernel reads the velocities the previous kernel wrote; both use particle_sims, so
        // the queue runs it after that kernel.
        queue->submit([&](sycl::handler& h) {
            sycl::accessor pos{particle_positions, h, sycl::read_write};
            sycl::accessor sim{particle_sims, h, sycl::read_write};
            // Copied into a local so the device lambda captures a plain float rather than reaching
            // params through this.
            const float world_size = params.world_size;
            h.parallel_for(sycl::range<1>(count), [=](sycl::item<1> item) {
                const size_t i = item[0];
                ParticleSim q = sim[i];
                if (q.alive == 0) return;
                ParticlePos p = pos[i];
                SlideState s{p.x, p.y, p.size, q.velocity, q.surface_velocity, q.alive != 0};
                // A non-finite new position leaves both records unchanged.
                if (!move(s, 0.03f, units_per_cell, world_size)) return;
                p.x = s.x;
                p.y = s.y;
                pos[i] = p;
                // Only alive changes in the sim record; move clears it once the position leaves
                // [0, world_size].
                q.alive = uint8_t(s.alive);
                sim[i] = q;
            });
        });
    }
}

}  // namespace debris
