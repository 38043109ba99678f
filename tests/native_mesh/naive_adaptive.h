// The adaptive mesher written from its definition: every grid edge split into equal pieces of at
// most the threshold, each square's boundary laid out as one array, and the zipper run on array
// positions from the start corner of the shorter diagonal.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace naive_mesh {

struct P {
    float x, y, z;
};

inline float length(P a, P b) {
    const float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Computes (s−a)(s−b)(s−c)/(abc), with s the half perimeter. This is 0 for a collinear triangle
// and largest for an equilateral one, where each s − side is half a side, giving 0.125.
inline float quality(P p0, P p1, P p2) {
    const float a = length(p0, p1), b = length(p1, p2), c = length(p2, p0);
    // A zero-length edge gives quality 0 instead of a division by zero.
    if (a * b * c == 0.0f) return 0.0f;
    const float s = (a + b + c) * 0.5f;
    return (s - a) * (s - b) * (s - c) / (a * b * c);
}

struct AdaptiveMesh {
    std::vector<P> vertices;
    std::vector<uint32_t> triangles;
};

// heights is row-major, w × h, and scale multiplies it on z. x and y both divide by w − 1.
inline AdaptiveMesh adaptive(const std::vector<float>& heights, uint32_t w, uint32_t h, float scale) {
    AdaptiveMesh m;
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c < w; ++c)
            m.vertices.push_back({float(c) / float(w - 1), float(r) / float(w - 1), scale * heights[c + r * w]});
    // Threshold t: with w = 4, t = 0.5 while the grid spacing is 1/3.
    const float t = 2.0f / float(w);
    std::vector<P> extra;
    auto split = [&](uint32_t a, uint32_t b) {
        std::vector<uint32_t> points;  // from a towards b
        const P pa = m.vertices[a], pb = m.vertices[b];
        const float l = length(pa, pb);
        if (l > t) {
            // An edge of length l > t gets n = floor(l / t) interior points at i / (n + 1) of the
            // way along, so each piece is l / (n + 1) < t. For l = 1.2 and t = 0.5, n = 2, at 1/3
            // and 2/3.
            const uint32_t n = uint32_t(l / t);
            for (uint32_t i = 1; i <= n; ++i) {
                const float f = float(i) / float(n + 1);
                extra.push_back({pa.x + (pb.x - pa.x) * f, pa.y + (pb.y - pa.y) * f, pa.z + (pb.z - pa.z) * f});
                // The index this point will have once extra is appended after the w × h grid
                // vertices.
                points.push_back(w * h + uint32_t(extra.size()) - 1);
            }
        }
        return points;
    };
    // Each grid edge is split once, and both squares beside it reuse its points, so neighbouring
    // squares share their boundary vertices.
    std::vector<std::vector<uint32_t>> across(size_t(w - 1) * h), down(size_t(w) * (h - 1));
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t c = 0; c + 1 < w; ++c) across[r * (w - 1) + c] = split(c + r * w, c + 1 + r * w);
    for (uint32_t c = 0; c < w; ++c)
        for (uint32_t r = 0; r + 1 < h; ++r) down[c * (h - 1) + r] = split(c + r * w, c + (r + 1) * w);
    m.vertices.insert(m.vertices.end(), extra.begin(), extra.end());

    for (uint32_t r = 0; r + 1 < h; ++r)
        for (uint32_t c = 0; c + 1 < w; ++c) {
            // Clockwise boundary: (c+1, r), top edge backwards, (c, r), left edge down, (c, r+1),
            // bottom edge forwards, (c+1, r+1), right edge upwards.
            std::vector<uint32_t> ring;
            int corner[4];
            auto add_corner = [&](int k, uint32_t v) {
                corner[k] = int(ring.size());
                ring.push_back(v);
            };
            const auto& top = across[r * (w - 1) + c];
            const auto& left = down[c * (h - 1) + r];
            const auto& bottom = across[(r + 1) * (w - 1) + c];
            const auto& right = down[(c + 1) * (h - 1) + r];
            add_corner(0, c + 1 + r * w);
            ring.insert(ring.end(), top.rbegin(), top.rend());
            add_corner(1, c + r * w);
            ring.insert(ring.end(), left.begin(), left.end());
            add_corner(2, c + (r + 1) * w);
            ring.insert(ring.end(), bottom.begin(), bottom.end());
            add_corner(3, c + 1 + (r + 1) * w);
            ring.insert(ring.end(), right.rbegin(), right.rend());
            const int n = int(ring.size());
            // Indices wrap around the ring in both directions: with n = 4, −1 maps to 3.
            auto at = [&](int i) { return m.vertices[ring[size_t(((i % n) + n) % n)]]; };
            auto id = [&](int i) { return ring[size_t(((i % n) + n) % n)]; };
            // When the corner 0–corner 2 diagonal is strictly shorter, the zipper starts at corner
            // 1 with corner 3 opposite. Otherwise, ties included, it starts at corner 0 with
            // corner 2 opposite.
            const int d = length(at(corner[2]), at(corner[0])) < length(at(corner[3]), at(corner[1])) ? 1 : 0;
            const uint32_t opposite = ring[size_t(corner[d + 2])];
            const int s = corner[d];
            int f = s + 1, b = s - 1;
            auto emit = [&](uint32_t a, uint32_t e, uint32_t g) { m.triangles.insert(m.triangles.end(), {a, e, g}); };
            // The first triangle fans from the start to its two ring neighbours. f then walks
            // forward and b walks backward toward the opposite corner.
            emit(id(s), id(f), id(b));
            for (;;) {
                // When front and back reach the same vertex, one last triangle closes the square.
                // With no splits, n = 4 and d = 0, the loop gives (0, 1, 3) and then (1, 2, 3).
                if (id(f + 1) == id(b - 1)) {
                    emit(id(f), id(f + 1), id(b));
                    break;
                }
                // A step that would reach the opposite corner scores −1, which keeps that corner
                // for the closing triangle.
                const float x = id(f + 1) == opposite ? -1.0f : quality(at(f), at(f + 1), at(b));
                const float y = id(b - 1) == opposite ? -1.0f : quality(at(f), at(b), at(b - 1));
                // Ties go to the front. If neither side scores above 0, the square is left partly
                // filled.
                if (x >= y && x > 0.0f) {
                    emit(id(f), id(f + 1), id(b));
                    ++f;
                } else if (y > 0.0f) {
                    emit(id(b - 1), id(b), id(f));
                    --b;
                } else {
                    break;
                }
            }
        }
    return m;
}

}  // namespace naive_mesh
