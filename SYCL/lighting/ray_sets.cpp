/*
 * Builds, on the host, the ray directions and start offsets that the tracing kernels read. The
 * icosahedron's faces are recovered from its edge list and subdivided level by level, each new
 * vertex being a normalised edge midpoint. ambient_rays keeps the vertices that lie above a
 * slightly negative z and are not vertical. sun_rays gives either fixed sub-cell offsets along the
 * light, or a centre ray plus rings of jittered directions around it. It uses a fixed-seed
 * xorshift, so the same record always yields the same rays.
 */
#include "lighting/ray_sets.h"

#include <array>
#include <cmath>
#include <map>
#include <utility>

namespace lighting {
namespace {

using Vec3 = sycl::vec<float, 3>;

// Poles on the x axis; two rings of five at x = +-1/sqrt(5).
const std::array<Vec3, 12> icosahedron = {
    Vec3{1.0f, 0.0f, 0.0f},
    Vec3{0.4472136f, 0.0f, 0.8944272f},
    Vec3{0.4472136f, 0.8506508f, 0.2763932f},
    Vec3{0.4472136f, 0.5257311f, -0.7236068f},
    Vec3{0.4472136f, -0.5257311f, -0.7236068f},
    Vec3{0.4472136f, -0.8506508f, 0.2763932f},
    Vec3{-0.4472136f, 0.0f, -0.8944272f},
    Vec3{-0.4472136f, -0.8506508f, -0.2763932f},
    Vec3{-0.4472136f, -0.5257311f, 0.7236068f},
    Vec3{-0.4472136f, 0.5257311f, 0.7236068f},
    Vec3{-0.4472136f, 0.8506508f, -0.2763932f},
    Vec3{-1.0f, 0.0f, 0.0f},
};

// There are thirty edges, each listed once; icosahedron_faces marks both directions.
const std::array<std::pair<int, int>, 30> icosahedron_edges = {{
    {0, 1}, {0, 2}, {0, 3},  {0, 4},  {0, 5},  {1, 2},  {2, 3},  {3, 4},  {4, 5},  {5, 1},
    {1, 9}, {9, 2}, {2, 10}, {10, 3}, {3, 6},  {6, 4},  {4, 7},  {7, 5},  {5, 8},  {8, 1},
    {8, 9}, {9, 10}, {10, 6}, {6, 7}, {7, 8},  {6, 11}, {9, 11}, {10, 11}, {7, 11}, {8, 11},
}};

using Face = std::array<int, 3>;

// The 20 triangles the edges bound.
std::vector<Face> icosahedron_faces() {
    bool joined[12][12] = {};
    for (auto [a, b] : icosahedron_edges) joined[a][b] = joined[b][a] = true;
    std::vector<Face> faces;
    // The loops test each index triple once, in ascending order. Faces therefore carry ascending
    // indices with no consistent winding, and subdivision only needs them for their shared edges.
    for (int a = 0; a < 12; ++a)
        for (int b = a + 1; b < 12; ++b)
            for (int c = b + 1; c < 12; ++c)
                if (joined[a][b] && joined[b][c] && joined[a][c]) faces.push_back({a, b, c});
    return faces;
}

Vec3 normalised(Vec3 v) {
    const float length = std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z());
    // Worked example: (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0).
    if (std::isfinite(length) && length > 0.0f) return Vec3{v.x() / length, v.y() / length, v.z() / length};
    // The squares of a long vector (1e19 times a light longer than about 1.8) overflow: scale
    // it down first.
    const float largest = std::fmax(std::fabs(v.x()), std::fmax(std::fabs(v.y()), std::fabs(v.z())));
    // A zero, NaN or infinite input is returned unchanged.
    if (!(largest > 0.0f) || !std::isfinite(largest)) return v;
    const Vec3 s{v.x() / largest, v.y() / largest, v.z() / largest};
    const float l = std::sqrt(s.x() * s.x() + s.y() * s.y() + s.z() * s.z());
    return Vec3{s.x() / l, s.y() / l, s.z() / l};
}

// One step of the shared 32-bit xorshift draw.
std::uint32_t draw(std::uint32_t& state) {
    // Shifts of 13, 17 and 5 advance the state. The returned value is the state times an odd
    // constant, minus one, wrapping modulo 2^32.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state * 0x2545F381u - 1u;
}

// Each ray builder restarts from this seed on every call, so its results depend only on its
// arguments.
constexpr std::uint32_t draw_seed = 0xA2351342u;

const std::array<sycl::vec<float, 2>, 8> eight_offsets = {{{0.0625f, 0.3125f},
                                                            {0.1875f, 0.5625f},
                                                            {0.3125f, 0.1875f},
                                                            {0.4375f, 0.9375f},
                                                            {0.5625f, 0.0625f},
                                                            {0.6875f, 0.8125f},
                                                            {0.8125f, 0.4375f},
                                                            {0.9375f, 0.6875f}}};
const std::array<sycl::vec<float, 2>, 4> four_offsets = {
    {{0.625f, 0.125f}, {0.125f, 0.375f}, {0.875f, 0.625f}, {0.375f, 0.875f}}};

}  // namespace

