// Triplanar displacement: each vertex pushed along its normal by three projected maps, then
// taken from unit coordinates to grid cells.
#include <cmath>

#include "mesh_rasterizer/device_math.h"
#include "mesh_rasterizer/mesh_rasterizer.h"

// Samples the three maps at each vertex's unit position and blends them by weights taken from the
// vertex normal. It moves the vertex by displacement_scale times that blend, then writes grid x
// and y and z over height_scale back into the same array. The kernel is only submitted here: the
// export waits on the queue before the maps go out of scope.
template <bool Horizontal>
void MeshRasterizer::process_vertices_with_displacement(velun::usm_ptr<vec3, 1>& vertices,
                                                       velun::usm_ptr<vec3, 1>& normals,
                                                       velun::usm_ptr<float, 2>& map_xy,
                                                       velun::usm_ptr<float, 2>& map_xz,
                                                       velun::usm_ptr<float, 2>& map_yz, sycl::queue& queue,
                                                       Parameters& params) {
    using namespace mesh_rasterizer;
    const size_t n = vertices.size();
    // An empty mesh returns before a zero-sized range is submitted or a map is read.
    if (n == 0) return;
    // All three maps are indexed with the xy map's size, so they must share it; the export builds
    // all three over the same range.
    const int32_t W = int32_t(map_xy.range()[1]);
    const int32_t H = int32_t(map_xy.range()[0]);
    // Map texels per grid cell. The export wraps the maps at the caller's width and may double
    // params.width afterwards: with w = 512 supersampled, params.width is 1024 and s is 0.5.
    const float s = float(W) / float(params.width);
    const float fw = float(params.width), fh = float(params.height);
    const float k = 1.0f / params.height_scale;
    const float scale = params.displacement_scale, bias = params.displacement_bias;
    vec3* v = vertices.get();
    const vec3* nrm = normals.get();
    const float* xy = map_xy.get();
    const float* xz = map_xz.get();
    const float* yz = map_yz.get();
    queue.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
        vec3 p = v[i];
        const vec3 nv = nrm[i];
        auto sample = [&](const float* map, float u, float w) {
            auto read = [&](int32_t row, int32_t col) { return map[size_t(row) * size_t(W) + size_t(col)]; };
            return bilinear_sample(read, u, w, W, H);
        };
        // Unit coordinates become texel coordinates, and 0.5 is subtracted to land on texel
        // centres. With p.x = 0.5, fw = 1024 and s = 0.5, u is 255.5. z is scaled by the width,
        // like x.
        const float sxy = sample(xy, p.x * fw * s - 0.5f, p.y * fh * s - 0.5f);
        const float sxz = sample(xz, p.x * fw * s - 0.5f, p.z * fw * s - 0.5f);
        const float syz = sample(yz, p.y * fw * s - 0.5f, p.z * fw * s - 0.5f);
        float wx = 0.0f, wy = 0.0f, wz = 0.0f;
        if constexpr (Horizontal) {
            // Weights are the absolute normal components over their sum: for the normal (0.6, 0.8,
            // 0), wx is 0.43 and wy is 0.57. A zero normal keeps every weight at zero, so only the
            // bias displaces it.
            const float ax = sycl::fabs(nv.x), ay = sycl::fabs(nv.y), az = sycl::fabs(nv.z);
            const float sum = ax + ay + az;
            if (sum > 0.0f) {
                wx = ax / sum;
                wy = ay / sum;
                wz = az / sum;
            }
        } else {
            // Fourth powers sharpen the blend towards the dominant axis: for (0.6, 0.8, 0), the
            // values 0.1296 and 0.4096 give wx 0.24 and wy 0.76.
            const float x2 = nv.x * nv.x, y2 = nv.y * nv.y, z2 = nv.z * nv.z;
            const float x4 = x2 * x2, y4 = y2 * y2, z4 = z2 * z2;
            const float sum = x4 + y4 + z4;
            if (sum > 0.0f) {
                wx = x4 / sum;
                wy = y4 / sum;
                wz = z4 / sum;
            }
        }
        // Each axis weight pairs with the map perpendicular to that axis, so an x-facing normal
        // reads the yz map.
        const float d = bias + wx * syz + wy * sxz + wz * sxy;
        const float m = scale * d;
        if constexpr (Horizontal) {
            // Only the horizontal part of the normal is used, rescaled to unit length, and z is
            // not moved. L is zero only when nv.x and nv.y are both zero, so the fallback moves
            // nothing.
            const float L = sycl::sqrt(nv.x * nv.x + nv.y * nv.y);
            const float dx = L > 0.0f ? nv.x / L : nv.x;
            const float dy = L > 0.0f ? nv.y / L : nv.y;
            p.x += m * dx;
            p.y += m * dy;
        } else {
            p.x += m * nv.x;
            p.y += m * nv.y;
            p.z += m * nv.z;
        }
        // No fit or rotation is applied, so the vertices must already be in unit coordinates. z is
        // divided by height_scale rather than by the width.
        v[i].x = p.x * fw;
        v[i].y = p.y * fh;
        v[i].z = p.z * k;
    });
}

// Explicit instantiations of both variants, because the template body is defined only in this
// file.
template void MeshRasterizer::process_vertices_with_displacement<true>(velun::usm_ptr<vec3, 1>&,
                                                                       velun::usm_ptr<vec3, 1>&,
                                                                       velun::usm_ptr<float, 2>&,
                                                                       velun::usm_ptr<float, 2>&,
                                                                       velun::usm_ptr<float, 2>&, sycl::queue&,
                                                                       Parameters&);
template void MeshRasterizer::process_vertices_with_displacement<false>(velun::usm_ptr<vec3, 1>&,
                                                                        velun::usm_ptr<vec3, 1>&,
                                                                        velun::usm_ptr<float, 2>&,
                                                                        velun::usm_ptr<float, 2>&,
                                                                        velun::usm_ptr<float, 2>&, sycl::queue&,
                                                                        Parameters&);
