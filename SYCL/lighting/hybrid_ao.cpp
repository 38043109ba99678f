/*
 * Computes ambient occlusion by tracing rays on a coarse copy of the terrain and refining the
 * result upward to full resolution. hybrid_ao copies the normals' z into a grid, wraps the
 * caller's grids in a root LaplacianLevel, and chains coarser levels through
 * create_subsequent_level, each pointing at its finer neighbour. The coarsest level is traced with
 * raytrace_ao, and its heights serve as its own low pass. reconstruct is then called from the
 * coarsest level upward; each call upsamples low_pass and occlusion one step. The last call, whose
 * finer level is the root, also applies the full-resolution detail pass.
 */
#include "lighting/hybrid_ao.h"

#include <deque>

#include "common/resampling.h"
#include "lighting/surface.h"

namespace lighting {
namespace {

// 2x upsampling 9-3-3-1 over 16 at fine cell (r, c). The centre index is clamped as well, so a
// fine level with an odd row or column count reads inside the coarse grid.
template <class Accessor>
float upsampled(const Accessor& a, size_t r, size_t c) {
    const sycl::range<2> cr = a.get_range();
    const std::int64_t rows = std::int64_t(cr[0]), cols = std::int64_t(cr[1]);
    // Worked example: fine row 5 has centre row 2 and, being odd, neighbour row 3. Fine row 4 has
    // centre 2 and neighbour 1. Fine row 0 asks for row -1, which is clamped to 0, so it reads the
    // centre row twice.
    const std::int64_t cy = sycl::min(std::int64_t(r / 2), rows - 1), cx = sycl::min(std::int64_t(c / 2), cols - 1);
    const std::int64_t ny = sycl::clamp(std::int64_t(r / 2) + ((r & 1) ? 1 : -1), std::int64_t(0), rows - 1);
    const std::int64_t nx = sycl::clamp(std::int64_t(c / 2) + ((c & 1) ? 1 : -1), std::int64_t(0), cols - 1);
    auto at = [&](std::int64_t y, std::int64_t x) { return a[size_t(y)][size_t(x)]; };
    // The weights 9, 3, 3 and 1 sum to 16, so a constant coarse grid upsamples to the same
    // constant.
    return sycl::fma(3.0f, at(ny, cx) + at(cy, nx), sycl::fma(9.0f, at(cy, cx), at(ny, nx))) * 0.0625f;
}

}  // namespace

LaplacianLevel::LaplacianLevel(Grid& heights_, Grid& occlusion_, Grid& normal_z_, sycl::queue& queue_)
    : LaplacianLevel(heights_, occlusion_, normal_z_, queue_, nullptr) {}

// The grids are held by handle, and a copied sycl::buffer shares its storage, so the root's
// occlusion writes land in the caller's grid.
LaplacianLevel::LaplacianLevel(Grid& heights_, Grid& occlusion_, Grid& normal_z_, sycl::queue& queue_,
                               LaplacianLevel* finer_)
    : queue(&queue_),
      range(heights_.get_range()),
      finer(finer_),
      heights(heights_),
      low_pass(heights_.get_range()),
      normal_z(normal_z_),
      occlusion(occlusion_) {}

std::unique_ptr<LaplacianLevel> LaplacianLevel::create_subsequent_level() {
    // The new level keeps the handles of these local buffers, which keeps the buffers alive after
    // this call returns.
    Grid coarse_heights = resampling::downsample_magic(heights, *queue);
    // Only the root's normal_z is read, in the detail pass, so coarser levels get a one-cell grid.
    Grid placeholder(sycl::range<2>(1, 1));
    Grid coarse_occlusion(coarse_heights.get_range());
    return std::make_unique<LaplacianLevel>(coarse_heights, coarse_occlusion, placeholder, *queue, this);
}

void LaplacianLevel::reconstruct(const Parameters& p) {
    LaplacianLevel& f = *finer;
    // Every fine cell reads only the coarse grids and writes only its own cell, so cells are
    // independent of each other.
    queue->submit([&](sycl::handler& h) {
        sycl::accessor lp(low_pass, h, sycl::read_only);
        sycl::accessor ao(occlusion, h, sycl::read_only);
        sycl::accessor fine_lp(f.low_pass, h, sycl::write_only);
        sycl::accessor fine_ao(f.occlusion, h, sycl::write_only);
        h.parallel_for(f.range, [=](sycl::item<2> it) {
            fine_lp[it] = upsampled(lp, it[0], it[1]);
            fine_ao[it] = upsampled(ao, it[0], it[1]);
        });
    });
    // Only the step into the root, whose finer pointer is null, goes on to run the detail pass.
    if (f.finer) return;

    // These factors use this level's column count, not the root's, together with the record's
    // height scale, extent and depth. k grows by 0.3 for each level past the first: four levels
    // give 0.9, while one level gives 0 and leaves only the height term.
    const float a = float(range[1]) * p.height_scale;
    const float b = 1.0f / p.extent;
    const float g = (a * 0.04f) * b;
    const float s = a * b;
    const float k = sycl::fmax(float(std::int64_t(p.pyramid_levels) - 1) * 0.3f, 0.0f);
    const std::int32_t Wf = std::int32_t(f.range[1]), Hf = std::int32_t(f.range[0]);
    queue->submit([&](sycl::handler& h) {
        sycl::accessor hs(f.heights, h, sycl::read_only);
        sycl::accessor lp(f.low_pass, h, sycl::read_only);
        sycl::accessor o(f.occlusion, h, sycl::read_write);
        sycl::accessor nz(f.normal_z, h, sycl::read_write);
        h.parallel_for(f.range, [=](sycl::item<2> it) {
            const std::int32_t r = std::int32_t(it[0]), c = std::int32_t(it[1]);
            auto at = [&](std::int32_t y, std::int32_t x) { return hs[size_t(y)][size_t(x)]; };
            const float centre = at(r, c);
            // d compares the cell with the upsampled low pass. D weights cells above the low pass
            // twice as strongly as cells below it: 1.7 against 0.85.
            const float d = g * (centre - lp[it]);
            const float D = d > 0.0f ? 1.7f * d : 0.85f * d;
            // Border cells reuse themselves for the missing neighbour: at c = 0, cl is 0.
            const std::int32_t cl = sycl::max(c, 1) - 1, cr = sycl::min(c + 1, Wf - 1);
            const std::int32_t ru = sycl::max(r, 1) - 1, rd = sycl::min(r + 1, Hf - 1);
            const float sides = ((at(r, cl) + at(ru, c)) + at(r, cr)) + at(rd, c);
            const float corners = ((at(ru, cr) + at(ru, cl)) + at(rd, cl)) + at(rd, cr);
            // The curvature is the centre minus a sixth of each side and a twelfth of each corner.
            // These weights sum to one, so flat or evenly sloped ground gives 0.
            const float curvature = sycl::fma(corners, -0.083333336f, sycl::fma(sides, -0.16666667f, centre));
            // After the clamp and the 0.7 factor, v lies in [-0.35, 0.35].
            const float v = sycl::fmin(sycl::fmax(curvature * s, -0.5f), 0.5f) * 0.7f;
            const float e = sycl::fma(v * k, v > 0.0f ? 0.5f : 1.5f, D);
            // For nz at most 1 the slope term is never positive. A cell with nz = 1 adds nothing;
            // with nz = 0.5 and k = 0.9 it adds 0.9 * (0.35 - 0.7) = -0.315.
            const float x = sycl::fma(k, sycl::fma(0.7f, nz[it], -0.7f), sycl::fmin(e, 0.0f));
            // A positive e multiplies occlusion by 1 + e, while a negative e enters only through
            // exp(x). The result is capped at 1.
            o[it] = sycl::fmin(((e > 0.0f ? e + 1.0f : 1.0f) * o[it]) * sycl::exp(x), 1.0f);
        });
    });
}

void hybrid_ao(const Parameters& p, Grid& heights, NormalGrid& normals, Grid& occlusion, Directions& directions,
               Offsets& offsets, sycl::queue& queue, std::int32_t kept, std::int32_t total) {
    const sycl::range<2> grid_range(size_t(p.height), size_t(p.width));
    Grid normal_z(grid_range);
    queue.submit([&](sycl::handler& h) {
        sycl::accessor ns(normals, h, sycl::read_only);
        sycl::accessor out(normal_z, h, sycl::write_only, sycl::no_init);
        h.parallel_for(grid_range, [=](sycl::item<2> it) { out[it] = ns[it].z(); });
    });
    // Waits for the z copy to finish before the pyramid is built on the same queue.
    queue.wait();
    LaplacianLevel root(heights, occlusion, normal_z, queue);
    queue.wait();

    std::deque<std::unique_ptr<LaplacianLevel>> levels;
    LaplacianLevel* coarsest = &root;
    // Levels below a single cell would repeat it; stopping there keeps huge depths finite.
    for (std::int32_t k = 1; k < p.pyramid_levels && coarsest->range.size() > 1; ++k) {
        // Each call halves the rows and columns of the current coarsest level, and the new level's
        // finer pointer refers back to that level.
        levels.push_back(coarsest->create_subsequent_level());
        coarsest = levels.back().get();
    }

    CountGrid photon_map(coarsest->range);
    NormalGrid coarse_normals(coarsest->range);
    // The tracing stages read the grid size from the record, so this copy carries the coarsest
    // size.
    Parameters coarse = p;
    coarse.width = std::int32_t(coarsest->range[1]);
    coarse.height = std::int32_t(coarsest->range[0]);
    compute_normals_and_init_photonmap(coarse, coarsest->heights, photon_map, coarse_normals, queue);
    raytrace_ao(coarse, coarsest->heights, coarse_normals, coarsest->occlusion, photon_map, directions, offsets, queue,
                kept, total);
    // Assigning the handle makes the coarsest low_pass share the heights' storage, so the first
    // upsampling starts from the coarse heights.
    coarsest->low_pass = coarsest->heights;

    LaplacianLevel* level = coarsest;
    // reconstruct runs once per coarse level, coarsest first. The next level is read before
    // pop_back destroys the level just used, since a buffer's destructor waits for the kernels
    // using it. With no coarse levels, the trace above wrote the caller's occlusion directly and
    // no detail pass runs.
    while (!levels.empty()) {
        level->reconstruct(p);
        level = level->finer;
        levels.pop_back();
    }
}

}  // namespace lighting
