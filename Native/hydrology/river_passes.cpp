// Grid passes of the rivers run; each reads its inputs and writes another grid (or only its
// own cell), so rows run in parallel without affecting the result.
#include <algorithm>
#include <cmath>

#include "hydrology/hydrology.h"

namespace hydrology {

namespace {
// Clamps `v` into 0..hi, so a 3 x 3 window at the grid's edge reads the edge cell again instead of
// leaving the grid; at x = 0 the column offset -1 repeats column 0.
inline int32_t clamp_index(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// Picks the weight by offset: (0, 0) takes `centre`, two non-zero offsets take `corner`, and one
// non-zero offset takes `edge`.
inline float neighbour_weight(int32_t i, int32_t j, float corner, float edge, float centre) {
    if (i == 0 && j == 0) return centre;
    return (i != 0 && j != 0) ? corner : edge;
}

// Mean of `grid` over the 3 x 3 cells (indices clamped) whose mask is positive, weights
// 21 at corners, 31 at edges and 48 * centre at the centre; none: zero or the old value.
template <class T>
void smooth_masked_into(const Map<T>& grid, const Map<float>& mask, bool all, bool zero_empty, float centre,
                        float outside, Map<T>& out) {
    // The weights of a full window sum to 84 + 124 + 48 * centre. With centre 0.25 the centre
    // weight is 12 and the total is 220. With centre 1 the centre weight is 48 and the total is
    // 256.
    const int32_t w = grid.resolution.width, h = grid.resolution.height;
#pragma omp parallel for schedule(static) if (worth_threads(w, h))
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const bool masked = *mask.at(x, y) > 0.0f;
            // Without `all`, an unmasked cell is copied unchanged, and only masked cells are
            // smoothed.
            if (!all && !masked) {
                *out.at(x, y) = *grid.at(x, y);
                continue;
            }
            T sum{};
            float weight = 0.0f;
            for (int32_t j = -1; j <= 1; ++j) {
                for (int32_t i = -1; i <= 1; ++i) {
                    const int32_t cx = clamp_index(x + i, w - 1), cy = clamp_index(y + j, h - 1);
                    // The test is written as `!(m > 0)`, so a NaN mask value counts as unmasked,
                    // just as zero and negative values do.
                    if (!(*mask.at(cx, cy) > 0.0f)) continue;
                    const float wt = neighbour_weight(i, j, 21.0f, 31.0f, 48.0f * centre);
                    sum = sum + *grid.at(cx, cy) * wt;
                    weight += wt;
                }
            }
            // Take an unmasked cell whose only masked neighbour is the one to its right. Then sum
            // = 31 * v and weight = 31, so the cell gets v * outside. If no cell in the window is
            // masked, `zero_empty` decides between T{} and the old value.
            if (weight > 0.0f) {
                const float scale = (masked ? 1.0f : outside) / weight;
                *out.at(x, y) = sum * scale;
            } else {
                *out.at(x, y) = zero_empty ? T{} : *grid.at(x, y);
            }
        }
    }
}

}  // namespace

// Only cells with a positive carve and zero river flow change. Such a cell gets a carve that puts
// base + carve at the weighted mean of its 3 x 3 window's base + carve. The weights sum to about
// 1, so a flat surface keeps its carve.
void Hydrology::smooth_raised_carve(const Map<float>& in, const Map<float>& base, const Map<float>& river_flow,
                                    Map<float>& out) {
    constexpr float centre = 0.20325203f, edge = 0.12398374f, corner = 0.07520325f;
    const int32_t w = in.resolution.width, h = in.resolution.height;
#pragma omp parallel for schedule(static) if (worth_threads(w, h))
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const float c = *in.at(x, y);
            // A NaN carve fails `c > 0` and is copied unchanged, as are cells on a river.
            if (!(c > 0.0f && *river_flow.at(x, y) == 0.0f)) {
                *out.at(x, y) = c;
                continue;
            }
            // A raised carve away from rivers relaxes towards its neighbours' surface.
            float sum = 0.0f;
            for (int32_t j = -1; j <= 1; ++j) {
                for (int32_t i = -1; i <= 1; ++i) {
                    const int32_t cx = clamp_index(x + i, w - 1), cy = clamp_index(y + j, h - 1);
                    sum += neighbour_weight(i, j, corner, edge, centre) * (*base.at(cx, cy) + *in.at(cx, cy));
                }
            }
            *out.at(x, y) = sum - *base.at(x, y);
        }
    }
}

