// The lighting kernels (rows and line sweeps), compiled once per instruction-set build
// (Native/lighting/CMakeLists.txt).
// The 8- and 16-lane builds fuse a multiply-add at the places listed in `fused`'s callers and
// nowhere else; the 4-lane builds round every product and sum.
#include <immintrin.h>
#include <stdint.h>

#include "lighting/kernel_build_entries.h"

// GCC 12's AVX-512 intrinsics seed their "undefined" operands with themselves.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#ifndef VELUN_ISA_BUILD
#error "compiled only through velun_isa_builds"
#endif

namespace lighting_kernels::VELUN_ISA_BUILD {

namespace {

#define VELUN_INLINE inline __attribute__((always_inline))

#if defined(__AVX512F__)
// Floats per vector register: 16 for 512-bit AVX-512, 8 for 256-bit AVX2, 4 for 128-bit SSE.
constexpr int L = 16;
#elif defined(__AVX2__)
constexpr int L = 8;
#else
constexpr int L = 4;
#endif

// GCC vector types of L four-byte lanes. They have the same size as the native register type, so
// the `(vf)`/`(native_f)` casts only reinterpret bits.
typedef float vf __attribute__((vector_size(4 * L)));
typedef int32_t vi __attribute__((vector_size(4 * L)));

#if defined(__AVX512F__)
typedef __m512 native_f;
VELUN_INLINE vf load_full(const float* p) { return (vf)_mm512_loadu_ps(p); }
VELUN_INLINE vi load_full(const int32_t* p) { return (vi)_mm512_loadu_si512(p); }
VELUN_INLINE void store_full(float* p, vf v) { _mm512_storeu_ps(p, (native_f)v); }
VELUN_INLINE vf fused(vf a, vf b, vf c) { return (vf)_mm512_fmadd_ps((native_f)a, (native_f)b, (native_f)c); }
VELUN_INLINE vf fused_neg(vf a, vf b, vf c) { return (vf)_mm512_fnmadd_ps((native_f)a, (native_f)b, (native_f)c); }
// The hardware reciprocal is only an approximation, with about 14 bits here and about 12 in the
// narrower builds. `normals_row` refines it with one Newton step, and results still differ
// slightly between builds.
VELUN_INLINE vf estimate(vf x) { return (vf)_mm512_rcp14_ps((native_f)x); }
VELUN_INLINE vf root(vf x) { return (vf)_mm512_sqrt_ps((native_f)x); }
VELUN_INLINE vf at_least_zero(vf x) { return (vf)_mm512_max_ps((native_f)x, _mm512_setzero_ps()); }
#elif defined(__AVX2__)
typedef __m256 native_f;
VELUN_INLINE vf load_full(const float* p) { return (vf)_mm256_loadu_ps(p); }
VELUN_INLINE vi load_full(const int32_t* p) { return (vi)_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VELUN_INLINE void store_full(float* p, vf v) { _mm256_storeu_ps(p, (native_f)v); }
VELUN_INLINE vf fused(vf a, vf b, vf c) { return (vf)_mm256_fmadd_ps((native_f)a, (native_f)b, (native_f)c); }
VELUN_INLINE vf fused_neg(vf a, vf b, vf c) { return (vf)_mm256_fnmadd_ps((native_f)a, (native_f)b, (native_f)c); }
VELUN_INLINE vf estimate(vf x) { return (vf)_mm256_rcp_ps((native_f)x); }
VELUN_INLINE vf root(vf x) { return (vf)_mm256_sqrt_ps((native_f)x); }
VELUN_INLINE vf at_least_zero(vf x) { return (vf)_mm256_max_ps((native_f)x, _mm256_setzero_ps()); }
#else
typedef __m128 native_f;
VELUN_INLINE vf load_full(const float* p) { return (vf)_mm_loadu_ps(p); }
VELUN_INLINE vi load_full(const int32_t* p) { return (vi)_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
VELUN_INLINE void store_full(float* p, vf v) { _mm_storeu_ps(p, (native_f)v); }
VELUN_INLINE vf fused(vf a, vf b, vf c) { return a * b + c; }
VELUN_INLINE vf fused_neg(vf a, vf b, vf c) { return c - a * b; }
VELUN_INLINE vf estimate(vf x) { return (vf)_mm_rcp_ps((native_f)x); }
VELUN_INLINE vf root(vf x) { return (vf)_mm_sqrt_ps((native_f)x); }
VELUN_INLINE vf at_least_zero(vf x) { return (vf)_mm_max_ps((native_f)x, _mm_setzero_ps()); }
#endif

// Adding a scalar to a vector broadcasts it, so this fills every lane with v.
VELUN_INLINE vf splat(float v) { return vf{} + v; }

// Cells x0 .. x0 + active - 1 of a row; the lanes past `active` neither read nor write.
struct group {
    // x0 is the first cell of the group and active is in 1..L; only the last group of a row can
    // have active < L.
    int32_t x0, active;
    bool full() const { return active == L; }
};

template <class T, class V>
VELUN_INLINE V load(const T* row, group g) {
    // A full group uses one unaligned vector load. A partial one copies only the active cells and
    // leaves the other lanes zero, so nothing past the row end is read.
    if (g.full()) return load_full(row + g.x0);
    V v = {};
    for (int l = 0; l < g.active; ++l) v[l] = row[g.x0 + l];
    return v;
}

// Cells x + shift, clamped to the row.
VELUN_INLINE vf load_shifted(const float* row, int32_t width, group g, int32_t shift) {
    // The vector load is used only when all L shifted cells lie inside [0, width - 1]. For
    // example, shift -1 at x0 = 0 takes the slow path, where cell -1 clamps to 0 and the edge
    // value repeats.
    if (g.full() && g.x0 + shift >= 0 && g.x0 + L - 1 + shift <= width - 1) return load_full(row + g.x0 + shift);
    vf v = {};
    for (int l = 0; l < g.active; ++l) {
        int32_t x = g.x0 + l + shift;
        x = x < 0 ? 0 : (x > width - 1 ? width - 1 : x);
        v[l] = row[x];
    }
    return v;
}

VELUN_INLINE void store(float* row, group g, vf v) {
    // A partial group writes only its active lanes, so cells of the next row are not overwritten.
    if (g.full()) return store_full(row + g.x0, v);
    for (int l = 0; l < g.active; ++l) row[g.x0 + l] = v[l];
}

template <class Body>
VELUN_INLINE void for_groups(int32_t width, Body body) {
    // With width 20 and L 8 this makes groups (0, 8), (8, 8) and (16, 4).
    for (int32_t x0 = 0; x0 < width; x0 += L) body(group{x0, width - x0 < L ? width - x0 : L});
}

// Float to int32 truncated toward zero; NaN and out-of-range give INT_MIN as the processor does.
VELUN_INLINE int32_t truncate(float v) { return _mm_cvttss_si32(_mm_set_ss(v)); }

// 2^-16 turns a 16.16 fixed-point integer into cells.
constexpr float fixed_unit = 1.0f / 65536.0f;  // 16.16 positions

// Heights at per-lane cells, lanes off the mask read nothing.
VELUN_INLINE vf gather(const float* grid, vi index, vi mask) {
#if defined(__AVX512F__)
    // Two 8-wide gathers: the 16-wide one is microcoded far slower on some processors.
    const __m512i i = (__m512i)index, m = (__m512i)mask;
    // The scale of 4 is sizeof(float): the indices count cells, not bytes. Lanes whose mask sign
    // bit is clear keep the zero from the first operand.
    const __m256 low = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), grid, _mm512_castsi512_si256(i),
                                                _mm256_castsi256_ps(_mm512_castsi512_si256(m)), 4);
    const __m256 high = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), grid, _mm512_extracti64x4_epi64(i, 1),
                                                 _mm256_castsi256_ps(_mm512_extracti64x4_epi64(m, 1)), 4);
    // The low eight lanes come from `low` and lanes 8..15 from `high`.
    return (vf)_mm512_insertf32x8(_mm512_castps256_ps512(low), high, 1);
#elif defined(__AVX2__)
    return (vf)_mm256_mask_i32gather_ps(_mm256_setzero_ps(), grid, (__m256i)index, _mm256_castsi256_ps((__m256i)mask),
                                        4);
#endif
    // Only the 4-lane builds reach this loop, because the wider builds return above. Lanes off the
    // mask stay zero and their indices are never read.
    vf v = {};
    for (int l = 0; l < L; ++l)
        if (mask[l]) v[l] = grid[index[l]];
    return v;
}

