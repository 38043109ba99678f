#include "lighting/sweeps.h"

#include <cstddef>

#include "lighting/sweep.h"

namespace lighting {
namespace {

using sycl::access::address_space;
using sycl::access::decorated;

template <class Accessor>
auto raw(const Accessor& a) {
    return a.template get_multi_ptr<decorated::no>().get();
}

size_t rounded_to_groups(std::uint32_t items) { return (size_t(items) + 15) & ~size_t(15); }

// Submits the sweep of rays [0, rays), one work item per (ray, line), consecutive items being
// consecutive lines of one ray. `bind(h)` declares the command group's accessors and returns
// `walk(ray, line, add)`. One ray meets every cell exactly once, so on a CPU device each ray gets
// its own launch of W lines with plain adds, which no two items share (a contended atomic per
// lit cell costs more than the step itself there); elsewhere all rays go into one nd-range
// launch with atomic adds. Integer sums make both give the same map.
template <class Bind>
void launch_sweep(sycl::queue& queue, CountGrid& photon_map, std::int32_t rays, std::int32_t W, const Bind& bind) {
    if (rays <= 0 || W <= 0) return;
    const bool per_ray = queue.get_device().is_cpu();
    auto submit = [&](std::int32_t first, std::int32_t count) {
        queue.submit([&](sycl::handler& h) {
            auto walk = bind(h);
            sycl::accessor map(photon_map, h, sycl::read_write);
            const std::uint32_t items = std::uint32_t(count) * std::uint32_t(W);
            const std::uint32_t width = std::uint32_t(W);
            const sycl::nd_range<1> launch(sycl::range<1>(rounded_to_groups(items)), sycl::range<1>(16));
            if (per_ray) {
                // A plain range: the runtime spreads its W lines over its threads, where an
                // nd-range of W / 16 small groups may stay on one.
                h.parallel_for(sycl::range<1>(width), [=](sycl::item<1> it) {
                    std::int32_t* cells = raw(map);
                    walk(first, std::int32_t(it[0]), [=](std::int32_t row, std::int32_t col, std::int32_t v) {
                        cells[size_t(row) * width + size_t(col)] += v;
                    });
                });
            } else {
                h.parallel_for(launch, [=](sycl::nd_item<1> it) {
                    const std::uint32_t g = std::uint32_t(it.get_global_id(0));
                    if (g >= items) return;
                    std::int32_t* cells = raw(map);
                    walk(first + std::int32_t(g / width), std::int32_t(g % width),
                         [=](std::int32_t row, std::int32_t col, std::int32_t v) {
                             sycl::atomic_ref<std::int32_t, sycl::memory_order::relaxed, sycl::memory_scope::device,
                                              address_space::global_space>(cells[size_t(row) * width + size_t(col)])
                                 .fetch_add(v);
                         });
                });
            }
        });
    };
    if (per_ray) {
        for (std::int32_t r = 0; r < rays; ++r) submit(r, 1);
    } else {
        submit(0, rays);
    }
}

float drop_scale(const Parameters& p) { return p.extent / (float(p.width) * p.height_scale); }

// Walks one line of an ambient sweep: nearest-cell heights from the start cell, each lit cell
// receiving `increment(normal, direction, weight)`.
struct AmbientWalk {
    const float* heights;
    const sycl::vec<float, 3>* normals;
    const sycl::vec<float, 3>* directions;
    const sycl::vec<float, 2>* offsets;
    const float* weights;  // null: every ray weighs 1
    std::int32_t W;
    float k;