void Hydrology::deepen_channels(Level& level) {
    const int32_t n = level.size();
    // k is -0.02 / n. For n = 512 and flow 100, the carve falls by 0.0000390625 * 10, about
    // 0.00039. Coarser levels have smaller n and so get deeper cuts per unit of flow.
    const float k = 4.0f * (-0.005f / float(n));
#pragma omp parallel for schedule(static) if (worth_threads(n, n))
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) *level.carve->at(x, y) += k * std::sqrt(*level.river_flow->at(x, y));
}

void Hydrology::normalize_directions(Map<float2>& directions) {
    const int32_t w = directions.resolution.width, h = directions.resolution.height;
#pragma omp parallel for schedule(static) if (worth_threads(w, h))
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            float2& v = *directions.at(x, y);
            // A zero vector has no direction, and dividing it by its zero length would give NaNs,
            // so it stays zero.
            if (v.x == 0.0f && v.y == 0.0f) continue;
            const float length = std::sqrt(v.x * v.x + v.y * v.y);
            v = normalize_by_max_component(float2(v.x / length, v.y / length));
        }
    }
}

// Each cell points towards its flood parent. It stores the offset's step code in `downstream` and
// a unit vector towards the parent in `flow_direction`. The height difference m only scales the
// vector before it is normalised, so in effect it only decides whether the vector is zero: equal
// heights give no direction.
void Hydrology::drainage_directions(Level& level) {
    const int32_t n = level.size();
    const Map<float>& h = *level.heights;
    const Map<int2>& parent = *level.parent;
    Map<float2>& directions = *level.flow_direction;
    // This runs before the next line dereferences `level.downstream`.
    level.prepare_downstream();
    Map<uint8_t>& downstream = *level.downstream;
#pragma omp parallel for schedule(static) if (worth_threads(n, n))
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t l = 0; l < n; ++l) {
            const int2 p = *parent.at(l, j);
            const int32_t x = p.x, y = p.y;
            *downstream.at(l, j) = downstream_code(x - l, y - j);
            // The flood adds one term to a zero vector per queued cell; the same sums here.
            float2 f(0.0f);
            // A cell that is its own parent, such as a border cell the flood never queued, keeps
            // the zero vector.
            if (x != l || y != j) {
                const float m = std::fabs(*h.at(x, y) - *h.at(l, j));
                // Axis steps get twice the weight of each diagonal component. A diagonal step to
                // (l + 1, j + 1) normalises to about (0.707, 0.707) before
                // `normalize_by_max_component`.
                if (j == y) {
                    f.x = 0.0f + float(x - l) * 2.0f * m;
                } else if (l == x) {
                    f.y = 0.0f + float(y - j) * 2.0f * m;
                } else {
                    f.x = 0.0f + float(x - l) * m;
                    f.y = 0.0f + float(y - j) * m;
                }
                if (f.x != 0.0f || f.y != 0.0f) {
                    const float length = std::sqrt(f.x * f.x + f.y * f.y);
                    f = normalize_by_max_component(float2(f.x / length, f.y / length));
                }
            }
            *directions.at(l, j) = f;
        }
    }
}

namespace {
// The grid a pass writes before it replaces `grid`: the spare when given (made when missing),
// so repeated passes reuse one buffer instead of faulting in fresh pages each time.
template <class T>
Map<T>& output_for(const Map<T>& grid, std::unique_ptr<Map<T>>& own, std::unique_ptr<Map<T>>* spare) {
    // With a spare, the spare is both the output and the buffer that later gets the old grid. A
    // missing buffer, or one of another resolution, is reallocated.
    std::unique_ptr<Map<T>>& out = spare ? *spare : own;
    if (!out || out->resolution != grid.resolution) out = std::make_unique<Map<T>>(grid.resolution);
    return *out;
}

template <class T>
void replace(std::unique_ptr<Map<T>>& grid, std::unique_ptr<Map<T>>& own, std::unique_ptr<Map<T>>* spare) {
    // After the swap, `grid` holds the newly written map and the old one sits in the spare, ready
    // for the next pass. Without a spare the old grid goes into `own` and is freed when the caller
    // returns.
    std::swap(grid, spare ? *spare : own);
}
}  // namespace

void Hydrology::smooth_masked(std::unique_ptr<Map<float>>& grid, const Map<float>& mask, bool all, bool zero_empty,
                              float centre, float outside, std::unique_ptr<Map<float>>* spare) {
    std::unique_ptr<Map<float>> own;
    smooth_masked_into(*grid, mask, all, zero_empty, centre, outside, output_for(*grid, own, spare));
    replace(grid, own, spare);
}