// Bilinear sample at 16.16 positions (cell i covers [i, i + 1)); indices clamp to the grid.
VELUN_INLINE vf sample_bilinear(const float* heights, int32_t width, vi x, vi y, vi mask) {
    // The 0.5 shift puts cell centres on whole numbers. For example, x = 3.75 * 65536 gives fx =
    // 3.25.
    const vf fx = __builtin_convertvector(x, vf) * fixed_unit - 0.5f;
    const vf fy = __builtin_convertvector(y, vf) * fixed_unit - 0.5f;
    // Float-to-int vector conversion truncates toward zero. For fx = 3.25 that gives ix = 3, so x0
    // = 3, x1 = 4 and tx = 0.25.
    const vi ix = __builtin_convertvector(fx, vi), iy = __builtin_convertvector(fy, vi);
    const vi last = vi{} + (width - 1);
    auto clamp = [&](vi v) { return v < 0 ? vi{} : (v > last ? last : v); };
    // Rows are also clamped with `width - 1` and strided by `width`, which fits only the square
    // grids that the sweeps get. At the far edge, x1 clamps onto x0, so both samples are the same
    // cell.
    const vi x0 = clamp(ix), x1 = clamp(ix + 1), y0 = clamp(iy), y1 = clamp(iy + 1);
    const vf tx = fx - __builtin_convertvector(x0, vf), ty = fy - __builtin_convertvector(y0, vf);
    const vf ux = 1.0f - tx, uy = 1.0f - ty;
    const vf h00 = gather(heights, y0 * width + x0, mask), h10 = gather(heights, y0 * width + x1, mask);
    const vf h01 = gather(heights, y1 * width + x0, mask), h11 = gather(heights, y1 * width + x1, mask);
    // Blends along x within each row first, ux*h00 + tx*h10, then blends the two rows along y.
    const vf near = fused(ux, h00, tx * h10), far = fused(ux, h01, tx * h11);
    return fused(uy, near, ty * far);
}

