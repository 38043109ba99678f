// Model space to grid space: bounding box, rotation about the box centre, fit and placement.
#include <cfloat>
#include <cmath>

#include "mesh_rasterizer/mesh_rasterizer.h"

namespace mesh_rasterizer {

// The mins start at FLT_MAX and the maxes at -FLT_MAX, so the first vertex replaces them.
void compute_bounding_box(velun::usm_ptr<vec3, 1>& vertices, sycl::queue& queue, float& xmin, float& xmax,
                          float& ymin, float& ymax, float& zmin, float& zmax) {
    const size_t n = vertices.size();
    // No vertices, or no device storage to read, gives an all-zero box and submits no kernel.
    if (n == 0 || !vertices.has_storage()) {
        xmin = xmax = ymin = ymax = zmin = zmax = 0.0f;
        return;
    }
    float box[6] = {FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX};
    {
        // The inner block ends result's lifetime before box is read.
        velun::usm_ptr<float, 1> result(sycl::range<1>(6), queue, box, true, true);
        float* r = result.get();
        const vec3* v = vertices.get();
        const float inf = INFINITY;
        queue.submit([&](sycl::handler& h) {
            // Each reduction combines with the value its element already holds.
            h.parallel_for(sycl::range<1>(n), sycl::reduction(r + 0, inf, sycl::minimum<float>()),
                           sycl::reduction(r + 1, -inf, sycl::maximum<float>()),
                           sycl::reduction(r + 2, inf, sycl::minimum<float>()),
                           sycl::reduction(r + 3, -inf, sycl::maximum<float>()),
                           sycl::reduction(r + 4, inf, sycl::minimum<float>()),
                           sycl::reduction(r + 5, -inf, sycl::maximum<float>()),
                           [=](sycl::id<1> i, auto& x0, auto& x1, auto& y0, auto& y1, auto& z0, auto& z1) {
                               const vec3 p = v[i];
                               x0.combine(p.x);
                               x1.combine(p.x);
                               y0.combine(p.y);
                               y1.combine(p.y);
                               z0.combine(p.z);
                               z1.combine(p.z);
                           });
        });
        // Waits for the reduction so the results are complete before result is destroyed.
        queue.wait_and_throw();
    }
    xmin = box[0];
    xmax = box[1];
    ymin = box[2];
    ymax = box[3];
    zmin = box[4];
    zmax = box[5];
}

void rotation_matrix(const Parameters& params, float m[16]) {
    // Degrees are converted to half-angle radians, because the quaternion is built from half
    // angles. rotation_y is negated.
    const float half = 0.008726646f;  // pi / 360 in single precision
    const float a = params.rotation_x * half;
    const float b = -params.rotation_y * half;
    const float g = params.rotation_z * half;
    const float ca = std::cos(a), sa = std::sin(a);
    const float cb = std::cos(b), sb = std::sin(b);
    const float cg = std::cos(g), sg = std::sin(g);
    // Quaternion from the three half angles. rotation_x = 90 gives a = 0.785, so the quaternion is
    // (cos 45°, sin 45°, 0, 0); then m[5] = 0 and m[6] = 1.
    float qw = ca * cb * cg + sa * sb * sg;
    float qx = sa * cb * cg - ca * sb * sg;
    float qy = ca * sb * cg + sa * cb * sg;
    float qz = ca * cb * sg - sa * sb * cg;
    const float length = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
    // A zero-length quaternion falls back to the identity rotation.
    if (length > 0.0f) {
        qw /= length;
        qx /= length;
        qy /= length;
        qz /= length;
    } else {
        qw = 1.0f;
        qx = qy = qz = 0.0f;
    }
    // process_vertices reads m[0..3] as the terms that give rotated x, m[4..7] for y and m[8..11]
    // for z.
    m[0] = 1.0f - 2.0f * (qy * qy + qz * qz);
    m[1] = 2.0f * (qx * qy + qw * qz);
    m[2] = 2.0f * (qx * qz - qw * qy);
    m[3] = 0.0f;
    m[4] = 2.0f * (qx * qy - qw * qz);
    m[5] = 1.0f - 2.0f * (qx * qx + qz * qz);
    m[6] = 2.0f * (qy * qz + qw * qx);
    m[7] = 0.0f;
    m[8] = 2.0f * (qx * qz + qw * qy);
    m[9] = 2.0f * (qy * qz - qw * qx);
    m[10] = 1.0f - 2.0f * (qx * qx + qy * qy);
    m[11] = 0.0f;
    m[12] = m[13] = m[14] = 0.0f;
    m[15] = 1.0f;
}

}  // namespace mesh_rasterizer