void Hydrology::smooth_masked(std::unique_ptr<Map<float2>>& grid, const Map<float>& mask, bool all, bool zero_empty,
                              float centre, float outside, std::unique_ptr<Map<float2>>* spare) {
    std::unique_ptr<Map<float2>> own;
    smooth_masked_into(*grid, mask, all, zero_empty, centre, outside, output_for(*grid, own, spare));
    replace(grid, own, spare);
}

void Hydrology::smooth_water_surface(const Map<float>& mask, std::unique_ptr<Map<float>>& surface,
                                     const Map<float>& heights, std::unique_ptr<Map<float>>* spare) {
    const Map<float>& s = *surface;
    std::unique_ptr<Map<float>> own;
    // The output is fetched before the loop and `surface` is swapped only after the loop, so every
    // cell reads the old surface.
    Map<float>* const out = &output_for(s, own, spare);
    const int32_t w = s.resolution.width, h = s.resolution.height;
#pragma omp parallel for schedule(static) if (worth_threads(w, h))
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // The result never rises above the terrain minus 0.00001, so the water stays just
            // below ground.
            const float cap = *heights.at(x, y) - 0.00001f;
            const float l = *s.at(x, y);
            float result;
            if (*mask.at(x, y) != 0.0f) {
                float sum = 0.0f, weight = 0.0f;
                for (int32_t j = -1; j <= 1; ++j) {
                    for (int32_t i = -1; i <= 1; ++i) {
                        const int32_t cx = clamp_index(x + i, w - 1), cy = clamp_index(y + j, h - 1);
                        if (!(*mask.at(cx, cy) > 0.0f)) continue;
                        const float wt = neighbour_weight(i, j, 21.0f, 31.0f, 12.0f);
                        sum += wt * *s.at(cx, cy);
                        weight += wt;
                    }
                }
                // When the window holds no masked cell, the old level stays, still uncapped.
                result = weight > 0.0f ? std::min(sum / weight, cap) : l;
            } else {
                // Off the rivers the surface may only sink towards lower neighbours.
                float corners = 0.0f, edges = 0.0f;
                for (int32_t j = -1; j <= 1; ++j) {
                    for (int32_t i = -1; i <= 1; ++i) {
                        if (i == 0 && j == 0) continue;
                        const int32_t cx = clamp_index(x + i, w - 1), cy = clamp_index(y + j, h - 1);
                        // Each neighbour is capped at the cell's own level l, so u <= l. If every
                        // neighbour is higher, u = (84l + 124l + 12l) / 220 = l, and the cell
                        // keeps its level.
                        const float v = std::min(*s.at(cx, cy), l);
                        if (i != 0 && j != 0)
                            corners += v;
                        else
                            edges += v;
                    }
                }
                const float u = (21.0f * corners + 31.0f * edges + 12.0f * l) / 220.0f;
                result = std::min(std::min(cap, u), l);
            }
            *out->at(x, y) = result;
        }
    }
    replace(surface, own, spare);
}

void Hydrology::smooth_banks(const Map<float>& heights, const Map<float>& river_flow, const Map<float>& surface,
                             Map<float>& out) {
    const int32_t w = heights.resolution.width, h = heights.resolution.height;
#pragma omp parallel for schedule(static) if (worth_threads(w, h))
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            float flow_sum = 0.0f, corners = 0.0f, edges = 0.0f;
            for (int32_t j = -1; j <= 1; ++j) {
                for (int32_t i = -1; i <= 1; ++i) {
                    const int32_t cx = clamp_index(x + i, w - 1), cy = clamp_index(y + j, h - 1);
                    flow_sum += *river_flow.at(cx, cy);
                    if (i == 0 && j == 0) continue;
                    if (i != 0 && j != 0)
                        corners += *heights.at(cx, cy);
                    else
                        edges += *heights.at(cx, cy);
                }
            }
            const float hc = *heights.at(x, y);
            // The blend factor m grows with the flow summed over the 3 x 3 window and is capped at
            // 1. A sum of 10 gives m = 0.4, and a window with no flow gives m = 0, leaving the
            // cell unchanged.
            const float m = std::min(25.0f, flow_sum) * 0.04f;
            // The weights are 21 at corners, 31 at edges and 48 at the centre, which sum to 256,
            // so this is a weighted mean of the cell's neighbourhood.
            float t = (21.0f * corners + 31.0f * edges + 48.0f * hc) / 256.0f;
            const float f = *river_flow.at(x, y);
            const float sv = *surface.at(x, y);
            // Banks are pulled towards their neighbours but never across the water surface.
            if (f <= 0.0f ? t < sv : t > sv) t = hc;
            *out.at(x, y) = (1.0f - m) * hc + m * t;
        }
    }
}

}  // namespace hydrology