std::int32_t icosphere_vertex_count(std::int32_t level) {
    // Worked example: level 1 gives 10 * 4 + 2 = 42, and level 2 gives 162. The product is kept in
    // 64 bits until the final cast.
    if (level <= 0) return 12;
    std::int64_t n = 10;
    for (std::int32_t i = 0; i < level; ++i) n *= 4;
    return std::int32_t(n + 2);
}

std::vector<Vec3> icosphere_vertices(std::int32_t level) {
    std::vector<Vec3> vertices(icosahedron.begin(), icosahedron.end());
    std::vector<Face> faces = icosahedron_faces();
    for (std::int32_t step = 0; step < level; ++step) {
        // One midpoint per edge, shared by the two faces beside it.
        std::map<std::pair<int, int>, int> midpoints;
        auto midpoint = [&](int a, int b) {
            // minmax orders the pair, so both faces beside an edge find the same key whichever way
            // round they list it.
            const auto key = std::minmax(a, b);
            auto [it, added] = midpoints.try_emplace(key, int(vertices.size()));
            if (added) {
                const Vec3 &u = vertices[size_t(a)], &v = vertices[size_t(b)];
                // The midpoint is pushed onto the unit sphere. Its index was reserved by
                // try_emplace as the vector size before this push.
                vertices.push_back(normalised(Vec3{u.x() + v.x(), u.y() + v.y(), u.z() + v.z()}));
            }
            return it->second;
        };
        std::vector<Face> finer;
        finer.reserve(faces.size() * 4);
        for (const Face& f : faces) {
            // Each face becomes three corner triangles and a centre one, so faces grow fourfold
            // and vertices grow by one per edge: 12 + 30 = 42 after one step.
            const int ab = midpoint(f[0], f[1]), bc = midpoint(f[1], f[2]), ca = midpoint(f[2], f[0]);
            finer.push_back({f[0], ab, ca});
            finer.push_back({ab, f[1], bc});
            finer.push_back({ca, bc, f[2]});
            finer.push_back({ab, bc, ca});
        }
        faces = std::move(finer);
    }
    return vertices;
}

