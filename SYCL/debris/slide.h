// One time step of a sliding particle: gravity along the local slope, friction, a soft bounce
// into rising ground, projection onto the surface and the move.
#pragma once

#include <cstdint>

#include <sycl/sycl.hpp>

#include "debris/records.h"

namespace debris {

inline constexpr int slide_steps = 1000;

// The rules that differ between the one-launch slide and the stepped variant.
struct StepRules {
    float trail_factor;   // trail value per unit of speed
    float acceleration;   // gravity times the time step
    float friction;
    float damping;        // bounce damping per unit of heading into the surface
    bool heading_is_unit; // c from the unit heading (else the dot product over the heading's length)
};

inline StepRules async_rules(const GlobalContext& c) {
    return {0.001f, c.gravity * c.time_step, c.params.friction, 0.75f, true};
}

struct SlideState {
    float x, y, size;
    sycl::float2 velocity;
    sycl::float3 surface_velocity;
    bool alive;
};

// A world coordinate's cell, truncated and clamped into [0, n - 1] before it becomes an index.
inline uint32_t clamped_cell(float v, uint32_t n) {
    const float t = sycl::trunc(v);
    if (!(t > 0.0f)) return 0;
    return t < float(n - 1) ? uint32_t(t) : n - 1;
}

// Slope of the heights over the particle's footprint, in world units, uphill.
template <class Heights>
sycl::float2 sample_landscape(const GlobalContext& c, const Heights& height, float x, float y, float size) {
    const uint32_t n = c.params.resolution;
    const float k = c.cells_per_unit;
    const float e = 1.5f * sycl::fmax(size, 0.501f) + 1.5f;
    const uint32_t x0 = clamped_cell(x * k - e, n), x1 = clamped_cell(x * k + e, n);
    const uint32_t y0 = clamped_cell(y * k - e, n), y1 = clamped_cell(y * k + e, n);
    const float h00 = height(x0, y0), h01 = height(x1, y0), h10 = height(x0, y1), h11 = height(x1, y1);
    const uint32_t sx = x1 - x0 > 1u ? x1 - x0 : 1u, sy = y1 - y0 > 1u ? y1 - y0 : 1u;
    const float gx = ((h01 + h11) - (h00 + h10)) / float(sx) * c.slope_scale;
    const float gy = ((h10 + h11) - (h00 + h01)) / float(sy) * c.slope_scale;
    return {gx, gy};
}

inline bool finite(float v) { return sycl::isfinite(v); }

// Steps 1 to 12: trail, slope, gravity, friction, bounce, surface projection. Returns false,
// with the state untouched, when the step would leave a non-finite velocity.
template <class Heights, class Trail>
bool accelerate(SlideState& s, const GlobalContext& c, const StepRules& rules, const Heights& height,
                const Trail& trail) {
    const uint32_t n = c.params.resolution;
    sycl::float2 v = s.velocity;
    const float speed = sycl::sqrt(v.x() * v.x() + v.y() * v.y());
    trail(clamped_cell(s.x * c.cells_per_unit, n), clamped_cell(s.y * c.cells_per_unit, n), rules.trail_factor * speed);

    const sycl::float2 g = sample_landscape(c, height, s.x, s.y, s.size);
    const float gx = g.x(), gy = g.y();
    const float nl = sycl::sqrt(gx * gx + gy * gy + 1.0f);
    const float nx = -gx / nl, ny = -gy / nl, nz = 1.0f / nl;
    const float L = sycl::sqrt(gx * gx + gy * gy);
    const float theta = sycl::atan(L);
    const float dx = L > 0.0f ? gx / L : 0.0f, dy = L > 0.0f ? gy / L : 0.0f;

    const float a = rules.acceleration;
    const float pull = a * sycl::sin(theta);
    float vx = v.x() - pull * dx, vy = v.y() - pull * dy;
    const float sp = sycl::sqrt(vx * vx + vy * vy);
    if (sp > 0.0f) {
        const float kept = sycl::fmax(sp - a * sycl::cos(theta) * rules.friction, 0.0f);
        vx = vx * kept / sp;
        vy = vy * kept / sp;
    }

    const sycl::float3 u = s.surface_velocity;
    const float ul = sycl::sqrt(u.x() * u.x() + u.y() * u.y() + u.z() * u.z());
    float heading = 0.0f;
    if (ul > 0.0f) {
        if (rules.heading_is_unit)
            heading = (u.x() / ul) * nx + (u.y() / ul) * ny + (u.z() / ul) * nz;
        else
            heading = (nx * u.x() + ny * u.y() + nz * u.z()) / ul;
    }
    if (heading < 0.0f) {
        const float b = c.params.collision_blend;
        const float damp = (1.0f - b) * (1.0f + rules.damping * heading);
        vx = damp * vx + b * (vx + 2.0f * heading * dx);
        vy = damp * vy + b * (vy + 2.0f * heading * dy);
    }

    const float k = vx * nx + vy * ny;
    const float tx = vx - k * nx, ty = vy - k * ny, tz = -k * nz;
    const float tl = sycl::sqrt(tx * tx + ty * ty + tz * tz);
    const float vl = sycl::sqrt(vx * vx + vy * vy);
    sycl::float3 surface{0.0f, 0.0f, 0.0f};
    if (tl != 0.0f) surface = sycl::float3{vl * tx / tl, vl * ty / tl, vl * tz / tl};
    if (!finite(vx) || !finite(vy) || !finite(surface.x()) || !finite(surface.y()) || !finite(surface.z()))
        return false;
    s.velocity = sycl::float2{vx, vy};
    s.surface_velocity = surface;
    return true;
}

// Steps 13 and 14: the move by N / S and the world test. Returns false, with the state
// untouched, when the new position would not be finite.
inline bool move(SlideState& s, float time_step, float units_per_cell, float world_size) {
    const float q = 1.0f / units_per_cell;  // N / S from the host's S / N
    const float x = s.x + time_step * s.surface_velocity.x() * q;
    const float y = s.y + time_step * s.surface_velocity.y() * q;
    if (!finite(x) || !finite(y)) return false;
    s.x = x;
    s.y = y;
    if (x < 0.0f || y < 0.0f || x > world_size || y > world_size) s.alive = false;
    return true;
}

// The whole slide of one particle in one work item; returns the steps taken.
template <class Heights, class Trail>
int slide(SlideState& s, const GlobalContext& c, float units_per_cell, const Heights& height, const Trail& trail) {
    const StepRules rules = async_rules(c);
    int step = 0;
    for (; step < slide_steps && s.alive; ++step) {
        if (!accelerate(s, c, rules, height, trail)) break;
        if (!move(s, c.time_step, units_per_cell, c.params.world_size)) break;
    }
    return step;
}

}  // namespace debris