// One lane group's lines: 16.16 start and step per lane, the ray-height step, the ray.
struct lines {
    // x and y are the current 16.16 positions, and sx, sy are what each step adds to them.
    vi x, y, sx, sy;
    // dh is the change in ray height per step, in height units. The rest is the lane's ray and its
    // weight.
    vf dh, dx, dy, dz, weight;
    vi marched;  // lanes that march; the others are inactive or were settled at set-up
};

// Per lane: which way the line runs and where it starts. A ray without a horizontal part is not
// marched: its line (row l) is lit through `vertical` when it points up; a non-finite one lights
// nothing.
template <class Vertical>
VELUN_INLINE lines set_up(int32_t width, const float* ray_dx, const float* ray_dy, const float* ray_dz,
                          const float* ray_offset_x, const float* ray_offset_y, const float* ray_weights,
                          float cell_size, int32_t first_item, int32_t active, Vertical vertical) {
    lines s = {};
    for (int l = 0; l < active; ++l) {
        const uint32_t g = uint32_t(first_item + l);
        const uint32_t r = g / uint32_t(width);
        const int32_t line = int32_t(g % uint32_t(width));
        const float dx = ray_dx[r], dy = ray_dy[r], dz = ray_dz[r];
        const float w = ray_weights ? ray_weights[r] : 1.0f;
        s.dx[l] = dx, s.dy[l] = dy, s.dz[l] = dz, s.weight[l] = w;
        // x - x is NaN for infinities and NaN, so this is false unless both horizontal parts are
        // finite.
        const bool finite = dx - dx == 0.0f && dy - dy == 0.0f;
        if (!finite) continue;
        if (dx == 0.0f && dy == 0.0f) {
            // A vertical ray lights the whole row `line`. Since every line of that ray is an item,
            // all rows get lit. A ray with dz <= 0 lights nothing, and its lane stays unmarched.
            if (dz > 0.0f) vertical(line, dx, dy, dz, w);
            continue;
        }
        // The offsets are in cells; multiplying by 65536 puts them in 16.16.
        const int32_t ox = truncate(ray_offset_x[r] * 65536.0f), oy = truncate(ray_offset_y[r] * 65536.0f);
        // Ties (|dx| == |dy|) march along y.
        const bool along_x = __builtin_fabsf(dy) < __builtin_fabsf(dx);
        const float major = along_x ? __builtin_fabsf(dx) : __builtin_fabsf(dy);
        // Dividing by the major component makes the major axis move exactly one cell per step and
        // the minor axis at most one. The sign is flipped so the march moves away from the light.
        // For dx = -0.8, dy = 0.4, dz = 0.2 this gives step_x = 1 and step_y = -0.5.
        const float step_x = -dx / major, step_y = -dy / major;
        // For the same ray, dh = -0.2 * cell_size / 0.8 = -0.25 * cell_size, so the ray height
        // drops as the march leaves the light.
        s.dh[l] = (-dz * cell_size) / major;
        s.sx[l] = truncate(step_x * 65536.0f);
        s.sy[l] = truncate(step_y * 65536.0f);
        // The major axis starts at the edge facing the light, the minor one at the line's cell.
        const int32_t far_edge = (width - 1) << 16, across = truncate(float(line) * 65536.0f);
        const float major_step = along_x ? step_x : step_y;
        // A positive major step starts at cell 0 and moves up. A negative one starts at the last
        // cell and moves down.
        const int32_t start = major_step > 0.0f ? 0 : far_edge;
        s.x[l] = (along_x ? start : across) + ox;
        s.y[l] = (along_x ? across : start) + oy;
        // All bits are set so the field works directly as a select mask and as a sign bit for
        // `lane_bits`.
        s.marched[l] = -1;
    }
    return s;
}

