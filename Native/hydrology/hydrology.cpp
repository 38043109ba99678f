#include "hydrology/hydrology.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hydrology {

namespace {
inline int32_t clamp_index(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

// Raises cell (x, y) of g to just below its lowest neighbour when it lies below all eight.
inline void raise_pit_in(Map<float>& g, int32_t x, int32_t y) {
    float* centre = g.at(x, y);
    const float c = *centre;
    float lowest = std::numeric_limits<float>::infinity();
    // Unrolled: every trace step tests its cell on two grids.
#pragma GCC unroll 3
    for (int32_t j = -1; j <= 1; ++j) {
        const float* row = centre + int64_t(j) * g.width;
#pragma GCC unroll 3
        for (int32_t i = -1; i <= 1; ++i) {
            if (i == 0 && j == 0) continue;
            const float v = row[i];
            // Not below this neighbour: nothing changes, whatever the others hold.
            if (!(c < v)) return;
            lowest = v < lowest ? v : lowest;
        }
    }
    *centre = (lowest - c) * 0.99999f + c;
}
}  // namespace

double level_count_estimate(int32_t size, double extra) {
    return std::log(double(size)) / double(0.6931472f) - 3.0 + extra;
}

int32_t capped_level_count(int32_t size, double count) {
    // Every level below the root halves the size; the coarsest must keep 2 x 2 cells.
    int32_t most = 1;
    while ((size >> most) >= 2) ++most;
    if (!(count > 0.0)) return 0;
    if (count >= double(most)) return most;
    return int32_t(count);
}

Hydrology::Hydrology(const InteropBridge& bridge) : ProgressReporter(bridge) { create_random_directions(1); }

Hydrology::~Hydrology() = default;

void Hydrology::create_random_directions(int32_t seed) {
    random.seed(seed);
    for (auto& d : directions) {
        const int r1 = random.next();
        const int r2 = random.next();
        float y = 2.0f * float(r1 % 256) / 255.0f - 1.0f;
        float x = 2.0f * float(r2 % 256) / 255.0f - 1.0f;
        if (x * x + y * y > 0.0f) {
            const float m = std::max(std::fabs(x), std::fabs(y));
            x /= m;
            y /= m;
        }
        d = float2(x, y);
    }
}

Level& Hydrology::build_root(int32_t size, float* grid, bool work_maps_on_demand) {
    levels_.clear();
    levels_.push_back(std::make_unique<Level>(size, grid, noise_enabled, work_maps_on_demand));
    current_level = levels_.back().get();
    return *current_level;
}

void Hydrology::build_coarser_levels(int32_t level_count) {
    for (int32_t i = 1; i < level_count; ++i) {
        levels_.push_back(std::make_unique<Level>(*levels_.back()));
        add_work(double(levels_.back()->resolution.cells()));
    }
    levels_.back()->has_coarser = false;
    current_level = levels_.back().get();
}

void Hydrology::delete_current_level() {
    levels_.pop_back();
    current_level = levels_.empty() ? nullptr : levels_.back().get();
}

void Hydrology::raise_single_pit(Level& level, int32_t x, int32_t y) {
    raise_pit_in(*level.heights, x, y);
    if (level.noise_enabled) raise_pit_in(*level.base_heights, x, y);
}

void Hydrology::raise_single_pits(Level& level) {
    const int32_t n = level.size();
    // Rows three apart never read each other's cells, so each phase writes in place without
    // a race, and the result equals one sequential sweep.
    for (int32_t phase = 1; phase <= 3; ++phase) {
#pragma omp parallel for schedule(static) if (worth_threads(n, n / 3))
        for (int32_t y = phase; y < n - 1; y += 3) {
            for (int32_t x = 1; x < n - 1; ++x) raise_single_pit(level, x, y);
        }
    }
}

void Hydrology::min_blur(const Map<float>& in, Map<float>& out) {
    constexpr float centre = 0.20325203f, edge = 0.12398374f, corner = 0.07520325f;
    const int32_t w = in.resolution.width, h = in.resolution.height;
#pragma omp parallel for schedule(static) if (worth_threads(w, h))
    for (int32_t y = 0; y < h; ++y) {
        const float* up = in.at(0, clamp_index(y - 1, h - 1));
        const float* row = in.at(0, y);
        const float* down = in.at(0, clamp_index(y + 1, h - 1));
        float* target = out.at(0, y);
        const auto blur = [&](int32_t x, int32_t xa, int32_t xb) {
            const float m = corner * up[xa] + edge * up[x] + corner * up[xb] + edge * row[xa] + centre * row[x] +
                            edge * row[xb] + corner * down[xa] + edge * down[x] + corner * down[xb];
            target[x] = std::min(row[x], m);
        };
        // Only the edge columns clamp; the rest reads its neighbours directly.
        blur(0, 0, clamp_index(1, w - 1));
        for (int32_t x = 1; x < w - 1; ++x) blur(x, x - 1, x + 1);
        if (w > 1) blur(w - 1, w - 2, w - 1);
    }
}

void Hydrology::copy_grid(const Map<float>& in, Map<float>& out) {
    const int32_t w = in.resolution.width, h = in.resolution.height;
#pragma omp parallel for schedule(static) if (worth_threads(w, h))
    for (int32_t y = 0; y < h; ++y) std::copy_n(in.at(0, y), w, out.at(0, y));
}

}  // namespace hydrology
