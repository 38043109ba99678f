// Plain single-threaded twins of the rasterizer: fit, grown-triangle heights, maximum and store,
// triangle values, triplanar displacement. Written from the definitions, not from the kernels.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include <velun/mesh_rasterizer.h>

namespace naive {

struct V3 {
    float x, y, z;
};

inline float twin_value(uint32_t t) {
    // The shift-xor steps would keep 0 at 0, so index 0 starts from a fixed nonzero word instead.
    uint32_t x = t == 0 ? 0xA2351342u : t;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The device's stored value for triangle 0 is checked against this result in the render tests.
    return float(uint32_t(x * 0x2545F381u - 1u)) * 2.3283064e-10f;
}

// Height at the pixel centre (px + 0.5, py + 0.5) of the triangle grown by 1.005, or -FLT_MAX.
inline float grown_height(V3 a, V3 b, V3 c, int px, int py) {
    // Only the x/y footprint is grown about the centroid; the interpolated height below still uses
    // the original z values.
    const float gx = (a.x + b.x + c.x) * 0.33333334f, gy = (a.y + b.y + c.y) * 0.33333334f;
    const float ax = gx + 1.005f * (a.x - gx), ay = gy + 1.005f * (a.y - gy);
    const float bx = gx + 1.005f * (b.x - gx), by = gy + 1.005f * (b.y - gy);
    const float cx = gx + 1.005f * (c.x - gx), cy = gy + 1.005f * (c.y - gy);
    const float e1x = bx - ax, e1y = by - ay, e2x = cx - ax, e2y = cy - ay;
    const float qx = float(px) + 0.5f - ax, qy = float(py) + 0.5f - ay;
    const float d00 = e1x * e1x + e1y * e1y, d01 = e1x * e2x + e1y * e2y, d11 = e2x * e2x + e2y * e2y;
    const float d20 = qx * e1x + qy * e1y, d21 = qx * e2x + qy * e2y;
    // Barycentric weights come from dot products of the edges with the offset to the pixel centre.
    // A collinear triangle makes denom zero, so the weights become NaN or infinite.
    const float denom = d00 * d11 - d01 * d01;
    const float v = (d11 * d20 - d01 * d21) / denom;
    const float w = (d00 * d21 - d01 * d20) / denom;
    const float u = 1.0f - (v + w);
    // The test is negated so that NaN weights, whose comparisons are all false, also reject the
    // cell.
    if (!(u >= 0.0f && v >= 0.0f && w >= 0.0f)) return -FLT_MAX;
    // For a = (0,0,0), b = (0,4,0), c = (4,0,4), growth moves c to x = 4.0133 and a to -0.0067, so
    // pixel (0,0) gets 4 * 0.5067/4.02 ≈ 0.5041.
    return u * a.z + v * b.z + w * c.z;
}

struct Raster {
    int width, height;
    // Both vectors are row-major, width by height; an empty values vector means no values are
    // stored.
    std::vector<float> heights, values;
};

// Every triangle against every cell of the grid, in triangle order: the maximum, or the store.
inline void draw(Raster& r, const std::vector<V3>& v, const std::vector<uint32_t>& tri, bool keep_max,
                 bool cull = false) {
    for (size_t t = 0; t * 3 < tri.size(); ++t) {
        const V3 a = v[tri[3 * t]], b = v[tri[3 * t + 1]], c = v[tri[3 * t + 2]];
        // Culling skips triangles with positive signed area in x/y; for example, (0,0), (4,0),
        // (0,4) gives 4*4 - 0*0 = 16.
        if (cull && (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y) > 0.0f) continue;
        for (int py = 0; py < r.height; ++py) {
            for (int px = 0; px < r.width; ++px) {
                const float h = grown_height(a, b, c, px, py);
                // A NaN height fails this test, just as -FLT_MAX does.
                if (!(h > -FLT_MAX)) continue;
                float& cell = r.heights[size_t(py) * r.width + px];
                // The strict comparison keeps the earlier triangle's height and value on a tie;
                // without keep_max, each later triangle overwrites the cell.
                if (keep_max && !(h > cell)) continue;
                cell = h;
                if (!r.values.empty()) r.values[size_t(py) * r.width + px] = twin_value(uint32_t(t));
            }
        }
    }
}

// The fit of a mesh into the grid, on the host: box, rotation about its centre, scale, offsets.
inline std::vector<V3> fit(std::vector<V3> v, const MeshRasterizerParameters& p) {
    float x0 = FLT_MAX, x1 = -FLT_MAX, y0 = FLT_MAX, y1 = -FLT_MAX, z0 = FLT_MAX, z1 = -FLT_MAX;
    for (const V3& q : v) {
        x0 = std::min(x0, q.x), x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
        z0 = std::min(z0, q.z), z1 = std::max(z1, q.z);
    }
    const float W = float(p.width), H = float(p.height);
    // A single scale for all axes: the smallest of width over x span, height over y span, and
    // width*height_scale over z span, multiplied by p.scale.
    const float s = std::min(std::min(W / (x1 - x0), H / (y1 - y0)), W * p.height_scale / (z1 - z0)) * p.scale;
    const float cx = 0.5f * (x0 + x1), cy = 0.5f * (y0 + y1), cz = 0.5f * (z0 + z1);
    // All three angles are multiplied by the same constant, with rotation_y's sign flipped, then
    // combined into a unit quaternion and turned into a 3 x 4 matrix with a zero last column.
    const float a = p.rotation_x * 0.008726646f, b = -p.rotation_y * 0.008726646f, g = p.rotation_z * 0.008726646f;
    float qw = std::cos(a) * std::cos(b) * std::cos(g) + std::sin(a) * std::sin(b) * std::sin(g);
    float qx = std::sin(a) * std::cos(b) * std::cos(g) - std::cos(a) * std::sin(b) * std::sin(g);
    float qy = std::cos(a) * std::sin(b) * std::cos(g) + std::sin(a) * std::cos(b) * std::sin(g);
    float qz = std::cos(a) * std::cos(b) * std::sin(g) - std::sin(a) * std::sin(b) * std::cos(g);
    const float l = std::sqrt(qw * qw + qx * qx + qy * qy + qz * qz);
    qw /= l, qx /= l, qy /= l, qz /= l;
    const float m[12] = {1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy + qw * qz), 2 * (qx * qz - qw * qy), 0,
                         2 * (qx * qy - qw * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz + qw * qx), 0,
                         2 * (qx * qz + qw * qy), 2 * (qy * qz - qw * qx), 1 - 2 * (qx * qx + qy * qy), 0};
    const float span = W * p.height_scale;
    for (V3& q : v) {
        const float dx = q.x - cx, dy = q.y - cy, dz = q.z - cz;
        const float rx = m[0] * dx + m[1] * dy + m[2] * dz + m[3];
        const float ry = m[4] * dx + m[5] * dy + m[6] * dz + m[7];
        const float rz = m[8] * dx + m[9] * dy + m[10] * dz + m[11];
        // The box centre lands at x = W(0.5 + offset_x) and y = H(0.5 - offset_y), so a positive
        // offset_y moves points toward smaller y. Heights are divided by span, which puts the
        // centre at 0.5 + base_height.
        q = {s * rx + W * (0.5f + p.offset_x), s * ry + H * (0.5f - p.offset_y),
             (s * rz + span * (0.5f + p.base_height)) / span};
    }
    if (p.rebase_heights) {
        float zmin = FLT_MAX;
        for (const V3& q : v) zmin = std::min(zmin, q.z);
        // The lowest fitted height is moved onto base_height, and the same shift is subtracted
        // from x and y as well.
        const float shift = zmin - p.base_height;
        for (V3& q : v) q = {q.x - shift, q.y - shift, q.z - shift};
    }
    return v;
}

}  // namespace naive