// Brings positions that left the grid back in from the opposite edge; returns the lanes moved.
VELUN_INLINE vi wrap(vi& x, vi& y, int32_t width) {
    // Each position is moved by at most one span. That is enough once the start is in range,
    // because a step moves each axis by at most 65536. For example, with width 512, y = -0.25 cell
    // becomes 511.75.
    const int32_t span = width << 16;
    const vi low_y = y < 0;
    y = low_y ? y + span : y;
    const vi high_y = y >= span;
    y = high_y ? y - span : y;
    const vi low_x = x < 0;
    x = low_x ? x + span : x;
    const vi high_x = x >= span;
    x = high_x ? x - span : x;
    return low_y | high_y | low_x | high_x;
}

// One bit per lane of a comparison mask, lane 0 lowest.
VELUN_INLINE uint32_t lane_bits(vi mask) {
#if defined(__AVX512F__)
    // AVX-512 sets a bit for each nonzero lane. The movemask paths read only sign bits, so masks
    // must be 0 or -1 per lane, as comparisons and `marched` give.
    return _mm512_test_epi32_mask((__m512i)mask, (__m512i)mask);
#elif defined(__AVX2__)
    return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps((__m256i)mask)));
#else
    return uint32_t(_mm_movemask_ps(_mm_castsi128_ps((__m128i)mask)));
#endif
}

VELUN_INLINE bool any(vi mask) { return lane_bits(mask) != 0; }

