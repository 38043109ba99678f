// Host vectors in and out of the lighting's device buffers, and the library's sweeps run on
// plain inputs, for comparison with the twins.
#pragma once

#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/same_bits.h"
#include "gpu_lighting/naive_lighting.h"
#include "lighting/ray_sets.h"
#include "lighting/surface.h"
#include "lighting/sweeps.h"

namespace lighting_test {

// Index i of the row-major vector lands in row i / W, column i % W, so for W = 4 element 6 goes to
// row 1, column 2; the buffer's range is (H, W), rows first, and a vector shorter than W × H
// leaves the remaining cells unwritten.
template <class T>
sycl::buffer<T, 2> grid_buffer(const std::vector<T>& v, int W, int H) {
    sycl::buffer<T, 2> b{sycl::range<2>(size_t(H), size_t(W))};
    sycl::host_accessor a{b, sycl::write_only};
    for (size_t i = 0; i < v.size(); ++i) a[sycl::id<2>(i / size_t(W), i % size_t(W))] = v[i];
    return b;
}

// The column count is the range's second entry, and the host accessor waits for device work
// already queued on the buffer, so reading right after a kernel sees that kernel's result.
template <class T>
std::vector<T> read_grid(sycl::buffer<T, 2>& b) {
    const sycl::range<2> r = b.get_range();
    std::vector<T> v(r.size());
    sycl::host_accessor a{b, sycl::read_only};
    for (size_t i = 0; i < v.size(); ++i) v[i] = a[sycl::id<2>(i / r[1], i % r[1])];
    return v;
}

// Each direction is paired with the offset at the same index, so the offsets must be at least as
// long as the directions; the weight keeps Ray's default of 1.
inline std::vector<naive_lighting::Ray> to_naive(const lighting::RaySet& set) {
    std::vector<naive_lighting::Ray> rays;
    for (size_t i = 0; i < set.directions.size(); ++i) {
        const auto& d = set.directions[i];
        const auto& o = set.offsets[i];
        rays.push_back({d.x(), d.y(), d.z(), o.x(), o.y()});
    }
    return rays;
}

// The record starts zero-initialised with width and height both W, and an extent of 0 or less
// falls back to W: square_record(8) gives extent 8, while square_record(8, 4.0f) gives 4.
inline LightingParameters square_record(int W, float extent = 0.0f, float height_scale = 1.0f) {
    LightingParameters p{};
    p.width = W;
    p.height = W;
    p.extent = extent > 0.0f ? extent : float(W);
    p.height_scale = height_scale;
    return p;
}

// A square record lit from (lx, ly, lz) with a sun of `diameter` degrees in `mode`.
inline LightingParameters sun_record(int W, float lx, float ly, float lz, int mode, float diameter = 2.0f,
                                     float height_scale = 20.0f) {
    LightingParameters p = square_record(W, 0.0f, height_scale);
    p.light_direction[0] = lx;
    p.light_direction[1] = ly;
    p.light_direction[2] = lz;
    p.sun_ray_mode = mode;
    p.light_diameter = diameter;
    return p;
}

// What the library computes for one grid and one ray set.
struct SweepRun {
    std::vector<naive_lighting::Normal> normals;  // the library's (ambient and weighted sweeps)
    std::vector<float> shadow;                    // shadow sweep: hits / rays
    std::vector<int32_t> sums;                    // ambient and weighted sweeps: the photon map
    std::vector<float> resolved;                  // ambient or weighted resolve
};

enum class LibrarySweep { shadow, ambient, weighted };

// Heights are uploaded as W × W, with W taken from the record's width for both sides, so the
// vector must hold W × W values; the normals and the photon map are set up, one library sweep
// runs, and its grids are read back.
inline SweepRun run_sweep(sycl::queue& q, LibrarySweep kind, const std::vector<float>& heights,
                          const LightingParameters& record, const std::vector<naive_lighting::Ray>& rays,
                          int32_t total = 0, float scale = 1.0f) {
    LightingParameters p = record;
    const int W = p.width;
    auto h = grid_buffer(heights, W, W);
    lighting::CountGrid map{sycl::range<2>(size_t(W), size_t(W))};
    lighting::NormalGrid n{sycl::range<2>(size_t(W), size_t(W))};
    lighting::Grid out{sycl::range<2>(size_t(W), size_t(W))};
    // An empty ray list still gets buffers one element long, while the ray count handed to the
    // sweep below stays 0.
    const size_t count = rays.empty() ? 1 : rays.size();
    lighting::Directions d{sycl::range<1>(count)};
    lighting::Offsets o{sycl::range<1>(count)};
    sycl::buffer<float, 1> w{sycl::range<1>(count)};
    {
        sycl::host_accessor da{d, sycl::write_only};
        sycl::host_accessor oa{o, sycl::write_only};
        sycl::host_accessor wa{w, sycl::write_only};
        for (size_t i = 0; i < rays.size(); ++i) {
            da[i] = sycl::vec<float, 3>{rays[i].dx, rays[i].dy, rays[i].dz};
            oa[i] = sycl::vec<float, 2>{rays[i].ox, rays[i].oy};
            wa[i] = rays[i].weight;
        }
    }
    // This call must come first: it initialises the photon map the sweeps add into and fills the
    // normals the ambient and weighted sweeps read.
    lighting::compute_normals_and_init_photonmap(p, h, map, n, q);
    const int32_t r = int32_t(rays.size());
    switch (kind) {
        // Only the ambient sweep takes total and only the weighted sweep takes scale and the
        // weights buffer.
        case LibrarySweep::shadow: lighting::raytrace_shadows(p, h, d, o, map, out, q, r); break;
        case LibrarySweep::ambient: lighting::raytrace_ao(p, h, n, out, map, d, o, q, r, total); break;
        case LibrarySweep::weighted: lighting::raytrace_ao_sl(p, h, n, out, map, d, o, w, q, r, scale); break;
    }
    SweepRun run;
    // Only the ambient twins need the normals.
    if (kind != LibrarySweep::shadow)
        for (const auto& v : read_grid(n)) run.normals.push_back({v.x(), v.y(), v.z()});
    // The photon map is read back for every kind, shadow included.
    run.sums = read_grid(map);
    if (kind == LibrarySweep::shadow)
        run.shadow = read_grid(out);
    else
        run.resolved = read_grid(out);
    return run;
}

using test_grids::same_bits;

// Sizes are checked before any cell, and only the first differing cell is reported, as in "cell 5:
// 3 vs 4".
inline ::testing::AssertionResult same_counts(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return ::testing::AssertionFailure() << "cell " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

}  // namespace lighting_test
