/*
 * Builds the per-cell unit normals of a height grid, zeroing the photon map in the same kernel,
 * then derives a clamped diffuse term from those normals and a light vector. The diffuse kernel
 * reads the normal buffer, so it must be submitted after the normal pass.
 */
#include "lighting/surface.h"

#include <cstdint>

namespace lighting {

void compute_normals_and_init_photonmap(const Parameters& p, Grid& heights, CountGrid& photon_map,
                                        NormalGrid& normals, sycl::queue& queue) {
    const std::int32_t W = p.width, H = p.height;
    const float minus_hs = -p.height_scale, plus_hs = p.height_scale;
    // The stencil weighs each side 3+10+3 = 16 and spans two cells, so z is scaled by 32 cell
    // widths; e.g. extent 1000, W 500 gives kz = 64.
    const float kz = (p.extent * 32.0f) / float(W);
    queue.submit([&](sycl::handler& h) {
        sycl::accessor hs(heights, h, sycl::read_only);
        sycl::accessor ns(normals, h, sycl::write_only, sycl::no_init);
        sycl::accessor map(photon_map, h, sycl::write_only, sycl::no_init);
        h.parallel_for(heights.get_range(), [=](sycl::item<2> it) {
            const std::int32_t y = std::int32_t(it[0]), x = std::int32_t(it[1]);
            const std::int32_t xm = sycl::max(x, 1) - 1, xp = sycl::min(x + 1, W - 1);
            const std::int32_t ym = sycl::max(y, 1) - 1, yp = sycl::min(y + 1, H - 1);
            auto at = [&](std::int32_t cx, std::int32_t cy) { return hs[size_t(cy)][size_t(cx)]; };
            const float gx = 3.0f * at(xp, ym) + 10.0f * at(xp, y) + 3.0f * at(xp, yp) - 3.0f * at(xm, ym) -
                             10.0f * at(xm, y) - 3.0f * at(xm, yp);
            const float gy_down = 3.0f * at(xm, ym) + 10.0f * at(x, ym) + 3.0f * at(xp, ym) - 3.0f * at(xm, yp) -
                                  10.0f * at(x, yp) - 3.0f * at(xp, yp);
            // gx and gy_down use opposite orientations, which the opposite signs of the height
            // scale offset.
            const float vx = minus_hs * gx, vy = plus_hs * gy_down, vz = kz;
            const float s = sycl::sqrt(vx * vx + vy * vy + vz * vz);
            const float f = (s != 0.0f && !sycl::isnan(s)) ? 1.0f / s : 0.0f;
            ns[it] = sycl::vec<float, 3>{vx * f, vy * f, vz * f};
            // Zeroing here gives the sweeps the empty photon map they add into.
            map[it] = 0;
        });
    });
}

void compute_diffuse(sycl::queue& queue, NormalGrid& normals, Grid& diffuse, sycl::vec<float, 3> light) {
    const float lx = light.x(), ly = light.y(), lz = light.z();
    queue.submit([&](sycl::handler& h) {
        sycl::accessor ns(normals, h, sycl::read_only);
        sycl::accessor out(diffuse, h, sycl::write_only);
        h.parallel_for(normals.get_range(), [=](sycl::item<2> it) {
            const sycl::vec<float, 3> n = ns[it];
            const float d = n.x() * lx + n.y() * ly + n.z() * lz;
            // Cells facing away from the light get 0; a NaN dot product also fails the test and
            // gives 0.
            out[it] = d > 0.0f ? d : 0.0f;
        });
    });
}

}  // namespace lighting