// Calls add(l) for every set lane, in ascending lane order.
template <class Add>
VELUN_INLINE void each_lane(vi mask, Add add) {
    // bits & (bits - 1) clears the lowest set bit, and ctz gives its lane. For 0b1010 that calls
    // add(1) and then add(3).
    for (uint32_t bits = lane_bits(mask); bits != 0; bits &= bits - 1) add(__builtin_ctz(bits));
}

// Walks items in groups of L lanes; `group(first_item, active)` handles one.
template <class Group>
VELUN_INLINE void for_item_groups(int32_t item_count, Group group) {
    // For 20 items and L 8 this calls group(0, 8), group(8, 8) and group(16, 4). k is relative to
    // whatever first item the caller adds.
    for (int32_t k = 0; k < item_count; k += L) group(k, item_count - k < L ? item_count - k : L);
}

}  // namespace

// This is defined outside the anonymous namespace so the dispatch table can read each build's lane
// count at run time.
extern const int32_t lanes = L;

void normals_row(int32_t width, int32_t height, float scale_x, float scale_y, float vertical, const float* heights,
                 float* normal_x, float* normal_y, float* normal_z, int32_t row) {
    // The rows above and below are clamped at the grid's first and last rows, so edge rows reuse
    // themselves.
    const int32_t yp = row > 0 ? row - 1 : 0;
    const int32_t yn = row + 1 > height - 1 ? height - 1 : row + 1;
    const float* hp = heights + yp * width;
    const float* hc = heights + row * width;
    const float* hn = heights + yn * width;
    const int32_t offset = row * width;
    for_groups(width, [&](group g) {
        const vf three = splat(3.0f), ten = splat(10.0f);
        const vf left_p = load_shifted(hp, width, g, -1), right_p = load_shifted(hp, width, g, 1);
        const vf left_c = load_shifted(hc, width, g, -1), right_c = load_shifted(hc, width, g, 1);
        const vf left_n = load_shifted(hn, width, g, -1), right_n = load_shifted(hn, width, g, 1);
        const vf centre_p = load<float, vf>(hp, g), centre_n = load<float, vf>(hn, g);
        // This is a 3-10-3 weighted difference: right column minus left column across the rows
        // above, at and below. The term order is spelled out, and changing it changes the
        // rounding.
        const vf gx = fused_neg(ten, left_c, fused(ten, right_c, three * right_p) + three * right_n - three * left_p) -
                      three * left_n;
        // The same weights run down the columns: the row above minus the row below.
        const vf gy = fused_neg(ten, centre_n, fused(ten, centre_p, three * left_p) + three * right_p - three * left_n) -
                      three * right_n;
        const vf a = splat(scale_x) * gx, b = splat(scale_y) * gy;
        const vf v = splat(vertical);
        // Length of (a, b, v) before normalising; v is the same for every cell.
        const vf len = root(fused(a, a, b * b) + v * v);
        const vf r = estimate(len);
        // One Newton step, r * (2 - len * r), refines the estimate; for len = 2 and r = 0.5001 it
        // gives 0.49999998. A zero length gives a zero normal instead of infinity.
        const vf inv = len == 0.0f ? vf{} : r * fused_neg(len, r, splat(2.0f));
        store(normal_x + offset, g, a * inv);
        store(normal_y + offset, g, b * inv);
        store(normal_z + offset, g, v * inv);
    });
}

void diffuse_row(int32_t width, float light_x, float light_y, float light_z, const float* normal_x,
                 const float* normal_y, const float* normal_z, float* diffuse, int32_t row) {
    const int32_t offset = row * width;
    for_groups(width, [&](group g) {
        const vf nx = load<float, vf>(normal_x + offset, g), ny = load<float, vf>(normal_y + offset, g),
                 nz = load<float, vf>(normal_z + offset, g);
        // Dot product of normal and light, clamped so cells facing away get 0 instead of a
        // negative light.
        const vf dot = fused(nz, splat(light_z), fused(nx, splat(light_x), ny * splat(light_y)));
        store(diffuse + offset, g, at_least_zero(dot));
    });
}