RaySet sun_rays(const Parameters& p) {
    const Vec3 L{p.light_direction[0], p.light_direction[1], p.light_direction[2]};
    const std::int32_t m = p.sun_ray_mode;
    RaySet set;
    // Modes -8 and -4 return before the centre ray is pushed, so those sets hold exactly 8 or 4
    // rays, all along L.
    if (m == -8 || m == -4) {
        const sycl::vec<float, 2>* offsets = m == -8 ? eight_offsets.data() : four_offsets.data();
        for (std::int32_t i = 0; i < -m; ++i) {
            set.directions.push_back(L);
            set.offsets.push_back(offsets[i]);
        }
        set.total = -m;
        return set;
    }
    // Every other mode starts with the centre ray. Mode 0 and the other negative modes end with
    // that ray alone.
    set.directions.push_back(L);
    set.offsets.push_back({0.5f, 0.5f});
    if (m > 0) {
        const float diameter = p.light_diameter;
        // e stretches L against the unit-scaled ring offsets; the larger e is, the narrower the
        // cone after normalisation. A zero or NaN diameter makes e so large that the rings fall
        // onto L.
        const float e = (diameter == 0.0f || std::isnan(diameter)) ? 1e19f
                                                                    : std::tan(diameter * -0.008726646f + 1.5707964f);
        const float lx = L.x(), ly = L.y(), lz = L.z();
        const float rho_squared = lx * lx + ly * ly;
        const float rr = 1.0f / std::sqrt(rho_squared);
        const float rl = 1.0f / std::sqrt(rho_squared + lz * lz);
        Vec3 t1{1.0f, 0.0f, 0.0f}, t2{0.0f, 1.0f, 0.0f};
        // A light straight overhead has no frame of its own.
        if (std::isfinite(rr) && std::isfinite(rl)) {
            // t1 is horizontal and t2 completes the frame, and both are perpendicular to L. For
            // example, t1 · L = ly·lx/rho − lx·ly/rho = 0.
            const float rho = rho_squared * rr;
            t1 = Vec3{ly * rr, -lx * rr, 0.0f};
            t2 = Vec3{lz * lx * rr * rl, lz * ly * rr * rl, -rho * rl};
        }
        std::uint32_t state = draw_seed;
        // Ring i holds 6i rays, so m rings add 3m(m + 1): m = 2 gives 19 rays in all, and m = 17
        // gives 919.
        for (std::int32_t i = 1; i <= m; ++i) {
            const float ring = float(i) / float(m);
            for (std::int32_t j = 0; j < 6 * i; ++j) {
                const float r = float(draw(state));
                // The largest draw times its factor stays below 0.6, so the jitter moves phi only
                // within slot j, and the slots keep their order around the ring.
                const float phi = (float(j) + r * 1.3969839e-10f) * 1.0471976f * (1.0f / float(i));
                const float c = std::cos(phi), s = std::sin(phi);
                // k scales (c, s) out to the square with corners (±1, ±1): at phi = 0 the point
                // stays (1, 0), and at 45 degrees it becomes (1, 1).
                const float k = 1.0f / std::fmax(std::fabs(c), std::fabs(s));
                set.offsets.push_back({0.5f + 0.5f * (c * k * 0.8944272f - s * k * 0.4472136f),
                                       0.5f + 0.5f * (c * k * 0.4472136f + s * k * 0.8944272f)});
                const Vec3 d{e * lx + ring * (c * t1.x() + s * t2.x()), e * ly + ring * (c * t1.y() + s * t2.y()),
                             e * lz + ring * (c * t1.z() + s * t2.z())};
                set.directions.push_back(normalised(d));
            }
        }
    }
    set.total = std::int32_t(set.directions.size());
    return set;
}

RaySet ambient_rays(std::int32_t level) {
    const std::vector<Vec3> vertices = icosphere_vertices(level);
    RaySet set;
    // total counts every vertex, so the tracer can divide by all directions while tracing only the
    // kept ones.
    set.total = std::int32_t(vertices.size());
    for (const Vec3& v : vertices) {
        // Worked example: at level 0, seven of the twelve vertices pass. The five with z of -0.276
        // or below are dropped, and no level-0 vertex is vertical.
        if (v.z() > -0.15f && (v.x() != 0.0f || v.y() != 0.0f)) {
            set.directions.push_back(v);
            set.offsets.push_back({0.5f, 0.5f});
        }
    }
    return set;
}

}  // namespace lighting
