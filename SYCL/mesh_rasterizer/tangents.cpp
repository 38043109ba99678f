// Tangent-space normal baking: the mesh's per-vertex frames on the host, the height field's
// normals on the device, and per texel a march from the mesh surface to the height field.
#include <algorithm>
#include <cmath>

#include "mesh_rasterizer/device_math.h"
#include "mesh_rasterizer/mesh_rasterizer.h"

namespace mesh_rasterizer {
namespace {

// A three-float vector for host and kernel arithmetic. to_f3 drops vec3's fourth component and
// to_vec3 sets it to 0.
struct f3 {
    float x, y, z;
};
inline f3 operator-(f3 a, f3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline f3 operator+(f3 a, f3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline f3 operator*(float s, f3 a) { return {s * a.x, s * a.y, s * a.z}; }
inline float dot(f3 a, f3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline f3 cross(f3 a, f3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float length(f3 a) { return sycl::sqrt(dot(a, a)); }
inline f3 to_f3(const vec3& v) { return {v.x, v.y, v.z}; }
inline vec3 to_vec3(f3 v) { return {v.x, v.y, v.z, 0.0f}; }

// acos of a dot product of unit vectors that rounding pushed just past +-1.
inline float corner_angle(f3 a, f3 b) { return std::acos(std::clamp(dot(a, b), -1.0f, 1.0f)); }

// Bilinear height of the field at q (texel centres at half cells), in texel widths.
struct field {
    // h holds rows * w heights in row-major order. scale converts a stored height into texel
    // widths.
    const float* h;
    int32_t w, rows;
    float scale;
    float surface(f3 q) const {
        auto read = [&](int32_t r, int32_t c) { return h[size_t(r) * size_t(w) + size_t(c)]; };
        // Subtracting the half cell puts q = (0.5, 0.5) exactly on stored sample (0, 0).
        return bilinear_sample(read, q.x - 0.5f, q.y - 0.5f, w, rows) * scale;
    }
};

}  // namespace

// Builds per-vertex normals and tangents. Each non-degenerate triangle adds its unit face normal
// and tangent to its three corners, weighted by its interior angle at each corner, and the sums
// are then normalised. A vertex that collects nothing usable falls back to normal (0,0,1) and
// tangent (1,0,0).
VertexFrames compute_vertex_tangents(const InteropMesh& mesh) {
    VertexFrames frames;
    const size_t n = mesh.vertex_count;
    frames.normals.assign(n, vec3{0.0f, 0.0f, 0.0f, 0.0f});
    frames.tangents.assign(n, vec3{0.0f, 0.0f, 0.0f, 0.0f});
    std::vector<f3> normal_sums(n, f3{0, 0, 0}), tangent_sums(n, f3{0, 0, 0});
    for (uint32_t t = 0; t < mesh.triangle_count; ++t) {
        const uint32_t* idx = mesh.triangles[t].v;
        const f3 p0 = to_f3(mesh.vertices[idx[0]]), p1 = to_f3(mesh.vertices[idx[1]]), p2 = to_f3(mesh.vertices[idx[2]]);
        // The operand order fixes which side the normal faces. The cross product's length is twice
        // the triangle's area and is used only to normalise.
        const f3 face = cross(p2 - p0, p1 - p0);
        const float area = length(face);
        // A triangle without area has no normal, no angles and no tangent: it adds nothing.
        if (!(area > 0.0f) || !std::isfinite(area)) continue;
        const f3 n_face = (1.0f / area) * face;
        // A finite, positive face length implies no edge has zero length, so these divisions stay
        // finite.
        const f3 e01 = (1.0f / length(p1 - p0)) * (p1 - p0);
        const f3 e12 = (1.0f / length(p2 - p1)) * (p2 - p1);
        const f3 e20 = (1.0f / length(p0 - p2)) * (p0 - p2);
        // a[k] is the interior angle at corner k. A right isosceles triangle gives pi/2 at the
        // right-angle corner and pi/4 at the other two.
        const float a[3] = {corner_angle(-1.0f * e20, e01), corner_angle(-1.0f * e01, e12),
                            corner_angle(-1.0f * e12, e20)};
        // The xy position doubles as the texture coordinate. Tangent x therefore always comes out
        // as 1 and y as 0. For example, p0=(0,0,0), p1=(1,0,2), p2=(0,1,0) give det 1 and tangent
        // (1,0,2).
        const float du1 = p1.x - p0.x, dv1 = p1.y - p0.y, du2 = p2.x - p0.x, dv2 = p2.y - p0.y;
        const float det = du1 * dv2 - du2 * dv1;
        // A triangle standing upright in the xy plane has no texture direction: no tangent.
        const bool has_tangent = det != 0.0f;
        const float f = has_tangent ? 1.0f / det : 0.0f;
        const f3 tangent = f * (dv2 * (p1 - p0) - dv1 * (p2 - p0));
        for (int k = 0; k < 3; ++k) {
            // A vertex shared by several triangles accumulates every one of their contributions.
            normal_sums[idx[k]] = normal_sums[idx[k]] + a[k] * n_face;
            if (has_tangent) tangent_sums[idx[k]] = tangent_sums[idx[k]] + a[k] * tangent;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const float ln = length(normal_sums[i]), lt = length(tangent_sums[i]);
        frames.normals[i] = ln > 0.0f && std::isfinite(ln) ? to_vec3((1.0f / ln) * normal_sums[i]) : vec3{0, 0, 1, 0};
        frames.tangents[i] = lt > 0.0f && std::isfinite(lt) ? to_vec3((1.0f / lt) * tangent_sums[i]) : vec3{1, 0, 0, 0};
    }
    return frames;
}

velun::usm_ptr<vec3, 2> compute_global_normals(velun::usm_ptr<float, 2>& heights, const Parameters& params) {
    sycl::queue& q = heights->queue;
    const sycl::range<2> r = heights.range();
    velun::usm_ptr<vec3, 2> normals(r, q);
    const int32_t H = int32_t(r[0]), W = int32_t(r[1]);
    const float* h = heights.get();
    vec3* out = normals.get();
    // The 3-10-3 weights sum to 16 times a two-cell difference, which is 32 times the per-cell
    // slope. Dividing c by W * height_scale makes (-gx, gy, c) proportional to (-dz/dx, -dz/dy, 1)
    // with z in texel widths, the same units as field::surface. A flat field gives (0,0,1).
    const float c = 32.0f / (float(W) * params.height_scale);
    q.parallel_for(r, [=](sycl::item<2> it) {
        const int32_t y = int32_t(it[0]), x = int32_t(it[1]);
        // On a border the clamped index makes the difference span one cell instead of two.
        const int32_t xm = x > 0 ? x - 1 : 0, xp = std::min(x + 1, W - 1);
        const int32_t ym = y > 0 ? y - 1 : 0, yp = std::min(y + 1, H - 1);
        auto at = [&](int32_t row, int32_t col) { return h[size_t(row) * size_t(W) + size_t(col)]; };
        const float gx = 3.0f * (at(ym, xp) + at(yp, xp) - at(ym, xm) - at(yp, xm)) + 10.0f * (at(y, xp) - at(y, xm));
        const float gy = 3.0f * (at(ym, xm) + at(ym, xp) - at(yp, xm) - at(yp, xp)) + 10.0f * (at(ym, x) - at(yp, x));
        const float l = sycl::sqrt(gx * gx + gy * gy + c * c);
        out[size_t(y) * size_t(W) + size_t(x)] = vec3{-gx / l, gy / l, c / l, 0.0f};
    });
    return normals;
}

// Where the ray from p along d (or against it, from above the surface) meets the field.
// `cap` bounds the march: a ray that never meets the surface and never leaves the box ends there.
inline f3 intersect_heightmap(const field& f, f3 p, f3 d, float cap) {
    // sigma and the direction flip make gap positive on the starting side. From above the ray runs
    // against d, and from below along d.
    const bool above = p.z > f.surface(p);
    const float sigma = above ? 1.0f : -1.0f;
    const f3 dm = above ? -1.0f * d : d;
    // These are the ray parameters at which x leaves [0, w-1]. For p.x=10, w=100, dm.x=2: fmax(-5,
    // 44.5) = 44.5. When dm.x is 0 the result is infinite, so that axis sets no bound.
    const float tx = sycl::fmax(-p.x / dm.x, (float(f.w - 1) - p.x) / dm.x);
    const float ty = sycl::fmax(-p.y / dm.y, (float(f.rows - 1) - p.y) / dm.y);
    float tmax = sycl::fmin(tx, ty);
    // The negated test also catches NaN, so a ray with no finite exit is limited to cap.
    if (!(tmax <= cap)) tmax = cap;
    auto gap = [&](float t) {
        const f3 q = p + t * dm;
        return sigma * (q.z - f.surface(q));
    };
    float t = 0.0f;
    bool met = false;
    // The march advances in unit steps of t until the gap turns non-positive, which means the
    // surface was reached or crossed.
    while (t < tmax) {
        t = t + 1.0f;
        if (!(gap(t) > 0.0f)) {
            met = true;
            break;
        }
    }
    // If the ray never meets the surface, it returns the end of the march.
    if (!met) return p + tmax * dm;
    // Bisection keeps gap(lo) on the starting side and gap(hi) at or past the surface. Thirty-two
    // halvings shrink the unit bracket to 2^-32, which is below float spacing for t of 1 or more.
    float lo = t - 1.0f, hi = t;
    for (int i = 0; i < 32; ++i) {
        const float mid = (lo + hi) / 2.0f;
        if (gap(mid) > 0.0f)
            lo = mid;
        else
            hi = mid;
    }
    return p + ((lo + hi) / 2.0f) * dm;
}

}  // namespace mesh_rasterizer

// Bakes a tangent-space normal map and hit positions per texel. The steps are: scale the vertices
// into texel units, rasterise triangle ids, then march from the mesh surface along the
// interpolated normal to the height field. At the hit, the field's normal is re-expressed in the
// mesh's T, B, N frame. The vertex scaling is done in place on the shared vertex list, so a second
// call scales it again.
void MeshRasterizer::compute_tangent_space_normals(float* red, float* green, float* blue, vec2* texel_positions,
                                                   std::vector<vec3>& normals, std::vector<vec3>& tangents) {
    using namespace mesh_rasterizer;
    sycl::queue& q = *queue;
    const int32_t W = params->width, H = params->height;
    const float fw = float(W), fh = float(H), k = 1.0f / params->height_scale;
    if (vertices->size() != 0) {
        vec3* v = vertices->get();
        q.parallel_for(sycl::range<1>(vertices->size()), [=](sycl::id<1> i) {
            // x and y become texel units and z becomes z / height_scale. Later, zq * s equals the
            // original z * W, which is compared with field height * W * height_scale.
            v[i].x = v[i].x * fw;
            v[i].y = v[i].y * fh;
            v[i].z = v[i].z * k;
        });
    }
    // Texels no triangle covers must not read a triangle.
    q.fill(triangle_ids.get(), no_triangle, triangle_ids.size());
    if (q.get_device().is_cpu())
        render3_cpu<false, false, false, true>();
    else
        render3<false, false, false, true>();

    // normals and tangents are indexed by vertex and copied with the same count, so both must hold
    // one entry per vertex.
    const size_t nv = normals.size();
    // A mesh without vertices has no frames to copy: nothing is allocated for them.
    velun::usm_ptr<vec3, 1> tangent_grid(sycl::range<1>(nv), q, nv == 0 ? nullptr : tangents.data(), false, false);
    velun::usm_ptr<vec3, 1> normal_grid(sycl::range<1>(nv), q, nv == 0 ? nullptr : normals.data(), false, false);
    velun::usm_ptr<float, 2> r_grid(range, q, red, true, true);
    velun::usm_ptr<float, 2> g_grid(range, q, green, true, true);
    velun::usm_ptr<float, 2> b_grid(range, q, blue, true, true);
    velun::usm_ptr<vec2, 2> position_grid(range, q, texel_positions, true, true);
    velun::usm_ptr<vec3, 2> global = compute_global_normals(heights, *params);

    // The march's bound: across the grid and through the field's whole height range.
    float lowest = INFINITY, highest = -INFINITY;
    {
        velun::usm_host_accessor<float, 2> field_view(heights, sycl::access_mode::read);
        for (size_t i = 0; i < field_view.size(); ++i) {
            const float h = field_view[i];
            if (std::isfinite(h)) {
                lowest = std::min(lowest, h);
                highest = std::max(highest, h);
            }
        }
    }
    // s is the field's scale into texel widths. When no height is finite, lowest stays above
    // highest and span is 0, leaving cap at W + H. Example: W=H=512, heights 0 to 0.5,
    // height_scale 1 give span 256 and cap 1280. A non-finite or larger span is replaced by
    // 16777216.
    const float s = fw * params->height_scale;
    const float span = highest >= lowest ? (highest - lowest) * s : 0.0f;
    const float cap = fw + fh + (std::isfinite(span) ? std::min(span, 16777216.0f) : 16777216.0f);

    const field f{heights.get(), W, H, s};
    const uint32_t* ids = triangle_ids.get();
    const uvec3* tris = triangles->get();
    const vec3* verts = vertices->get();
    const vec3* vn = normal_grid.get();
    const vec3* vt = tangent_grid.get();
    const vec3* gn = global.get();
    float* ro = r_grid.get();
    float* go = g_grid.get();
    float* bo = b_grid.get();
    vec2* po = position_grid.get();
    q.parallel_for(range, [=](sycl::item<2> it) {
        const int32_t y = int32_t(it[0]), x = int32_t(it[1]);
        const size_t i = size_t(y) * size_t(W) + size_t(x);
        const uint32_t t = ids[i];
        // An uncovered texel is encoded as the flat normal (0,0,1), giving (0.5, 0.5, 1). Its
        // position is its own centre clamped to W-1 and H-1, so the last column's centre W-0.5
        // becomes W-1.
        if (t == no_triangle) {
            ro[i] = 0.5f;
            go[i] = 0.5f;
            bo[i] = 1.0f;
            po[i] = vec2{sycl::fmin(float(x) + 0.5f, fw - 1.0f), sycl::fmin(float(y) + 0.5f, fh - 1.0f)};
            return;
        }
        const uvec3 tri = tris[t];
        const vec3 q0 = verts[tri.v[0]], q1 = verts[tri.v[1]], q2 = verts[tri.v[2]];
        const grown_triangle g = grow({q0.x, q0.y}, {q1.x, q1.y}, {q2.x, q2.y});
        float u, w1, w2;
        // The weights are taken against the triangle that grow returns. w0 is then completed so
        // the three sum to one.
        compute_barycentric_weights(g.a, g.b, g.c, {float(x) + 0.5f, float(y) + 0.5f}, u, w1, w2);
        const float w0 = 1.0f - w1 - w2;
        const f3 N = w0 * to_f3(vn[tri.v[0]]) + w1 * to_f3(vn[tri.v[1]]) + w2 * to_f3(vn[tri.v[2]]);
        const f3 T = w0 * to_f3(vt[tri.v[0]]) + w1 * to_f3(vt[tri.v[1]]) + w2 * to_f3(vt[tri.v[2]]);
        const float zq = w0 * q0.z + w1 * q1.z + w2 * q2.z;
        // The march starts at the texel centre, at the interpolated mesh height in texel widths,
        // and follows the interpolated normal N.
        const f3 hit = intersect_heightmap(f, {float(x) + 0.5f, float(y) + 0.5f, zq * s}, N, cap);
        const float hx = sycl::fmin(sycl::fmax(hit.x, 0.0f), fw - 1.0f);
        const float hy = sycl::fmin(sycl::fmax(hit.y, 0.0f), fh - 1.0f);
        po[i] = vec2{hx, hy};
        // Bilinear blend of the four global normals around the hit, offset by half a texel as in
        // field::surface.
        const taps tx = bilinear_taps(hx - 0.5f, W), ty = bilinear_taps(hy - 0.5f, H);
        auto at = [&](int32_t row, int32_t col) { return to_f3(gn[size_t(row) * size_t(W) + size_t(col)]); };
        const f3 sampled = ((1.0f - tx.f) * (1.0f - ty.f)) * at(ty.c0, tx.c0) + (tx.f * (1.0f - ty.f)) * at(ty.c0, tx.c1) +
                           ((1.0f - tx.f) * ty.f) * at(ty.c1, tx.c0) + (tx.f * ty.f) * at(ty.c1, tx.c1);
        // Renormalised because blending normals shortens them.
        const f3 n = (1.0f / length(sampled)) * sampled;
        const f3 B = cross(N, T);
        const float ct = dot(n, T), cb = dot(n, B), cn = dot(n, N);
        // T and B are not orthonormalised, so the three projections are divided by their length to
        // encode a unit vector.
        const float L = sycl::sqrt(ct * ct + cb * cb + cn * cn);
        // Each component c maps to 0.5 + 0.5c, and green is negated. A field normal equal to N
        // encodes as (0.5, 0.5, 1).
        ro[i] = 0.5f + 0.5f * ct / L;
        go[i] = 0.5f - 0.5f * cb / L;
        bo[i] = 0.5f + 0.5f * cn / L;
    });
    // The kernel writes through pointers into grids local to this method, so it must finish before
    // they are destroyed on return.
    q.wait_and_throw();
}