void compose_row(int32_t width, const float* diffuse, const float* shadow, const float* ao, const float* tint_r,
                 const float* tint_g, const float* tint_b, float* out_r, float* out_g, float* out_b,
                 const float* sun_color, const float* sky_color, float tint, bool direct, bool sky, bool shadows,
                 bool ao_on, int32_t row) {
    const int32_t offset = row * width;
    const float* tints[3] = {tint_r, tint_g, tint_b};
    float* outs[3] = {out_r, out_g, out_b};
    for_groups(width, [&](group g) {
        // Without direct light, d is 1 but s is 0, so the sun term vanishes and the diffuse and
        // shadow grids are not read.
        const vf d = direct ? load<float, vf>(diffuse + offset, g) : splat(1.0f);
        const vf s = direct ? (shadows ? load<float, vf>(shadow + offset, g) : splat(1.0f)) : splat(0.0f);
        // With the sky off, the sky term is 0. With occlusion off, the full sky colour is used.
        const vf a = sky ? (ao_on ? load<float, vf>(ao + offset, g) : splat(1.0f)) : splat(0.0f);
        const vf lit = s * d;
        for (int c = 0; c < 3; ++c) {
            // Each channel takes its own tint grid when that pointer is set and the scalar tint
            // otherwise.
            const vf t = tints[c] ? load<float, vf>(tints[c] + offset, g) : splat(tint);
            // out = tint * (shadow * diffuse * sun + occlusion * sky).
            store(outs[c] + offset, g, t * fused(lit, splat(sun_color[c]), a * splat(sky_color[c])));
        }
    });
}

void resolve_shadows_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row) {
    const int32_t offset = row * width;
    for_groups(width, [&](group g) {
        // The hit count is converted to float and scaled.
        store(out + offset, g, __builtin_convertvector((load<int32_t, vi>(hits + offset, g)), vf) * splat(scale));
    });
}

void resolve_ao_row(int32_t width, const int32_t* hits, float* out, float scale, int32_t row) {
    const int32_t offset = row * width;
    for_groups(width, [&](group g) {
        const vi h = load<int32_t, vi>(hits + offset, g);
        // Occlusion sums can be negative because the ray terms are signed; they clamp to zero
        // before scaling.
        store(out + offset, g, __builtin_convertvector(h > 0 ? h : vi{}, vf) * splat(scale));
    });
}

void sweep_shadows(const float* heights, int32_t* hits, int32_t width, const float* ray_dx, const float* ray_dy,
                   const float* ray_dz, const float* ray_offset_x, const float* ray_offset_y, float cell_size,
                   int32_t task_index, int32_t chunk_size, int32_t item_count) {
    // `first` is this task's first item; each group's items start at first + k.
    const int32_t first = task_index * chunk_size;
    for_item_groups(item_count, [&](int32_t k, int32_t active) {
        const auto light_row = [&](int32_t line, float, float, float, float) {
            for (int32_t x = 0; x < width; ++x) __atomic_fetch_add(&hits[line * width + x], 1, __ATOMIC_RELAXED);
        };
        lines s = set_up(width, ray_dx, ray_dy, ray_dz, ray_offset_x, ray_offset_y, nullptr, cell_size, first + k,
                         active, light_row);
        if (!any(s.marched)) return;
        // The ray height starts at the terrain one step behind the first position.
        vf h = sample_bilinear(heights, width, s.x - s.sx, s.y - s.sy, s.marched);
        for (int32_t step = 0; step < width; ++step) {
            // Each step crosses at most one cell, so `width` steps span the grid once along the
            // major axis. Lanes that leave an edge re-enter at the opposite one.
            const vi wrapped = wrap(s.x, s.y, width) & s.marched;
            h = h + s.dh;
            // A wrapped lane restarts from the terrain one step behind its new position, plus this
            // step's dh. No horizon is carried across the edge.
            if (any(wrapped)) h = wrapped ? sample_bilinear(heights, width, s.x - s.sx, s.y - s.sy, wrapped) + s.dh : h;
            const vf t = sample_bilinear(heights, width, s.x, s.y, s.marched);
            // The terrain here rises above the tracked height, so this cell sees the light and
            // becomes the new horizon. Other cells are in shadow and are not counted.
            const vi lit = (h < t) & s.marched;
            // After `wrap`, positions are in [0, width << 16), so the integer parts index a cell
            // in the grid.
            const vi cell = (s.y >> 16) * width + (s.x >> 16);
            // Several lanes and tasks can hit the same cell. The increment only has to be atomic,
            // so relaxed ordering is enough.
            each_lane(lit, [&](int l) { __atomic_fetch_add(&hits[cell[l]], 1, __ATOMIC_RELAXED); });
            h = lit ? t : h;
            s.x += s.sx;
            s.y += s.sy;
        }
    });
}

