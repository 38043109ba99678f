/*
 * Renders one batch of particles into the heights and pieces grids in four steps. A kernel turns
 * each particle's position into a footprint in cells and a work amount, the number of texels it
 * covers. The host then builds inclusive prefix sums of those amounts. A terrain pass samples the
 * heights under each particle with work, storing its gradient, slope, amplitude and base height.
 * Finally one work item per footprint texel finds its particle by bisection over the prefix sums,
 * evaluates a piece shape and raises the texel with an atomic float max. The piece value follows
 * whenever the height wins. The shape comes from a binder, so the sharp and rounded variants share
 * the launch code.
 */
#include <algorithm>
#include <cmath>

#include "common/atomic_float.h"
#include "debris/debris.h"
#include "debris/rocks.h"

namespace debris {
namespace {

// Raises the texel to the candidate; the piece value follows the height that won.
template <class Heights, class Pieces>
void stamp(const Candidate& c, float px, float py, uint32_t n, const Heights& hgt, const Pieces& pcs) {
    const float fn = float(n);
    // The negated comparison also rejects NaN coordinates, which fail every comparison.
    if (!(px >= 0.0f && px < fn && py >= 0.0f && py < fn)) return;
    const sycl::id<2> texel{size_t(uint32_t(py)), size_t(uint32_t(px))};
    // The piece value is written only when atomic_max_float reports that this candidate raised the
    // texel.
    if (velun::atomic_max_float(hgt[texel], c.height)) pcs[texel] = c.piece;
}

// Truncated toward zero; beyond 2^40 cells every sample clamps to the grid's edge anyway, and
// the integer arithmetic stays far from overflow.
inline int64_t whole_cells(float v) {
    // Clamping to ±2^40 before truncating keeps the int64_t conversion defined for huge or
    // infinite floats.
    constexpr float limit = 0x1p40f;
    return int64_t(sycl::trunc(sycl::fmin(sycl::fmax(v, -limit), limit)));
}

// One work item per footprint texel of particles first .. first + count - 1: the item finds its
// particle by bisection over the prefix sums and stamps the candidate of `bind(handler)`'s
// shape there.
template <class Bind>
void submit_stamping(Debris& d, Texture& noise_a, Texture& noise_b, uint32_t count, uint32_t first, uint64_t total,
                     uint64_t start, Bind&& bind) {
    // With no work, nothing is launched and no bisection runs over sums that are all zero.
    if (total == 0) return;
    const uint32_t n = d.params.resolution;
    const float s = d.stamp_scale();
    d.queue->submit([&](sycl::handler& h) {
        sycl::accessor ren{d.particle_renders, h, sycl::read_only};
        sycl::accessor offsets{d.work_offsets, h, sycl::read_only};
        sycl::accessor ta{noise_a, h, sycl::read_only};
        sycl::accessor tb{noise_b, h, sycl::read_only};
        sycl::accessor hgt{d.heights, h, sycl::read_write};
        sycl::accessor pcs{d.pieces, h, sycl::write_only};
        const uint32_t width = uint32_t(noise_a.get_range()[1]);
        const auto shape = bind(h);
        h.parallel_for(sycl::range<1>(size_t(total)), [=](sycl::item<1> item) {
            // g is the global work index across particles first onward, and start is the work
            // before first.
            const uint64_t g = start + item[0];
            // Example: offsets 4, 4, 13, with first 0 and start 0. For g = 5, bisection passes
            // index 1 (5 is not below 4) and returns particle 2. Then e = 5 − offsets[1] = 1.
            // Particle 1 has no work, so it is never chosen.
            const uint32_t p = owner_of(g, first, first + count - 1, offsets);
            const uint64_t e = g - (p == first ? start : offsets[p - 1]);
            const ParticleRen r = ren[p];
            // The side is recomputed from the same radius and grid side that render used, so e
            // stays below side².
            const sycl::float2 texel = footprint_texel(e, footprint_side(r.radius, n), r.centre.x(), r.centre.y());
            // This adapts a texture accessor to the (row, column) call the shape functions expect.
            auto noise_of = [](const auto& t) {
                return [&t](uint32_t row, uint32_t column) { return t[sycl::id<2>(row, column)]; };
            };
            // p − first indexes the per-call rock buffers, which hold count entries starting at
            // particle first.
            const Candidate c = shape(r, p - first, texel.x(), texel.y(), s, width, noise_of(ta), noise_of(tb));
            stamp(c, texel.x(), texel.y(), n, hgt, pcs);
        });
    });
}

}  // namespace

// Example: size 3 with cells_per_unit 0.5 gives radius 1.5. That truncates to 1, so the side is
// 3·1 + 1 = 4 and the work amount is 16.
void Debris::render(uint32_t count) {
    queue->submit([&](sycl::handler& h) {
        sycl::accessor ctx{context_buffer, h, sycl::read_only};
        sycl::accessor pos{particle_positions, h, sycl::read_only};
        sycl::accessor ren{particle_renders, h, sycl::read_write};
        h.parallel_for(sycl::range<1>(count), [=](sycl::item<1> item) {
            const size_t i = item[0];
            const GlobalContext& c = ctx[0];
            const float k = c.cells_per_unit;
            const ParticlePos p = pos[i];
            ParticleRen& r = ren[i];
            r.centre = sycl::float2{k * p.x, k * p.y};
            r.radius = k * p.size;
            uint64_t side = footprint_side(r.radius, c.params.resolution);
            // Without a place on the grid a particle gets no work.
            if (!sycl::isfinite(r.centre.x()) || !sycl::isfinite(r.centre.y())) side = 0;
            uint64_t amount = side * side;
            // Unless render_unmoved is set, a particle still exactly at its placed origin stamps
            // nothing.
            if (c.params.render_unmoved == 0 && r.origin.x() == p.x && r.origin.y() == p.y) amount = 0;
            r.work_amount = amount;
        });
    });
    // The host accessor waits for the work-amount kernel above before the sums are read.
    host_prefix_sums(count);
    terrain_pass(count);
    render_sharp(warp_noise_a, warp_noise_b, count, 0);
}

// Inclusive sums: amounts 4, 0, 9 give offsets 4, 4, 13. offsets[i] is the end of particle i's
// work range.
void Debris::host_prefix_sums(uint32_t count) {
    sycl::host_accessor ren{particle_renders, sycl::read_only};
    sycl::host_accessor offsets{work_offsets, sycl::write_only};
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        sum += ren[i].work_amount;
        offsets[i] = sum;
    }
}