    template <class Add>
    void operator()(std::int32_t ray, std::int32_t line, const Add& add) const {
        const sycl::vec<float, 3> d = directions[ray];
        const float dx = d.x(), dy = d.y(), dz = d.z();
        const size_t width = size_t(W);
        const float* h = heights;
        const sycl::vec<float, 3>* n = normals;
        const float w = weights ? weights[ray] : 1.0f;
        auto on_lit = [&](std::int32_t row, std::int32_t col) {
            const sycl::vec<float, 3> nc = n[size_t(row) * width + size_t(col)];
            float v;
            if (weights) {
                // Power-of-two scale: a weight of 1 gives exactly the unweighted increment.
                v = (w * 262144.0f) * sycl::fma(nc.z(), dz, sycl::fma(nc.y(), dy, nc.x() * dx));
            } else {
                v = sycl::fma(nc.z(), dz * 262144.0f, sycl::fma(nc.y(), dy * 262144.0f, nc.x() * (dx * 262144.0f)));
            }
            add(row, col, truncate_count(v));
        };
        if (!sweep_usable(dx, dy, dz)) {
            sweep_overhead(dz, line, W, on_lit);
            return;
        }
        const sycl::vec<float, 2> o = offsets[ray];
        auto read = [h, width](std::int32_t row, std::int32_t col) { return h[size_t(row) * width + size_t(col)]; };
        auto height_at = [&](Fixed x, Fixed y) { return nearest_height(x, y, read, W); };
        sweep_walk(sweep_line(dx, dy, dz, o.x(), o.y(), line, W, k), W, false, height_at, on_lit);
    }
};

// The ambient or weighted sweep of `count` rays; without `weighted` the weights are not read.
void sweep_ambient(const Parameters& p, Grid& heights, NormalGrid& normals, CountGrid& photon_map,
                   Directions& directions, Offsets& offsets, sycl::buffer<float, 1>& weights, bool weighted,
                   sycl::queue& queue, std::int32_t count) {
    const std::int32_t W = p.width;
    const float k = drop_scale(p);
    launch_sweep(queue, photon_map, count, W, [&](sycl::handler& h) {
        sycl::accessor hs(heights, h, sycl::read_only);
        sycl::accessor ns(normals, h, sycl::read_only);
        sycl::accessor ds(directions, h, sycl::read_only);
        sycl::accessor os(offsets, h, sycl::read_only);
        sycl::accessor ws(weights, h, sycl::read_only);
        return [=](std::int32_t ray, std::int32_t line, const auto& add) {
            AmbientWalk{raw(hs), raw(ns), raw(ds), raw(os), weighted ? raw(ws) : nullptr, W, k}(ray, line, add);
        };
    });
}

template <class Resolve>
void submit_resolve(sycl::queue& queue, CountGrid& photon_map, Grid& out, const Resolve& resolve) {
    queue.submit([&](sycl::handler& h) {
        sycl::accessor map(photon_map, h, sycl::read_only);
        sycl::accessor grid(out, h, sycl::write_only, sycl::no_init);
        h.parallel_for(photon_map.get_range(), [=](sycl::item<2> it) { grid[it] = resolve(map[it]); });
    });
}

}  // namespace

void raytrace_shadows(const Parameters& p, Grid& heights, Directions& directions, Offsets& offsets,
                      CountGrid& photon_map, Grid& shadow, sycl::queue& queue, std::int32_t count) {
    const std::int32_t W = p.width;
    const float k = drop_scale(p);
    launch_sweep(queue, photon_map, count, W, [&](sycl::handler& h) {
        sycl::accessor hs(heights, h, sycl::read_only);
        sycl::accessor ds(directions, h, sycl::read_only);
        sycl::accessor os(offsets, h, sycl::read_only);
        return [=](std::int32_t ray, std::int32_t line, const auto& add) {
            const sycl::vec<float, 3> d = ds[ray];
            auto on_lit = [&](std::int32_t row, std::int32_t col) { add(row, col, 1); };
            if (!sweep_usable(d.x(), d.y(), d.z())) {
                sweep_overhead(d.z(), line, W, on_lit);
                return;
            }
            const float* cells = raw(hs);
            const size_t width = size_t(W);
            auto read = [cells, width](std::int32_t row, std::int32_t col) {
                return cells[size_t(row) * width + size_t(col)];
            };
            auto height_at = [&](Fixed x, Fixed y) { return interpolate_bilinear(x, y, read, W); };
            const sycl::vec<float, 2> o = os[ray];
            sweep_walk(sweep_line(d.x(), d.y(), d.z(), o.x(), o.y(), line, W, k), W, true, height_at, on_lit);
        };
    });
    const float f = 1.0f / float(count);
    queue.submit([&](sycl::handler& h) {
        sycl::accessor map(photon_map, h, sycl::read_write);
        sycl::accessor out(shadow, h, sycl::write_only);
        h.parallel_for(shadow.get_range(), [=](sycl::item<2> it) {
            out[it] = float(map[it]) * f;
            map[it] = 0;
        });
    });
}

void raytrace_ao(Parameters& p, Grid& heights, NormalGrid& normals, Grid& occlusion, CountGrid& photon_map,
                 Directions& directions, Offsets& offsets, sycl::queue& queue, std::int32_t kept, std::int32_t total) {
    sycl::buffer<float, 1> unused_weights{sycl::range<1>(1)};
    sweep_ambient(p, heights, normals, photon_map, directions, offsets, unused_weights, false, queue, kept);
    const float f = 1.52587890625e-05f / float(total);
    submit_resolve(queue, photon_map, occlusion, [=](std::int32_t sum) { return sycl::fmax(0.0f, float(sum) * f); });
}

void raytrace_ao_sl(Parameters& p, Grid& heights, NormalGrid& normals, Grid& result, CountGrid& photon_map,
                    Directions& directions, Offsets& offsets, sycl::buffer<float, 1>& weights, sycl::queue& queue,
                    std::int32_t count, float scale) {
    sweep_ambient(p, heights, normals, photon_map, directions, offsets, weights, true, queue, count);
    submit_resolve(queue, photon_map, result, [=](std::int32_t sum) { return scale * float(sum); });
}

}  // namespace lighting
