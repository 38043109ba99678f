// The two transport launches: one work item per particle, the walk in walk.h.
#include "color_transport/color_transport.h"
#include "color_transport/walk.h"

namespace color_transport {
namespace {

// Bundles the accessors so the kernel captures them by value. The points and directions share one
// accessor type; Read covers the five read-only grids and Sum the four that are accumulated.
template <class PointsAccessor, class Read, class Sum>
struct WalkGrids {
    PointsAccessor points;
    Read heights, color1, color2, color3, scale;
    Sum sum1, sum2, sum3, weight;
    PointsAccessor directions;
};

// The walk kind is chosen at compile time, so the full and fixed launches share this code but run
// different walk<kind> instantiations.
template <WalkKind kind>
void submit_walks(sycl::queue& queue, const WalkSettings& settings, std::uint32_t count, Points& points,
                  Grid& heights, Grid& color1, Grid& color2, Grid& color3, Grid& sum1, Grid& sum2, Grid& sum3,
                  Grid& weight, Points& directions, Grid& scale) {
    // A launch with no walkers submits nothing, for example a batch with no short walkers.
    if (count == 0) return;
    queue.submit([&](sycl::handler& h) {
        sycl::accessor pts(points, h, sycl::read_only);
        sycl::accessor dirs(directions, h, sycl::read_only);
        sycl::accessor hgt(heights, h, sycl::read_only);
        sycl::accessor c1(color1, h, sycl::read_only);
        sycl::accessor c2(color2, h, sycl::read_only);
        sycl::accessor c3(color3, h, sycl::read_only);
        sycl::accessor sc(scale, h, sycl::read_only);
        // The sums are read_write and not no_init: the short and full launches of a batch add into
        // the same sums, which only blend clears.
        sycl::accessor s1(sum1, h, sycl::read_write);
        sycl::accessor s2(sum2, h, sycl::read_write);
        sycl::accessor s3(sum3, h, sycl::read_write);
        sycl::accessor w(weight, h, sycl::read_write);
        const WalkGrids<decltype(pts), decltype(hgt), decltype(s1)> grids{pts, hgt, c1, c2, c3, sc,
                                                                           s1,  s2,  s3, w,  dirs};
        const WalkSettings s = settings;
        // Work item i walks particle first + i.
        h.parallel_for(sycl::range<1>(count), [=](sycl::item<1> it) { walk<kind>(std::uint32_t(it[0]), s, grids); });
    });
}

// What both members hand their work items; the full walk's extras come from the record.
WalkSettings launch_settings(std::uint32_t first, float steps, const Grid& scale, const Parameters* full_walk) {
    WalkSettings s;
    s.first = first;
    s.steps = steps;
    // A one-cell scale grid means no path length scale was given, so the walk does not read it.
    s.use_scale = scale.get_range().size() != 1;
    // The fixed walk passes null, so its seed, straight_paths and pickup_interval keep
    // WalkSettings' defaults.
    if (full_walk) {
        s.seed = full_walk->seed;
        s.straight_paths = full_walk->straight_paths != 0;
        s.pickup_interval = pickup_interval(*full_walk);
    }
    return s;
}

}  // namespace

void ColorTransport::color_transport_full(Points& points, std::uint32_t first, std::uint32_t count, float steps,
                                          Grid& heights, Grid& color1_, Grid& color2_, Grid& color3_, Grid& sum1_,
                                          Grid& sum2_, Grid& sum3_, Grid& weight_, Points& directions,
                                          Grid& path_length_scale_) {
    // The record is passed, so the full walk takes its seed, path mode and pickup interval from
    // it.
    const WalkSettings s = launch_settings(first, steps, path_length_scale_, &parameters);
    submit_walks<WalkKind::full>(queue_, s, count, points, heights, color1_, color2_, color3_, sum1_, sum2_, sum3_,
                                 weight_, directions, path_length_scale_);
}

void ColorTransport::color_transport(Points& points, std::uint32_t first, std::uint32_t count, float steps,
                                     Grid& heights, Grid& color1_, Grid& color2_, Grid& color3_, Grid& sum1_,
                                     Grid& sum2_, Grid& sum3_, Grid& weight_, Points& directions,
                                     Grid& path_length_scale_) {
    // With no record, only the first particle, the step allowance and use_scale are set.
    const WalkSettings s = launch_settings(first, steps, path_length_scale_, nullptr);
    submit_walks<WalkKind::fixed>(queue_, s, count, points, heights, color1_, color2_, color3_, sum1_, sum2_, sum3_,
                                  weight_, directions, path_length_scale_);
}

}  // namespace color_transport