void Debris::terrain_pass(uint32_t count) {
    const uint32_t n = params.resolution;
    const float s = stamp_scale();
    queue->submit([&](sycl::handler& h) {
        sycl::accessor ctx{context_buffer, h, sycl::read_only};
        sycl::accessor hgt{heights, h, sycl::read_only};
        sycl::accessor ren{particle_renders, h, sycl::read_write};
        h.parallel_for(sycl::range<1>(count), [=](sycl::item<1> item) {
            ParticleRen& r = ren[item[0]];
            // Never stamped: its samples would be read by nobody (and may be off any grid).
            if (r.work_amount == 0) return;
            const float R = r.radius;
            // reach is the radius plus one cell; radius 1.5 gives a reach of 2.
            const int64_t reach = whole_cells(R) + 1;
            const int64_t ix = whole_cells(r.centre.x()), iy = whole_cells(r.centre.y());
            const int64_t M = int64_t(n) - 1;
            // Clamping keeps all five samples on the grid even when the particle's square hangs
            // off an edge.
            auto clamp = [M](int64_t v) { return size_t(v < 0 ? 0 : (v > M ? M : v)); };
            const size_t x0 = clamp(ix - reach), x1 = clamp(ix + reach), y0 = clamp(iy - reach), y1 = clamp(iy + reach);
            const size_t xc = clamp(ix), yc = clamp(iy);
            const float h00 = hgt[sycl::id<2>(y0, x0)], h10 = hgt[sycl::id<2>(y0, x1)];
            const float h01 = hgt[sycl::id<2>(y1, x0)], h11 = hgt[sycl::id<2>(y1, x1)];
            const float hc = hgt[sycl::id<2>(yc, xc)];
            // The x gradient is the right corners minus the left corners, scaled by 0.45 over the
            // sampled width. gy does the same with the lower and upper corners.
            const float gx = 0.45f * ((h10 - (h00 + h01)) + h11) / float(uint32_t(x1 - x0));
            const float gy = 0.45f * ((h11 + h01) - (h10 + h00)) / float(uint32_t(y1 - y0));
            const float len = sycl::sqrt(gx * gx + gy * gy);
            // slope_frame divides by slope, so a flat patch gets a tiny non-zero slope instead of
            // 0.
            if (len == 0.0f) {
                r.gradient = sycl::float2{1e-24f, 0.0f};
                r.slope = 1e-24f;
            } else {
                r.gradient = sycl::float2{gx, gy};
                r.slope = len;
            }
            // twist is the difference between the two diagonals. A larger twist shrinks the
            // amplitude through the divisor below.
            const float twist = (h10 + h01) - (h00 + h11);
            // Example: size_ratio 1, R 2, s 1 and twist 0 give (0.3 − 0.1)·2·1/1 = 0.4.
            r.amplitude = (0.3f - 0.1f * r.size_ratio) * R * s / (1.0f + 0.16667f * sycl::fabs(twist) * ctx[0].slope_scale);
            const float hi = sycl::fmax(sycl::fmax(sycl::fmax(h00, h10), sycl::fmax(h01, h11)), hc);
            const float lo = sycl::fmin(sycl::fmin(sycl::fmin(h00, h10), sycl::fmin(h01, h11)), hc);
            const float sum5 = h00 + h10 + h01 + h11 + hc;
            // The base sits below the centre sample by a quarter of the gap between the midrange
            // of the samples and 0.2 times their sum.
            r.base_height = hc - 0.25f * sycl::fabs(0.5f * (hi + lo) - 0.2f * sum5);
        });
    });
}

