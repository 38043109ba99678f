// Vertex normals written from their definition: angle-weighted face normals, then smoothing
// passes that each read only the previous pass, with neighbour lists kept as plain vectors.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace naive_mesh {

struct N3 {
    float x, y, z;
};

// A zero vector gives non-finite components through 0/0.
inline N3 unit(N3 a) {
    const float l = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    return {a.x / l, a.y / l, a.z / l};
}

inline float corner(N3 a, N3 b) {
    const N3 ua = unit(a), ub = unit(b);
    float c = ua.x * ub.x + ua.y * ub.y + ua.z * ub.z;
    // Clamps rounding past ±1, where acos would return NaN.
    c = c > 1.0f ? 1.0f : c < -1.0f ? -1.0f : c;
    return std::acos(c);
}

// tri holds flat index triples into p. passes counts the smoothing rounds run after the weighted
// average.
inline std::vector<N3> normals(const std::vector<N3>& p, const std::vector<uint32_t>& tri, uint32_t passes) {
    std::vector<N3> sum(p.size(), {0, 0, 0});
    std::vector<float> weight(p.size(), 0.0f);
    for (size_t t = 0; t < tri.size(); t += 3) {
        const uint32_t i[3] = {tri[t], tri[t + 1], tri[t + 2]};
        const N3 a{p[i[1]].x - p[i[0]].x, p[i[1]].y - p[i[0]].y, p[i[1]].z - p[i[0]].z};
        const N3 b{p[i[2]].x - p[i[0]].x, p[i[2]].y - p[i[0]].y, p[i[2]].z - p[i[0]].z};
        // This is b × a, the reverse of a × b.
        const N3 n = unit({a.z * b.y - a.y * b.z, a.x * b.z - a.z * b.x, a.y * b.x - a.x * b.y});
        auto d = [&](uint32_t to, uint32_t from) { return N3{p[to].x - p[from].x, p[to].y - p[from].y, p[to].z - p[from].z}; };
        // Each corner's weight is the triangle's interior angle at that vertex.
        const float w[3] = {corner(d(i[1], i[0]), d(i[2], i[0])), corner(d(i[0], i[1]), d(i[2], i[1])),
                            corner(d(i[0], i[2]), d(i[1], i[2]))};
        for (int k = 0; k < 3; ++k) {
            sum[i[k]] = {sum[i[k]].x + w[k] * n.x, sum[i[k]].y + w[k] * n.y, sum[i[k]].z + w[k] * n.z};
            weight[i[k]] += w[k];
        }
    }
    std::vector<N3> out(p.size());
    for (size_t v = 0; v < p.size(); ++v)
        out[v] = unit({sum[v].x / weight[v], sum[v].y / weight[v], sum[v].z / weight[v]});

    std::vector<std::vector<uint32_t>> around(p.size());
    for (size_t t = 0; t < tri.size(); t += 3) {
        const uint32_t a = tri[t], b = tri[t + 1], c = tri[t + 2];
        // Neighbours are listed once per triangle, so a vertex sharing an edge in two triangles
        // appears twice.
        around[a].insert(around[a].end(), {b, c});
        around[b].insert(around[b].end(), {a, c});
        around[c].insert(around[c].end(), {a, b});
    }
    for (uint32_t pass = 0; pass < passes; ++pass) {
        std::vector<N3> next(p.size());
        for (size_t v = 0; v < p.size(); ++v) {
            N3 s{0, 0, 0};
            for (uint32_t q : around[v]) s = {s.x + out[q].x, s.y + out[q].y, s.z + out[q].z};
            // The vertex's own normal counts half as much as each neighbour entry. Writing into
            // next keeps a pass from reading its own results.
            next[v] = unit({0.5f * out[v].x + s.x, 0.5f * out[v].y + s.y, 0.5f * out[v].z + s.z});
        }
        out = next;
    }
    return out;
}

}  // namespace naive_mesh
