// Per-cell arithmetic shared by the thermal kernels. Everything here runs inside kernels, so
// it uses only SYCL math and works on any accessor-like type indexed by sycl::id<2>.
#pragma once

#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>

namespace thermal {

// Four digits on purpose: the drops and the descent use this, not 1/sqrt(2).
inline constexpr float diagonal_weight = 0.7071f;

// Rate constants of the two weathering kernels (the directed one is 0.6 of the plain one).
inline constexpr float plain_weathering_rate = 0.0044f;
inline constexpr float directed_weathering_rate = 0.00264f;

// Step factors of a round of transport.
inline constexpr float plain_step = 0.2f;
inline constexpr float directed_step = 0.14f;

// Values that a weathering kernel receives from its round.
struct WeatheringValues {
    float slope_scale;
    float talus_slope;
    float convexity_weight;
    float slope_weight;
    float cell_scale;
    float weathering_rate;
    bool use_mask;
};

// Slope (height units per cell), curvature and Scharr gradient of `heights` at the item's cell.
// Missing neighbours on a border are the cell itself.
template <class Item, class Accessor>
void find_slope_and_curvature(const Item& item, const Accessor& heights, float& slope, float& curvature,
                              sycl::float2& gradient) {
    const std::size_t H = heights.get_range()[0];
    const std::size_t W = heights.get_range()[1];
    const std::size_t y = item[0];
    const std::size_t x = item[1];
    const std::size_t xw = x == 0 ? 0 : x - 1;
    const std::size_t xe = x + 1 < W ? x + 1 : W - 1;
    const std::size_t yn = y == 0 ? 0 : y - 1;
    const std::size_t ys = y + 1 < H ? y + 1 : H - 1;
    auto at = [&](std::size_t r, std::size_t c) { return heights[sycl::id<2>(r, c)]; };

    const float c = at(y, x);
    const float hN = at(yn, x), hS = at(ys, x), hW = at(y, xw), hE = at(y, xe);
    const float hNW = at(yn, xw), hNE = at(yn, xe), hSW = at(ys, xw), hSE = at(ys, xe);

    const float gx = 0.3125f * (hE - hW) + 0.09375f * ((hNE - (hNW + hSW)) + hSE);
    const float gy = 0.3125f * (hS - hN) + 0.09375f * ((hSE + hSW) - (hNE + hNW));
    const float g = sycl::sqrt(gx * gx + gy * gy);

    const float direct = sycl::fmax(sycl::fmax(sycl::fmax(c - hN, c - hW), c - hE), c - hS);
    const float diagonal = sycl::fmax(sycl::fmax(sycl::fmax(c - hNW, c - hNE), c - hSW), c - hSE);
    const float descent = 0.7f * sycl::fmax(diagonal_weight * diagonal, sycl::fmax(0.0f, direct));

    slope = sycl::fmax(g, descent);
    curvature = (c + (((hW + hE) + hN) + hS) * -0.16666667f) + ((hSE + hSW) + (hNE + hNW)) * -0.083333336f;
    gradient = sycl::float2(gx, gy);
}

// Amount weathered at a cell in one round, before the mask; `loose` is the cell's layer
// before this round's weathering.
inline float weathered_amount(float slope, float curvature, float loose, const WeatheringValues& v, float rate) {
    const float t = v.slope_scale * slope;
    float intensity = 0.0f;
    if (t > v.talus_slope) {
        const float cw = v.convexity_weight;
        const float kc = curvature * v.slope_scale;
        const float base = 1.0f - cw;
        float shape = base;
        if (kc > 0.0f) {
            const float m = cw * 1.6f + base;
            shape = m + m * (cw * kc * (13.0f * cw + 7.0f));
        }
        intensity = base + v.slope_weight * (t * shape - base);
    }
    // The loose layer shields the bedrock beneath it.
    const float damping = sycl::fmax(0.0f, 1.0f - 0.15f * v.slope_scale * loose);
    const float amount = ((damping * rate) * (intensity * v.cell_scale)) * v.weathering_rate;
    return sycl::fmin(amount, t * v.cell_scale);
}

// Upsampling taps of a coarse grid for fine cell (y, x): the unscaled 9/3/3/1 sum. The centre
// tap is clamped as well, so a fine level with an odd row or column count stays in bounds.
template <class Accessor>
float upsample_sum(const Accessor& coarse, std::uint32_t y, std::uint32_t x) {
    const std::int64_t Hc = std::int64_t(coarse.get_range()[0]);
    const std::int64_t Wc = std::int64_t(coarse.get_range()[1]);
    auto clamp = [](std::int64_t v, std::int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    const std::int64_t cx = x / 2, cy = y / 2;
    const std::int64_t nx = clamp((x & 1u) ? cx + 1 : cx - 1, Wc - 1);
    const std::int64_t ny = clamp((y & 1u) ? cy + 1 : cy - 1, Hc - 1);
    const std::size_t ccx = std::size_t(clamp(cx, Wc - 1)), ccy = std::size_t(clamp(cy, Hc - 1));
    auto at = [&](std::size_t r, std::size_t c) { return coarse[sycl::id<2>(r, c)]; };
    const float s1 = at(std::size_t(ny), ccx) + at(ccy, std::size_t(nx));
    const float s2 = sycl::fma(at(ccy, ccx), 9.0f, at(std::size_t(ny), std::size_t(nx)));
    return sycl::fma(s1, 3.0f, s2);
}

}  // namespace thermal
