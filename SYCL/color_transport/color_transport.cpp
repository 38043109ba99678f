/*
 * Runs the colour transport on device buffers. check_run rejects a bad record or missing grids
 * before any buffer exists, and the constructor wraps the host arrays. process copies the heights
 * into a working grid and fills its pits over a pyramid. It then seeds and shuffles start points
 * and runs batches of walks that add colours and visit counts into the sum and weight grids. After
 * each batch, blend moves every visited colour toward its weighted mean, raises the working
 * heights by the visits and zeroes the sums again, so each batch starts from empty sums; the
 * cancel flag is read after each blend.
 */
#include "color_transport/color_transport.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "color_transport/seeding.h"
#include "common/create_buffer.h"
#include "common/run_limits.h"

namespace color_transport {

// The null checks come first, and the cell count is multiplied in 64 bits so the product cannot
// wrap before it is compared with INT32_MAX.
void check_run(const Parameters& p, const float* heights, const float* color1, const float* color2,
               const float* color3) {
    if (!heights || !color1 || !color2 || !color3)
        throw std::invalid_argument("colour transport needs the heights and the three colour grids");
    // The start points are counted in 32 bits.
    if (std::int64_t(p.width) * std::int64_t(p.height) > std::int64_t(INT32_MAX))
        throw std::invalid_argument("colour transport needs fewer than 2^31 cells");
    // Each of the five settings is rejected when it is NaN or infinite.
    for (float v : {p.path_length, p.transport_strength, p.blend_rate, p.height_gain, p.color_persistence})
        if (!std::isfinite(v)) throw std::invalid_argument("colour transport needs finite settings");
    // An infinite own-colour weight turns every blended colour into NaN.
    if (!std::isfinite(own_colour_weight(p)))
        throw std::invalid_argument("colour transport needs a transport_strength other than -0.1");
    // The blend divides by the steps the batch walked.
    const float allowance = plan_batches(0, p).full_steps;
    // A plan for zero points is asked for only to read its full_steps; NaN, infinity and 0 are
    // refused before any walk runs.
    if (!std::isfinite(allowance) || allowance == 0.0f)
        throw std::invalid_argument("colour transport needs a path_length with a finite, non-zero step allowance");
    // The full walk's step allowance may not exceed velun::max_walk_steps.
    if (allowance > velun::max_walk_steps)
        throw std::invalid_argument("colour transport needs a path_length whose full walk has at most 131072 steps");
}

// extent is (rows, columns), that is (height, width). The sums, the weight and filled_heights live
// only on the device; they hold nothing until clear_sums and copy_heights run.
ColorTransport::ColorTransport(sycl::queue& queue, const Parameters& parameters_, float* heights, float* color1_,
                               float* color2_, float* color3_, float* density_, float* path_length_scale_,
                               const InteropBridge& bridge)
    : SimulationBase(bridge, queue),
      queue_(queue),
      extent(std::size_t(parameters_.height), std::size_t(parameters_.width)),
      parameters(parameters_),
      // Read-only grids are never copied back, so the host's arrays cannot change.
      input_heights(velun::create_buffer(heights, extent, queue, false)),
      filled_heights(extent),
      color1(velun::create_buffer(color1_, extent, queue, true)),
      color2(velun::create_buffer(color2_, extent, queue, true)),
      color3(velun::create_buffer(color3_, extent, queue, true)),
      sum1(extent),
      sum2(extent),
      sum3(extent),
      weight(extent),
      density(velun::create_buffer(density_, extent, queue, false)),
      path_length_scale(velun::create_buffer(path_length_scale_, extent, queue, false)) {}

// Pit filling works on filled_heights, so the input heights are only read; no_init is safe because
// every cell is written.
void ColorTransport::copy_heights() {
    queue_.submit([&](sycl::handler& h) {
        sycl::accessor in(input_heights, h, sycl::read_only);
        sycl::accessor out(filled_heights, h, sycl::write_only, sycl::no_init);
        h.parallel_for(extent, [=](sycl::item<2> it) { out[it] = in[it]; });
    });
}

// The sums and weight must be zero before the first batch; after that, blend leaves them zero for
// the next batch.
void ColorTransport::clear_sums() {
    queue_.submit([&](sycl::handler& h) {
        sycl::accessor s1(sum1, h, sycl::write_only, sycl::no_init);
        sycl::accessor s2(sum2, h, sycl::write_only, sycl::no_init);
        sycl::accessor s3(sum3, h, sycl::write_only, sycl::no_init);
        sycl::accessor w(weight, h, sycl::write_only, sycl::no_init);
        h.parallel_for(extent, [=](sycl::item<2> it) {
            s1[it] = 0.0f;
            s2[it] = 0.0f;
            s3[it] = 0.0f;
            w[it] = 0.0f;
        });
    });
}

// For example, with alpha 1, beta 1, colour 0.2, sum 3 from three visits and rate 0.5: the target
// is (3 + 0.2) / (3 + 1) = 0.8, so the colour becomes 0.2 - 0.5 * (0.2 - 0.8) = 0.5.
void ColorTransport::blend(float alpha, float beta, float rate, float gain) {
    queue_.submit([&](sycl::handler& h) {
        sycl::accessor c1(color1, h, sycl::read_write);
        sycl::accessor c2(color2, h, sycl::read_write);
        sycl::accessor c3(color3, h, sycl::read_write);
        sycl::accessor s1(sum1, h, sycl::read_write);
        sycl::accessor s2(sum2, h, sycl::read_write);
        sycl::accessor s3(sum3, h, sycl::read_write);
        sycl::accessor w(weight, h, sycl::read_write);
        sycl::accessor heights(filled_heights, h, sycl::read_write);
        h.parallel_for(extent, [=](sycl::item<2> it) {
            const float visits = w[it];
            // Cells that no walk reached keep their colours.
            if (visits > 0.0f) {
                const float inv = 1.0f / sycl::fma(visits, alpha, beta);
                // Each channel moves by `rate` toward (alpha s + beta v) / (alpha w + beta).
                auto mix = [&](float v, float s) { return v - rate * (v - inv * sycl::fma(alpha, s, v * beta)); };
                c1[it] = mix(c1[it], s1[it]);
                c2[it] = mix(c2[it], s2[it]);
                c3[it] = mix(c3[it], s3[it]);
            }
            // Every cell rises by visits × gain, which adds 0 where nothing came. Zeroing the sums
            // here readies them for the next batch without a separate clear.
            heights[it] = sycl::fma(visits, gain, heights[it]);
            s1[it] = 0.0f;
            s2[it] = 0.0f;
            s3[it] = 0.0f;
            w[it] = 0.0f;
        });
    });
}

void ColorTransport::process() {
    copy_heights();
    fill_pits_multilevel();

    std::vector<sycl::float2> points;
    {
        // The block ends the host accessor before any walk is submitted.
        sycl::host_accessor d(density, sycl::read_only);
        // A one-cell density buffer means no density grid was given.
        const bool has_density = density.get_range().size() != 1;
        // A cell seeds when the number u that seed_points draws for it is below its density.
        points = seed_points(parameters.width, parameters.height, parameters.seed, has_density,
                             [&](std::int32_t y, std::int32_t x, float u) {
                                 // A NaN density never seeds.
                                 return u < d[sycl::id<2>(size_t(y), size_t(x))];
                             });
    }
    // With no start points, the colours stay as they were and no batch runs.
    if (points.empty()) return;
    shuffle(points, parameters.seed);
    // Const sources: nothing is copied back into the vectors.
    Points point_buffer(static_cast<const sycl::float2*>(points.data()), sycl::range<1>(points.size()));
    std::vector<sycl::float2> table = shuffled_directions(parameters.seed);
    Points directions(static_cast<const sycl::float2*>(table.data()), sycl::range<1>(table.size()));

    clear_sums();
    add_work(32);

    // Each batch launches its short walkers from start with short_steps, then its full walkers
    // from start + short_walkers with full_steps. With 10 short and 90 full walkers, the launches
    // cover [start, start+10) and [start+10, start+100).
    const BatchPlan plan = plan_batches(std::int32_t(points.size()), parameters);
    const float beta = own_colour_weight(parameters);
    // Each visit raises a cell by 1e-5 × height_gain.
    const float gain = 9.99999975e-06f * parameters.height_gain;
    for (std::int64_t start = 0; start < plan.points; start += plan.batch) {
        const BatchSplit split = split_batch(plan, start);
        if (split.short_walkers > 0)
            color_transport_full(point_buffer, std::uint32_t(start), std::uint32_t(split.short_walkers),
                                 plan.short_steps, filled_heights, color1, color2, color3, sum1, sum2, sum3, weight,
                                 directions, path_length_scale);
        color_transport_full(point_buffer, std::uint32_t(start + split.short_walkers),
                             std::uint32_t(split.full_walkers), plan.full_steps, filled_heights, color1, color2,
                             color3, sum1, sum2, sum3, weight, directions, path_length_scale);
        // Both launches of the batch are blended before the cancel check, so a stopped run never
        // leaves sums unblended.
        blend(blend_factor(plan, split.short_walkers), beta, parameters.blend_rate, gain);
        advance(1);
        if (cancelled) break;
    }
    // The point and direction buffers go here; their destruction waits for the walks.
}

}  // namespace color_transport