void MeshRasterizer::process_vertices(velun::usm_ptr<vec3, 1>& vertices, sycl::queue& queue, Parameters& params) {
    using namespace mesh_rasterizer;
    const float W = float(params.width), H = float(params.height);
    float xmin, xmax, ymin, ymax, zmin, zmax;
    compute_bounding_box(vertices, queue, xmin, xmax, ymin, ymax, zmin, zmax);
    // The smallest ratio fits the box into the width, the height and the height span W *
    // height_scale at once. Take W = H = 1024, a box of 2 x 1 x 0.5 and height_scale 0.25: the
    // ratios are 512, 1024 and 512, so fit is 512.
    const float fit = std::min(std::min(W / (xmax - xmin), H / (ymax - ymin)), W * params.height_scale / (zmax - zmin));
    const float s = fit * params.scale;
    // The box centre is subtracted before rotating, so rotation turns the mesh about its centre.
    const float cx = 0.5f * (xmin + xmax), cy = 0.5f * (ymin + ymax), cz = 0.5f * (zmin + zmax);
    float matrix[16];
    rotation_matrix(params, matrix);
    // The matrix is copied into device memory for the kernel; m_grid must outlive the kernel,
    // which the wait at the end of the function ensures.
    velun::usm_ptr<float, 1> m_grid(sycl::range<1>(16), queue, matrix, false, true);
    const float* m = m_grid.get();
    vec3* v = vertices.get();
    const size_t n = vertices.size();
    // Offsets are fractions of the grid. offset_y is subtracted, so a positive value moves the
    // mesh towards row 0.
    const float place_x = W * (0.5f + params.offset_x);
    const float place_y = H * (0.5f - params.offset_y);
    const float span = W * params.height_scale;
    // Adding place_z and then dividing by span puts the box centre at z = 0.5 + base_height, in
    // units of span.
    const float place_z = span * (0.5f + params.base_height);
    if (n != 0) {
        queue.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
            vec3& p = v[i];
            const float dx = p.x - cx, dy = p.y - cy, dz = p.z - cz;
            const float rx = m[0] * dx + m[1] * dy + m[2] * dz + m[3];
            const float ry = m[4] * dx + m[5] * dy + m[6] * dz + m[7];
            const float rz = m[8] * dx + m[9] * dy + m[10] * dz + m[11];
            p.x = s * rx + place_x;
            p.y = s * ry + place_y;
            p.z = (s * rz + place_z) / span;
        });
    }
    if (params.rebase_heights != 0 && n != 0) {
        // The box is taken again over the placed vertices. The shift then brings the lowest z to
        // base_height: with zmin 0.7 and base_height 0.2, every coordinate drops by 0.5.
        compute_bounding_box(vertices, queue, xmin, xmax, ymin, ymax, zmin, zmax);
        const float shift = zmin - params.base_height;
        // x and y move with z, so stored scenes keep rendering where they always did.
        queue.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) {
            v[i].x -= shift;
            v[i].y -= shift;
            v[i].z -= shift;
        });
    }
    // Waits for the placement kernels before m_grid, which they read, is destroyed.
    queue.wait_and_throw();
}
