// Plain single-threaded twins of the lighting kernels, written from their definitions: one
// loop per cell or per (ray, line, step), no shared code with the library.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace naive_lighting {

// The offset places the ray's start within a cell, the centre by default; only the weighted sweep
// reads the weight.
struct Ray {
    float dx, dy, dz;
    float ox = 0.5f, oy = 0.5f;
    float weight = 1.0f;
};

struct Normal {
    float x, y, z;
};

// Row-major W x H grid; cell (x, y) at x + y * W.
inline float cell(const std::vector<float>& g, int W, int x, int y) { return g[size_t(y) * size_t(W) + size_t(x)]; }

// Gradients use 3, 10, 3 weights on the neighbouring columns and rows, and vz = extent × 32 / W,
// so with extent equal to W a flat grid gives gx = gy = 0 and the normal (0, 0, 1).
inline std::vector<Normal> normals(const std::vector<float>& h, int W, int H, float extent, float hs) {
    std::vector<Normal> n(size_t(W) * size_t(H));
    const float kz = (extent * 32.0f) / float(W);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // At x = 0, xm is (1) − 1 = 0, and at x = W − 1, xp stays W − 1: border cells reuse
            // themselves instead of reading outside the grid.
            const int xm = (x > 0 ? x : 1) - 1, xp = x + 1 < W ? x + 1 : W - 1;
            const int ym = (y > 0 ? y : 1) - 1, yp = y + 1 < H ? y + 1 : H - 1;
            auto a = [&](int cx, int cy) { return cell(h, W, cx, cy); };
            const float gx = 3.0f * a(xp, ym) + 10.0f * a(xp, y) + 3.0f * a(xp, yp) - 3.0f * a(xm, ym) -
                             10.0f * a(xm, y) - 3.0f * a(xm, yp);
            const float gy = 3.0f * a(xm, ym) + 10.0f * a(x, ym) + 3.0f * a(xp, ym) - 3.0f * a(xm, yp) -
                             10.0f * a(x, yp) - 3.0f * a(xp, yp);
            const float vx = -hs * gx, vy = hs * gy, vz = kz;
            const float s = std::sqrt(vx * vx + vy * vy + vz * vz);
            // A zero or NaN length gives the zero normal instead of a division.
            const float f = (s != 0.0f && !std::isnan(s)) ? 1.0f / s : 0.0f;
            n[size_t(y) * size_t(W) + size_t(x)] = {vx * f, vy * f, vz * f};
        }
    return n;
}

enum class Sweep { shadow, ambient, weighted };

// px and py are 16.16 fixed point, and the half-cell shift puts cell centres on whole numbers: px
// = 2.5 × 65536 gives fx = 2 and reads cell 2 alone; both axes clamp to W − 1, so the grid must be
// square.
inline float bilinear(const std::vector<float>& h, int W, int32_t px, int32_t py) {
    const float fx = float(px) / 65536.0f - 0.5f, fy = float(py) / 65536.0f - 0.5f;
    auto clampi = [&](int v) { return v < 0 ? 0 : (v > W - 1 ? W - 1 : v); };
    const int x0 = clampi(int(fx)), x1 = clampi(int(fx) + 1), y0 = clampi(int(fy)), y1 = clampi(int(fy) + 1);
    const float tx = fx - float(x0), ty = fy - float(y0);
    const float top = cell(h, W, x0, y0) * (1.0f - tx) + cell(h, W, x1, y0) * tx;
    const float bottom = cell(h, W, x0, y1) * (1.0f - tx) + cell(h, W, x1, y1) * tx;
    return top + (bottom - top) * ty;
}

// The shift drops the 16-bit fraction, so px = 2.5 × 65536 reads cell 2.
inline float nearest(const std::vector<float>& h, int W, int32_t px, int32_t py) {
    auto clampi = [&](int v) { return v < 0 ? 0 : (v > W - 1 ? W - 1 : v); };
    return cell(h, W, clampi(px >> 16), clampi(py >> 16));
}