void sweep_ao(const float* heights, int32_t* hits, const float* normal_x, const float* normal_y,
              const float* normal_z, int32_t width, const float* ray_dx, const float* ray_dy, const float* ray_dz,
              const float* ray_offset_x, const float* ray_offset_y, const float* ray_weights, float cell_size,
              int32_t task_index, int32_t chunk_size, int32_t item_count) {
    const int32_t first = task_index * chunk_size;
    // trunc(w * 2^18 * (n . d)), the x and z products fused in the wide builds
    const auto term = [&](int32_t c, float dx, float dy, float dz, float w) {
        const vf n = {normal_x[c]}, ny = {normal_y[c]}, nz = {normal_z[c]};
        const vf dot = fused(nz, splat(dz), fused(n, splat(dx), ny * splat(dy)));
        // Lane 0 carries the normal and the other lanes are zero, so the fused grouping matches
        // the vector path. For example, w = 0.5 and a dot of 0.25 give trunc(0.5 * 262144 * 0.25)
        // = 32768.
        return truncate((w * 262144.0f) * dot[0]);
    };
    for_item_groups(item_count, [&](int32_t k, int32_t active) {
        const auto light_row = [&](int32_t line, float dx, float dy, float dz, float w) {
            for (int32_t x = 0; x < width; ++x) {
                const int32_t c = line * width + x;
                __atomic_fetch_add(&hits[c], term(c, dx, dy, dz, w), __ATOMIC_RELAXED);
            }
        };
        lines s = set_up(width, ray_dx, ray_dy, ray_dz, ray_offset_x, ray_offset_y, ray_weights, cell_size, first + k,
                         active, light_row);
        if (!any(s.marched)) return;
        // Same march as `sweep_shadows`, but heights come from the integer cell by gather instead
        // of bilinear sampling.
        vf h = sample_bilinear(heights, width, s.x - s.sx, s.y - s.sy, s.marched);
        const vi last = vi{} + (width - 1);
        for (int32_t step = 0; step < width; ++step) {
            const vi wrapped = wrap(s.x, s.y, width) & s.marched;
            h = h + s.dh;
            const vi cx = s.x >> 16, cy = s.y >> 16;
            if (any(wrapped)) {
                const vi wx = cx < 0 ? vi{} : (cx > last ? last : cx), wy = cy < 0 ? vi{} : (cy > last ? last : cy);
                // A wrapped lane restarts from the terrain at its clamped current cell, plus this
                // step's dh.
                h = wrapped ? gather(heights, wy * width + wx, wrapped) + s.dh : h;
            }
            const vi cell = cy * width + cx;
            const vf t = gather(heights, cell, s.marched);
            const vi lit = (h < t) & s.marched;
            each_lane(lit, [&](int l) {
                // The signed term is added, so cells where the ray runs below the normal's plane
                // lower the sum.
                __atomic_fetch_add(&hits[cell[l]], term(cell[l], s.dx[l], s.dy[l], s.dz[l], s.weight[l]),
                                   __ATOMIC_RELAXED);
            });
            h = lit ? t : h;
            s.x += s.sx;
            s.y += s.sy;
        }
    });
}

}  // namespace lighting_kernels::VELUN_ISA_BUILD
