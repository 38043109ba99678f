// The whole GPU erosion run as plain loops: parameter preparation, the level schedule, rounds of
// spawned particles traced and rendered until none is live, shaping, and the fold of each level
// into the next finer one, built on the per-stage twins of naive_erosion.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <velun/erosion.h>

#include "gpu_erosion/naive_erosion.h"

namespace naive {

// The 32 unit vectors at angles (1/32)(2 pi i), shuffled front to back with mt19937 draws
// accepted by the rejection rule of the draw.
inline std::vector<std::pair<float, float>> shuffled_directions(int seed) {
    const uint32_t count = 32;
    std::vector<std::pair<float, float>> d(count);
    for (uint32_t i = 0; i < count; ++i) {
        const float a = (1.0f / float(count)) * (6.2831855f * float(i));
        d[i] = {std::cos(a), std::sin(a)};
    }
    std::mt19937 mt{static_cast<uint32_t>(seed)};
    for (uint32_t t = 1; t < count; ++t) {
        const uint32_t n = t + 1;
        uint32_t v;
        do {
            v = uint32_t(mt());
        } while (!(v / n < 4294967295u / n || 4294967295u % n == t));
        const uint32_t j = v % n;
        if (j != t) std::swap(d[t], d[j]);
    }
    return d;
}

// base^(x - 1/r + e^(-r x) / r), one fused multiply-add inside.
inline float schedule(float x, float r, float inverse_r, float ln_base) {
    return std::exp(ln_base * std::fma(std::exp(-r * x), inverse_r, x - inverse_r));
}

struct RunResult {
    Grid<float> heights, flow_map, deposition, erosion;
    std::vector<int> rounds;  // per level eroded, coarsest first
};

// The magic-kernel halving does not fix its order of additions, so the twin takes the
// library's (checked against its own twin in the resampling tests).
using Halving = std::function<Grid<float>(const Grid<float>&)>;

inline RunResult run(const Grid<float>& terrain, const ParallelErosionParameters& p, const Halving& halve) {
    // Parameter preparation.
    float b = p.feature_size * (1.0f / p.extent);
    if (b > 0.2f) b = 0.36666667f - 0.16666667f / std::fma(6.0f, b, -0.20000005f);
    const float feature_size = b * p.extent;
    const float Q = std::log2((feature_size * 0.5f) * (float(p.width) * (1.0f / p.extent)));
    const float shape_offset =
        (p.shape_scale == 0.0f || std::isnan(p.shape_scale)) ? 100.0f : std::log2(1.0f / p.shape_scale);
    const int L = int(std::ceil(Q));
    const float v = Q >= 1.0f ? Q : std::exp(Q - 1.0f);
    float g = v - std::floor(v);
    if (g == 0.0f) g = 1.0f;
    auto x_of = [g](int i, float a) { return std::fmax(0.0f, g + (float(i) - a)); };

    RenderConstants k{};
    k.erosion_strength = p.erosion_strength;
    k.steep_factor = p.steep_factor;
    k.low_slope_deposit = p.low_slope_deposit;
    k.band_deposit = p.band_deposit;
    k.carry_blend = p.carry_blend;
    k.tan_steep = std::tan(0.017453294f * p.steep_angle);
    k.tan_low_slope = std::tan(0.017453294f * p.low_slope_angle);
    k.tan_band = std::tan(0.017453294f * p.band_angle);
    const auto directions = shuffled_directions(p.seed);

    // The pyramid, finest first; each finer level keeps what its coarser copy loses.
    struct Level {
        Grid<float> heights, deposition, erosion, detail;
    };
    std::vector<Level> levels(1);
    levels[0].heights = terrain;
    for (int l = 1; l < L; ++l) {
        Level coarse;
        coarse.heights = halve(levels[size_t(l - 1)].heights);
        levels[size_t(l - 1)].detail = detail(levels[size_t(l - 1)].heights, coarse.heights);
        levels.push_back(std::move(coarse));
    }
    for (Level& l : levels) {
        l.deposition = Grid<float>(l.heights.rows, l.heights.cols);
        l.erosion = Grid<float>(l.heights.rows, l.heights.cols);
    }

    RunResult out;
    TraceGrids trace_grids(0, 0);
    for (int i = 0; i < int(levels.size()); ++i) {
        Level& level = levels[levels.size() - 1 - size_t(i)];
        const int rows = level.heights.rows, cols = level.heights.cols;
        const float round_factor = schedule(x_of(i, 3.5f), 0.75f, 1.3333334f, -0.6931472f);
        const int rounds = int(std::ceil((p.rounds_factor * (i > 0 ? 1.0f : g)) * round_factor));
        out.rounds.push_back(rounds);
        k.level_strength = p.erosion_strength * schedule(x_of(i, 2.0f), 1.2f, 0.8333333f, -0.5108256f);
        const float shape_x = std::fmax(0.0f, g + (float(i - 1) - shape_offset));
        const ShapeConstants shaping{p.extent / (float(cols) * p.height_scale), p.shape_weight,
                                     std::fmax(schedule(x_of(i, 1.0f), 10.0f, 0.1f, 0.6931472f), 1.0f),
                                     p.shape_amount * schedule(shape_x, 10.0f, 0.1f, -0.9162907f)};
        k.cell_scale = shaping.cell_scale;
        k.slope_scale = 1.0f / k.cell_scale;
        int64_t batch = (int64_t(rows) * int64_t(cols)) >> 8;
        if (batch < 2) batch = 1;
        const uint32_t n = uint32_t(batch);

        trace_grids = TraceGrids(rows, cols);
        LevelGrids grids(level.heights);
        grids.deposition = level.deposition;
        grids.erosion = level.erosion;
        std::vector<Particle> particles(n);
        for (int r = 0; r < rounds; ++r) {
            std::vector<uint32_t> live(n);
            for (uint32_t j = 0; j < n; ++j) {
                particles[j] = spawned(uint32_t(r) * n + j, rows, cols, p.seed);
                live[j] = j;
            }
            while (!live.empty()) {
                std::vector<uint32_t> next;
                for (uint32_t j : live)
                    if (trace(particles[j], grids.heights, trace_grids, directions)) next.push_back(j);
                grids.visits = trace_grids.visits;
                render(particles, live, grids, k);
                trace_grids.visits = grids.visits;
                live = std::move(next);
            }
            if (p.shape_amount > 0.0f) shape(grids.heights, grids.erosion, shaping);
        }
        level.heights = grids.heights;
        level.deposition = grids.deposition;
        level.erosion = grids.erosion;

        if (i + 1 < int(levels.size())) {
            Level& finer = levels[levels.size() - 2 - size_t(i)];
            Folded f = reconstruct(level.heights, level.deposition, level.erosion, finer.detail, shaping.cell_scale);
            finer.heights = std::move(f.heights);
            finer.deposition = std::move(f.deposition);
            finer.erosion = std::move(f.erosion);
        }
    }

    out.heights = levels[0].heights;
    out.deposition = levels[0].deposition;
    out.erosion = levels[0].erosion;
    out.flow_map = trace_grids.flow_map;
    for (float& f : out.flow_map.v) f = std::isnan(f) ? 1.0f : std::fmin(0.001f * f, 1.0f);
    return out;
}

}  // namespace naive
