/*
 * Builds the ray sets the line sweeps trace. Ambient directions are the vertices of an icosahedron
 * refined by splitting each edge at its normalised midpoint and each face into four. Only
 * directions pointing above -0.15 and not vertical are kept. Sun sets are either fixed sub-cell
 * starts along one direction, or a centre ray plus jittered rings whose start offsets follow each
 * ray's angle. The jitter restarts from the same seed on every call, so equal inputs give equal
 * sets.
 */
#include "lighting/ray_sets.h"

#include <cmath>

namespace ispc_lighting {

namespace {

// A zero vector gives an infinite inverse times 0, so every component comes out NaN.
float3 normalised(float3 v) {
    const float inv = 1.0f / std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
    return {v.x * inv, v.y * inv, v.z * inv};
}

float3 cross(float3 a, float3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Poles on the x axis.
constexpr float3 base_vertices[12] = {
    {1.0f, 0.0f, 0.0f},
    {0.4472136f, 0.0f, 0.8944272f},
    {0.4472136f, 0.8506508f, 0.2763932f},
    {0.4472136f, 0.5257311f, -0.7236068f},
    {0.4472136f, -0.5257311f, -0.7236068f},
    {0.4472136f, -0.8506508f, 0.2763932f},
    {-0.4472136f, 0.0f, -0.8944272f},
    {-0.4472136f, -0.8506508f, -0.2763932f},
    {-0.4472136f, -0.5257311f, 0.7236068f},
    {-0.4472136f, 0.5257311f, 0.7236068f},
    {-0.4472136f, 0.8506508f, -0.2763932f},
    {-1.0f, 0.0f, 0.0f},
};

// Edges join each vertex to its five nearest (1.05 apart; the next are 1.70); faces are the
// triangles of those edges.
IcosphereMesh base_mesh() {
    IcosphereMesh mesh;
    mesh.vertices.assign(std::begin(base_vertices), std::end(base_vertices));
    // Neighbours are about 1.05 apart (squared 1.10) and the next nearest 1.70 (squared 2.89), so
    // a squared distance below 2 keeps just the five neighbours.
    auto near = [&](int i, int j) {
        const float3 a = base_vertices[i], b = base_vertices[j];
        const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
        return dx * dx + dy * dy + dz * dz < 2.0f;
    };
    auto edge_of = [&](int i, int j) {
        for (size_t e = 0; e < mesh.edges.size(); ++e)
            if (mesh.edges[e].a == i && mesh.edges[e].b == j) return int32_t(e);
        return int32_t(-1);
    };
    // Edges are stored with a < b, the orientation edge_of searches for.
    for (int i = 0; i < 12; ++i)
        for (int j = i + 1; j < 12; ++j)
            if (near(i, j)) mesh.edges.push_back({i, j, -1, -1, -1});
    // Because i < j < k, each lookup matches a stored edge. Faces list edges ij, jk, ik, so each
    // cyclically consecutive pair shares one vertex, which subdivide relies on.
    for (int i = 0; i < 12; ++i)
        for (int j = i + 1; j < 12; ++j)
            for (int k = j + 1; k < 12; ++k)
                if (near(i, j) && near(j, k) && near(i, k)) mesh.faces.push_back({edge_of(i, j), edge_of(j, k), edge_of(i, k)});
    return mesh;
}

// Meaningful only for edges that share a vertex: e.a if it lies on f, else e.b.
int32_t shared_vertex(const IcosphereMesh::Edge& e, const IcosphereMesh::Edge& f) {
    return (e.a == f.a || e.a == f.b) ? e.a : e.b;
}

// The half of edge e that ends at its vertex v.
int32_t half_at(const IcosphereMesh::Edge& e, int32_t v) { return e.a == v ? e.first_half : e.second_half; }

void subdivide(IcosphereMesh& mesh) {
    const int32_t vertex_count = int32_t(mesh.vertices.size());
    const int32_t edge_count = int32_t(mesh.edges.size());
    std::vector<IcosphereMesh::Edge> edges;
    edges.reserve(size_t(2 * edge_count) + 3 * mesh.faces.size());
    // The midpoint of edge e becomes vertex vertex_count + e, and its halves land at 2e and 2e + 1
    // because they are pushed in pairs. The old edges survive until the face pass has read these
    // fields.
    for (int32_t e = 0; e < edge_count; ++e) {
        IcosphereMesh::Edge& old = mesh.edges[size_t(e)];
        const float3 a = mesh.vertices[size_t(old.a)], b = mesh.vertices[size_t(old.b)];
        old.midpoint = vertex_count + e;
        old.first_half = 2 * e;
        old.second_half = 2 * e + 1;
        mesh.vertices.push_back(normalised({a.x + b.x, a.y + b.y, a.z + b.z}));
        edges.push_back({old.a, old.midpoint, -1, -1, -1});
        edges.push_back({old.midpoint, old.b, -1, -1, -1});
    }
    std::vector<std::array<int32_t, 3>> faces;
    faces.reserve(4 * mesh.faces.size());
    // Each face yields three corner triangles (two halves plus one inner edge) and the triangle of
    // its inner edges. Edges become 2E + 3F and faces 4F; the first step takes 12 vertices to 42.
    for (const auto& face : mesh.faces) {
        int32_t inner[3];
        for (int s = 0; s < 3; ++s) {
            const auto& from = mesh.edges[size_t(face[size_t(s)])];
            const auto& to = mesh.edges[size_t(face[size_t((s + 1) % 3)])];
            inner[s] = int32_t(edges.size());
            edges.push_back({from.midpoint, to.midpoint, -1, -1, -1});
            const int32_t corner = shared_vertex(from, to);
            faces.push_back({half_at(from, corner), half_at(to, corner), inner[s]});
        }
        faces.push_back({inner[0], inner[1], inner[2]});
    }
    mesh.edges = std::move(edges);
    mesh.faces = std::move(faces);
}

// One step of the jitter generator: a value in [0, 1] (the float conversion may round up).
float jitter(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return float(uint32_t(s * 0x2545F381u)) * 0x1p-32f;
}

// Each row holds every odd sixteenth (or eighth) once, so x starts and y starts each cover the
// cell evenly.
constexpr float offsets8[2][8] = {{0.0625f, 0.1875f, 0.3125f, 0.4375f, 0.5625f, 0.6875f, 0.8125f, 0.9375f},
                                  {0.3125f, 0.5625f, 0.1875f, 0.9375f, 0.0625f, 0.8125f, 0.4375f, 0.6875f}};
constexpr float offsets4[2][4] = {{0.625f, 0.125f, 0.875f, 0.375f}, {0.125f, 0.375f, 0.625f, 0.875f}};

void set_ray(RaySet& rays, size_t i, float3 d, float ox, float oy) {
    rays.ray_dx[i] = d.x;
    rays.ray_dy[i] = d.y;
    rays.ray_dz[i] = d.z;
    rays.ray_offset_x[i] = ox;
    rays.ray_offset_y[i] = oy;
}

void add_rings(RaySet& rays, float3 light, int32_t m, float diameter) {
    // cot of half the diameter; a point sun (0, or no diameter at all) puts every ring on the light
    const float d = (diameter == 0.0f || std::isnan(diameter)) ? 1e19f : std::tan((180.0f - diameter) * 0.008726646f);
    // A vertical light has no horizontal part to turn: ring around the x axis.
    const float3 t1 = (light.x == 0.0f && light.y == 0.0f) ? float3{1.0f, 0.0f, 0.0f}
                                                           : normalised({light.y, -light.x, 0.0f});
    // t1 is horizontal and perpendicular to the light, and t2 is perpendicular to both.
    const float3 t2 = normalised(cross(light, t1));
    uint32_t s = 0xA2351342u;
    // Slot 0 holds the caller's centre ray, so rings fill slots 1 .. 3m(m + 1); m = 2 fills 18.
    size_t j = 1;
    const float fm = float(m);
    for (int32_t i = 1; i <= m; ++i) {
        const float fi = float(i);
        for (int32_t k = 0; k < 6 * i; ++k, ++j) {
            // The 6i rays of ring i are evenly spaced in angle, each pushed forward by jitter of
            // up to 0.6 of a step.
            const float a = ((jitter(s) * 0.6f + float(k)) / fi) * 1.0471976f;
            const float c = std::cos(a), sn = std::sin(a);
            // Ring i sits at offset i / m beside d times the light, so a point sun's huge d keeps
            // every ray on the light.
            const float3 dir = normalised({fi * t1.x * c / fm + fi * t2.x * sn / fm + d * light.x,
                                           fi * t1.y * c / fm + fi * t2.y * sn / fm + d * light.y,
                                           fi * t1.z * c / fm + fi * t2.z * sn / fm + d * light.z});
            // The angle is projected onto the square boundary (one of p, q is ±1), then turned by
            // a unit-length rotation. Starts can leave the cell: p = q = 1 gives about (0.72,
            // 1.17).
            const float edge = std::fmax(std::fabs(c), std::fabs(sn));
            const float p = c / edge, q = sn / edge;
            const float rx = p * 0.8944272f - q * 0.4472136f, ry = q * 0.8944272f + p * 0.4472136f;
            set_ray(rays, j, dir, 0.5f + 0.5f * rx, 0.5f + 0.5f * ry);
        }
    }
}

}  // namespace

void RaySet::resize(uint64_t n) {
    for (auto* v : {&ray_dx, &ray_dy, &ray_dz, &ray_offset_x, &ray_offset_y}) v->resize(size_t(n), 0.0f);
}

std::vector<float3> icosphere_vertices(int32_t level) {
    IcosphereMesh mesh = base_mesh();
    for (int32_t l = 0; l < level; ++l) subdivide(mesh);
    return mesh.vertices;
}

int64_t direct_sun_rays(RaySet& rays, const float light[3], int32_t mode, float diameter) {
    const float3 l{light[0], light[1], light[2]};
    if (mode == -8 || mode == -4) {
        const int32_t count = -mode;
        rays.resize(uint64_t(count));
        for (int32_t i = 0; i < count; ++i) {
            const float ox = mode == -8 ? offsets8[0][i] : offsets4[0][i];
            const float oy = mode == -8 ? offsets8[1][i] : offsets4[1][i];
            set_ray(rays, size_t(i), l, ox, oy);
        }
        return count;
    }
    // Other negative modes become m = 0, giving one ray and no rings; m = 3 gives 37 rays.
    const int32_t m = mode < 0 ? 0 : mode;
    const int64_t count = 3 * int64_t(m) * (int64_t(m) + 1) + 1;
    rays.resize(uint64_t(count));
    set_ray(rays, 0, l, 0.5f, 0.5f);
    add_rings(rays, l, m, diameter);
    return count;
}

AmbientCount direct_ambient_rays(RaySet& rays, int32_t level) {
    const std::vector<float3> directions = icosphere_vertices(level);
    // Only the first kept entries are written here.
    rays.resize(directions.size());
    AmbientCount count{0, int32_t(directions.size())};
    for (const float3& v : directions) {
        // A NaN z fails the comparison and is dropped; rejected directions still count in total.
        if (!(v.z > -0.15f) || (v.x == 0.0f && v.y == 0.0f)) continue;
        set_ray(rays, size_t(count.kept++), v, 0.5f, 0.5f);
    }
    return count;
}

}  // namespace ispc_lighting