// The photon-map sums of a sweep over a square W x W grid.
inline std::vector<int32_t> sweep(Sweep kind, const std::vector<float>& h, const std::vector<Normal>& n, int W,
                                  const std::vector<Ray>& rays, float extent, float hs) {
    std::vector<int32_t> map(size_t(W) * size_t(W), 0);
    // k converts one cell of horizontal travel into height units: with extent = W and hs = 1, k =
    // 1.
    const float k = extent / (float(W) * hs);
    const int32_t P = W * 65536;
    for (const Ray& r : rays) {
        for (int line = 0; line < W; ++line) {
            // Shadow counts one per hit; ambient adds the normal's dot product with the direction
            // scaled by 262144, weighted scales that dot product by weight × 262144, and the
            // int32_t conversion truncates toward zero; the fma nesting fixes the rounding order.
            auto add = [&](int x, int y) {
                int32_t& m = map[size_t(y) * size_t(W) + size_t(x)];
                if (kind == Sweep::shadow) {
                    m += 1;
                    return;
                }
                const Normal& c = n[size_t(y) * size_t(W) + size_t(x)];
                if (kind == Sweep::ambient)
                    m += int32_t(std::fma(c.z, r.dz * 262144.0f, std::fma(c.y, r.dy * 262144.0f, c.x * (r.dx * 262144.0f))));
                else
                    m += int32_t((r.weight * 262144.0f) * std::fma(c.z, r.dz, std::fma(c.y, r.dy, c.x * r.dx)));
            };
            // The major axis is the larger horizontal component, and a tie picks y.
            const bool major_x = std::fabs(r.dx) > std::fabs(r.dy);
            const float dmaj = major_x ? std::fabs(r.dx) : std::fabs(r.dy);
            if (dmaj == 0.0f) {  // straight overhead: the whole column when the ray points up
                if (r.dz > 0.0f)
                    for (int y = 0; y < W; ++y) add(line, y);
                continue;
            }
            const float inv = 1.0f / dmaj;
            int32_t sx, sy;
            if (major_x) {
                // The march goes against the ray's horizontal direction, one whole cell per step
                // on the major axis, with the minor step as the slope in 16.16: dx = 0.5, dy =
                // 0.25 gives sx = −65536 and sy = −32768.
                sx = r.dx > 0.0f ? -65536 : 65536;
                sy = int32_t(65536.0f * (-r.dy * inv));
            } else {
                sy = r.dy > 0.0f ? -65536 : 65536;
                sx = int32_t(65536.0f * (-r.dx * inv));
            }
            const int32_t smaj = major_x ? sx : sy;
            const float omaj = major_x ? r.ox : r.oy, omin = major_x ? r.oy : r.ox;
            // A positive major step starts at cell 0 and a negative one at cell W − 1, both
            // shifted by the offset; each line starts at its own minor cell.
            const int32_t start_major = smaj > 0 ? int32_t(omaj * 65536.0f) : W * 65536 - 65536 + int32_t(omaj * 65536.0f);
            const int32_t start_minor = line * 65536 + int32_t(omin * 65536.0f);
            int32_t x = major_x ? start_major : start_minor;
            int32_t y = major_x ? start_minor : start_major;
            // drop is the height the ray loses per step: k × dz divided by the major component.
            const float drop = (k * r.dz) / dmaj;
            auto sample = [&](int32_t px, int32_t py) {
                return kind == Sweep::shadow ? bilinear(h, W, px, py) : nearest(h, W, px, py);
            };
            // The shadow sweep starts from the height one step behind the start position, the
            // ambient sweeps from the start cell itself.
            auto start_height = [&] { return kind == Sweep::shadow ? sample(x - sx, y - sy) : sample(x, y); };
            float ray = start_height();
            for (int step = 0; step < W; ++step) {
                bool wrapped = false;
                // Positions wrap around the grid on both axes, and after a wrap the ray height
                // restarts from the new position.
                if (y < 0) { y += P; wrapped = true; } else if (y >= P) { y -= P; wrapped = true; }
                if (x < 0) { x += P; wrapped = true; } else if (x >= P) { x -= P; wrapped = true; }
                if (wrapped) ray = start_height();
                ray -= drop;
                const float terrain = sample(x, y);
                // Written as a negation, the test also counts a NaN comparison as a hit; the ray
                // is then raised to the terrain, so later cells are compared against this
                // occluder.
                if (!(ray >= terrain)) {
                    add(x >> 16, y >> 16);
                    ray = terrain;
                }
                x += sx;
                y += sy;
            }
        }
    }
    return map;
}

}  // namespace naive_lighting