// The one-element buffers wrap total and start. When the buffers are destroyed at return, the
// results are written back to them. Example: first 1, count 2 and offsets 4, 4, 13 give start 4
// and total 9.
void Debris::calculate_work_amount(uint64_t& total, uint64_t& start, uint32_t count, uint32_t first) {
    sycl::buffer<uint64_t, 1> total_buffer(&total, sycl::range<1>(1));
    sycl::buffer<uint64_t, 1> start_buffer(&start, sycl::range<1>(1));
    queue->submit([&](sycl::handler& h) {
        sycl::accessor offsets{work_offsets, h, sycl::read_only};
        sycl::accessor t{total_buffer, h, sycl::write_only};
        sycl::accessor s{start_buffer, h, sycl::write_only};
        h.single_task([=] {
            const uint64_t begin = first == 0 ? 0 : offsets[first - 1];
            s[0] = begin;
            t[0] = offsets[first + count - 1] - begin;
        });
    });
}

void Debris::render_sharp(Texture& noise_a, Texture& noise_b, uint32_t count, uint32_t first) {
    uint64_t total = 0, start = 0;
    calculate_work_amount(total, start, count, first);
    // Each particle gets two faceted shapes, built from seed and seed + 1234 with offsets 0 and
    // 0.1. On return, destroying these local buffers waits for the stamping kernel that reads
    // them.
    sycl::buffer<SharpRock, 1> rocks_a{sycl::range<1>(count)}, rocks_b{sycl::range<1>(count)};
    queue->submit([&](sycl::handler& h) {
        sycl::accessor ren{particle_renders, h, sycl::read_only};
        sycl::accessor a{rocks_a, h, sycl::write_only};
        sycl::accessor b{rocks_b, h, sycl::write_only};
        h.parallel_for(sycl::range<1>(count), [=](sycl::item<1> item) {
            // The render record is at first + item, while the rocks sit at item, matching the p −
            // first lookup during stamping.
            const uint32_t seed = ren[first + item[0]].piece_seed;
            a[item[0]] = SharpRock::init(seed, 0.0f);
            b[item[0]] = SharpRock::init(seed + 1234u, 0.1f);
        });
    });
    // The binder creates the rock accessors inside the stamping handler, so that kernel depends on
    // the initialisation above.
    submit_stamping(*this, noise_a, noise_b, count, first, total, start, [&](sycl::handler& h) {
        sycl::accessor a{rocks_a, h, sycl::read_only};
        sycl::accessor b{rocks_b, h, sycl::read_only};
        return [=](const ParticleRen& r, uint32_t k, float px, float py, float s, uint32_t width, const auto& na,
                   const auto& nb) { return sharp_candidate(r, a[k], b[k], px, py, s, width, na, nb); };
    });
}

// Rounded pieces need no per-particle shapes, so the binder opens no extra accessors.
void Debris::render_rounded(Texture& noise_a, Texture& noise_b, uint32_t count, uint32_t first) {
    uint64_t total = 0, start = 0;
    calculate_work_amount(total, start, count, first);
    submit_stamping(*this, noise_a, noise_b, count, first, total, start, [](sycl::handler&) {
        return [](const ParticleRen& r, uint32_t, float px, float py, float s, uint32_t width, const auto& na,
                  const auto& nb) { return rounded_candidate(r, px, py, s, width, na, nb); };
    });
}

}  // namespace debris
