/*
 * Host launchers for the erosion stages: each function builds accessors, copies the scalars it
 * needs into the kernel by value, submits one or two SYCL kernels and returns without waiting. The
 * runtime orders kernels through the buffers they share, so calling the stages in sequence forms
 * the pipeline. Typical use is spawn, then flow and render_flow on the same live list and count,
 * then shape. detail and reconstruct upsample with the same 9-3-3-1 sixteenths weights, so
 * reconstruct adds back the detail that detail measured. The particle kernels copy each record
 * into work-group local memory while they work on it.
 */
#include "erosion/stages.h"

#include "erosion/kernels.h"

namespace parallel_erosion::stages {

namespace {

// Particle kernels run in work-groups of 4 with each record in local memory.
constexpr size_t particle_group = 4;

// Rounds a particle count up to a whole number of groups so it can be the nd_range global size: 10
// gives (10 + 3) / 4 * 4 = 12, and the two extra work items stop at their g >= n check.
size_t round_up_to_group(size_t count) { return (count + particle_group - 1) / particle_group * particle_group; }

}  // namespace

// One kernel over flow_map's range writes zero to all eight grids, so each of the other seven
// grids needs at least that extent in both dimensions.
void zero_work_grids(sycl::queue& queue, sycl::buffer<float, 2>& flow_map, sycl::buffer<float, 2>& erosion,
                     sycl::buffer<float, 2>& deposition, sycl::buffer<float, 2>& visits,
                     sycl::buffer<float, 2>& shape_delta, sycl::buffer<int64_t, 2>& change_sums,
                     sycl::buffer<int, 2>& pending, sycl::buffer<int, 2>& change_weights) {
    queue.submit([&](sycl::handler& cgh) {
        sycl::accessor f{flow_map, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor e{erosion, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor d{deposition, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor v{visits, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor s{shape_delta, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor cs{change_sums, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor p{pending, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor cw{change_weights, cgh, sycl::write_only, sycl::no_init};
        cgh.parallel_for(flow_map.get_range(), [=](sycl::item<2> item) {
            const sycl::id<2> i = item.get_id();
            f[i] = 0.0f;
            e[i] = 0.0f;
            d[i] = 0.0f;
            v[i] = 0.0f;
            s[i] = 0.0f;
            cs[i] = 0;
            p[i] = 0;
            cw[i] = 0;
        });
    });
}

// upsample_taps supplies the centre coarse cell, its neighbour on each axis and the diagonal. The
// kernel subtracts their 9, 3, 3 and 1 sixteenths from the fine height.
void detail(sycl::queue& queue, sycl::buffer<float, 2>& fine_heights, sycl::buffer<float, 2>& coarse_heights,
            sycl::buffer<float, 2>& fine_detail) {
    queue.submit([&](sycl::handler& cgh) {
        sycl::accessor fine{fine_heights, cgh, sycl::read_only};
        sycl::accessor coarse{coarse_heights, cgh, sycl::read_only};
        // Every cell is written, so the old contents need not be kept.
        sycl::accessor out{fine_detail, cgh, sycl::write_only, sycl::no_init};
        const int coarse_rows = static_cast<int>(coarse_heights.get_range()[0]);
        const int coarse_columns = static_cast<int>(coarse_heights.get_range()[1]);
        cgh.parallel_for(fine_heights.get_range(), [=](sycl::item<2> item) {
            const int y = static_cast<int>(item.get_id(0));
            const int x = static_cast<int>(item.get_id(1));
            const UpsampleTaps t = upsample_taps(y, x, coarse_rows, coarse_columns);
            const float centre = coarse[sycl::id<2>(t.cy, t.cx)];
            const float diagonal = coarse[sycl::id<2>(t.ny, t.nx)];
            const float sides = coarse[sycl::id<2>(t.ny, t.cx)] + coarse[sycl::id<2>(t.cy, t.nx)];
            // weighted is -(9 centre + 3 sides + diagonal), so the next line gives fine - sum /
            // 16. With every coarse value 2 and fine 5, weighted is -12 - 20 = -32, which times
            // 0.0625 is -2, so the detail is 3.
            const float weighted = sycl::fma(-3.0f, sides, -sycl::fma(9.0f, centre, diagonal));
            out[item.get_id()] = sycl::fma(0.0625f, weighted, fine[item.get_id()]);
        });
    });
}

// Upsamples the coarse heights, deposition and erosion, adds the fine detail back, and lets
// deposited material absorb part of that detail. cell_scale must be the coarse level's because it
// is divided by the coarse deposit and erosion.
void reconstruct(sycl::queue& queue, sycl::buffer<float, 2>& coarse_heights,
                 sycl::buffer<float, 2>& coarse_deposition, sycl::buffer<float, 2>& coarse_erosion,
                 sycl::buffer<float, 2>& fine_detail, sycl::buffer<float, 2>& fine_heights,
                 sycl::buffer<float, 2>& fine_deposition, sycl::buffer<float, 2>& fine_erosion, float cell_scale) {
    queue.submit([&](sycl::handler& cgh) {
        sycl::accessor ch{coarse_heights, cgh, sycl::read_only};
        sycl::accessor cd{coarse_deposition, cgh, sycl::read_only};
        sycl::accessor ce{coarse_erosion, cgh, sycl::read_only};
        sycl::accessor fdetail{fine_detail, cgh, sycl::read_only};
        // The fine grids are written at every cell.
        sycl::accessor fh{fine_heights, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor fd{fine_deposition, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor fe{fine_erosion, cgh, sycl::write_only, sycl::no_init};
        const int coarse_rows = static_cast<int>(coarse_heights.get_range()[0]);
        const int coarse_columns = static_cast<int>(coarse_heights.get_range()[1]);
        const float s = cell_scale;
        cgh.parallel_for(fine_heights.get_range(), [=](sycl::item<2> item) {
            const int y = static_cast<int>(item.get_id(0));
            const int x = static_cast<int>(item.get_id(1));
            const UpsampleTaps t = upsample_taps(y, x, coarse_rows, coarse_columns);
            auto up = [&](const auto& a) {
                return (sycl::fma(a[sycl::id<2>(t.cy, t.cx)], 9.0f, a[sycl::id<2>(t.ny, t.nx)]) +
                        3.0f * (a[sycl::id<2>(t.ny, t.cx)] + a[sycl::id<2>(t.cy, t.nx)])) *
                       0.0625f;
            };
            float v = up(ch);
            float deposit = up(cd);
            const float eroded = up(ce);
            const float d = fdetail[item.get_id()];
            // The negated test also sends a NaN deposit here. The full detail is added and the
            // deposit passes through unchanged.
            if (!(deposit > 0.0f)) {
                v = v + d;
            } else if (!(deposit - d > 0.0f)) {
                const float w = sycl::fmax(sycl::fmin(s / eroded, 1.0f), 0.1f);
                v = v + (d - deposit) * w;
                deposit = 0.0f;
            } else if (d > 0.0f) {
                const float w = sycl::fmin(2.0f * s / deposit - 0.25f, 1.0f) * d;
                v = v + w;
                deposit = deposit - w;
            }
            fd[item.get_id()] = deposit;
            // fmax also turns a NaN difference into 0.
            fe[item.get_id()] = sycl::fmax(eroded - d, 0.0f);
            fh[item.get_id()] = v;
        });
    });
}

// Fills records 0..count-1 with particles numbered base + i and lists them in order, so flow can
// start from an identity live list.
void spawn(sycl::queue& queue, sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live_in,
           uint32_t count, uint32_t base, int32_t rows, int32_t columns, int32_t seed) {
    queue.submit([&](sycl::handler& cgh) {
        // Every record and list entry is written: `count` is the size of both buffers.
        sycl::accessor out{particles, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor live{live_in, cgh, sycl::write_only, sycl::no_init};
        cgh.parallel_for(sycl::range<1>(count), [=](sycl::id<1> i) {
            const uint32_t index = static_cast<uint32_t>(i[0]);
            spawn_particle(out[i], base + index, rows, columns, seed);
            live[i] = index;
        });
    });
}

// Traces each particle in the first count entries of live_in. The indices of the particles still
// live are appended to live_out in the order their atomic increments happen, not in live_in order.
void flow(sycl::queue& queue, sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live_in,
          sycl::buffer<uint32_t, 1>& live_out, sycl::buffer<uint32_t, 1>& live_count, sycl::range<1> count,
          sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map, sycl::buffer<float, 2>& visits,
          sycl::buffer<int, 2>& pending, sycl::buffer<float2, 1>& directions) {
    // An empty list submits nothing and leaves live_out and live_count untouched.
    if (count[0] == 0) {
        return;
    }
    queue.submit([&](sycl::handler& cgh) {
        sycl::accessor records{particles, cgh, sycl::read_write};
        sycl::accessor in{live_in, cgh, sycl::read_only};
        sycl::accessor out{live_out, cgh, sycl::write_only};
        sycl::accessor appended{live_count, cgh, sycl::read_write};
        sycl::accessor h{heights, cgh, sycl::read_only};
        sycl::accessor f{flow_map, cgh, sycl::read_write};
        sycl::accessor v{visits, cgh, sycl::read_write};
        sycl::accessor p{pending, cgh, sycl::read_write};
        sycl::accessor r{directions, cgh, sycl::read_only};
        // One Particle slot per work item of the group. Each item touches only its own slot, so no
        // barrier is needed.
        sycl::local_accessor<Particle, 1> local(sycl::range<1>(particle_group), cgh);
        const uint32_t n = static_cast<uint32_t>(count[0]);
        cgh.parallel_for(sycl::nd_range<1>(sycl::range<1>(round_up_to_group(count[0])), sycl::range<1>(particle_group)),
                         [=](sycl::nd_item<1> item) {
                             const size_t g = item.get_global_id(0);
                             if (g >= n) {
                                 return;
                             }
                             const uint32_t index = in[g];
                             // Prefetches the next listed record while this one is traced. The g +
                             // 1 < n bound keeps the read of in inside the list.
                             if (g + 1 < n) prefetch_element(records[in[g + 1]]);
                             Particle& particle = local[item.get_local_id(0)];
                             particle = records[index];
                             const bool live = trace_particle(particle, h, f, v, p, r);
                             if (live) {
                                 // Each survivor uses the value add_atomic returns as its slot, so
                                 // survivors take distinct entries of live_out.
                                 const uint32_t slot =
                                     ParallelErosion::add_atomic(appended, sycl::id<1>(0), uint32_t{1});
                                 out[slot] = index;
                             }
                             // Every record is written back, whether live or not, so render_flow
                             // sees the state this trace left.
                             records[index] = particle;
                         });
    });
}

// Replays the particles flow just traced, with the same list and count, and render_particle turns
// each trace into height, erosion, deposition and change-grid updates.
void render_flow(sycl::queue& queue, sycl::buffer<Particle, 1>& particles, sycl::buffer<uint32_t, 1>& live,
                 sycl::range<1> count, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& flow_map,
                 sycl::buffer<float, 2>& visits, sycl::buffer<int, 2>& pending,
                 sycl::buffer<int, 2>& change_weights, sycl::buffer<int64_t, 2>& change_sums,
                 sycl::buffer<float, 2>& erosion, sycl::buffer<float, 2>& deposition, float cell_scale,
                 float slope_scale, const Parameters& params, const RunState& state) {
    if (count[0] == 0) {
        return;
    }
    // Parameters and run state are packed on the host into one RenderValues that the kernel
    // captures by value.
    RenderValues values;
    values.cell_scale = cell_scale;
    values.slope_scale = slope_scale;
    values.erosion_strength = params.erosion_strength;
    values.steep_factor = params.steep_factor;
    values.low_slope_deposit = params.low_slope_deposit;
    values.band_deposit = params.band_deposit;
    values.carry_blend = params.carry_blend;
    values.tan_steep = state.tan_steep;
    values.tan_low_slope = state.tan_low_slope;
    values.tan_band = state.tan_band;
    values.level_strength = state.level_strength;
    queue.submit([&](sycl::handler& cgh) {
        sycl::accessor records{particles, cgh, sycl::read_write};
        sycl::accessor list{live, cgh, sycl::read_only};
        sycl::accessor h{heights, cgh, sycl::read_write};
        sycl::accessor f{flow_map, cgh, sycl::read_write};
        sycl::accessor v{visits, cgh, sycl::read_write};
        sycl::accessor p{pending, cgh, sycl::read_write};
        sycl::accessor w{change_weights, cgh, sycl::read_write};
        sycl::accessor s{change_sums, cgh, sycl::read_write};
        sycl::accessor e{erosion, cgh, sycl::read_write};
        sycl::accessor d{deposition, cgh, sycl::read_write};
        sycl::local_accessor<Particle, 1> local(sycl::range<1>(particle_group), cgh);
        const uint32_t n = static_cast<uint32_t>(count[0]);
        cgh.parallel_for(sycl::nd_range<1>(sycl::range<1>(round_up_to_group(count[0])), sycl::range<1>(particle_group)),
                         [=](sycl::nd_item<1> item) {
                             (void)f;
                             const size_t g = item.get_global_id(0);
                             if (g >= n) {
                                 return;
                             }
                             const uint32_t index = list[g];
                             if (g + 1 < n) prefetch_element(records[list[g + 1]]);
                             Particle& particle = local[item.get_local_id(0)];
                             particle = records[index];
                             render_particle(particle, values, h, v, p, w, s, e, d);
                             records[index] = particle;
                         });
    });
}

// Uses two kernels so each cell's change comes from the heights as they were before the call. The
// first kernel only reads heights, storing each change in shape_delta and adding it to the erosion
// grid. The second kernel, ordered after the first through the shared buffers, applies the deltas.
// shape_change is handed the whole height grid, so applying the changes in the first kernel could
// let cells see neighbours already changed.
void shape(sycl::queue& queue, sycl::buffer<float, 2>& heights, sycl::buffer<float, 2>& visits,
           sycl::buffer<float, 2>& shape_delta, sycl::buffer<float, 2>& erosion, float cell_scale,
           const Parameters& params, const RunState& state) {
    ShapeValues values;
    values.cell_scale = cell_scale;
    values.shape_weight = params.shape_weight;
    values.gain = state.level_shape_gain;
    values.strength = state.level_shape_strength;
    queue.submit([&](sycl::handler& cgh) {
        sycl::accessor h{heights, cgh, sycl::read_only};
        sycl::accessor v{visits, cgh, sycl::read_only};
        sycl::accessor delta{shape_delta, cgh, sycl::write_only, sycl::no_init};
        sycl::accessor e{erosion, cgh, sycl::read_write};
        const int rows = static_cast<int>(heights.get_range()[0]);
        const int columns = static_cast<int>(heights.get_range()[1]);
        cgh.parallel_for(heights.get_range(), [=](sycl::id<2> id) {
            (void)v;
            const float change =
                shape_change(h, static_cast<int>(id[0]), static_cast<int>(id[1]), rows, columns, values);
            delta[id] = change;
            e[id] += change;
        });
    });
    queue.submit([&](sycl::handler& cgh) {
        sycl::accessor h{heights, cgh, sycl::read_write};
        sycl::accessor delta{shape_delta, cgh, sycl::read_write};
        cgh.parallel_for(heights.get_range(), [=](sycl::id<2> id) {
            h[id] += delta[id];
            // Resetting the delta leaves shape_delta all zero for the next caller.
            delta[id] = 0.0f;
        });
    });
}

// For example, 500 becomes 0.5 and any value of 1000 or more becomes 1.
void scale_flow_map(sycl::queue& queue, sycl::buffer<float, 2>& flow_map) {
    queue.submit([&](sycl::handler& cgh) {
        sycl::accessor f{flow_map, cgh, sycl::read_write};
        cgh.parallel_for(flow_map.get_range(), [=](sycl::id<2> id) {
            // fmin ignores NaN, so a NaN cell becomes 1.
            f[id] = sycl::fmin(0.001f * f[id], 1.0f);
        });
    });
}

}  // namespace parallel_erosion::stages
