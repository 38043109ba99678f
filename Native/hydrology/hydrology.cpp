#include "hydrology/hydrology.h"
#include "hydrology/ring.h"

#include <algorithm>
#include <bit>
#include <cstdint>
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

namespace {
// Cells x0..x1 - 1 of row y of g, each raised to just below its lowest neighbour when it lies
// below all eight, into `out`. Branch-free, so the stretch vectorises; a NaN in the window fails
// a comparison and leaves the cell as it is.
void raised_stretch(const Map<float>& g, int32_t y, int32_t x0, int32_t x1, float* out) {
    for_each_ring(g, y, x0, x1, [&](int32_t x, float c, const Ring& ring) {
        const bool below_all = ring.fold(true, [c](bool all, float v) { return all & (c < v); });
        // Exact in any order where it is used: below all eight means none is NaN.
        const float lowest = ring.fold(ring.v0, [](float low, float v) { return v < low ? v : low; });
        // Worked out for every cell and picked by a bit mask: under trapping maths the compiler
        // keeps a conditional float operation as a branch, and the loop would not vectorise.
        const float raised = (lowest - c) * 0.99999f + c;
        const uint32_t keep = 0u - uint32_t(below_all);
        out[x - x0] = std::bit_cast<float>((std::bit_cast<uint32_t>(raised) & keep) | (std::bit_cast<uint32_t>(c) & ~keep));
    });
}

void raise_pits_of_row(Map<float>& g, int32_t y) {
    // A raised cell stays no higher than its lowest neighbour, so no neighbour of it becomes or
    // stops being a pit: a stretch worked out before it is written equals the cell-by-cell sweep.
    constexpr int32_t stretch = 256;
    const int32_t n = g.resolution.width;
    float raised[stretch];
    for (int32_t x0 = 1; x0 < n - 1; x0 += stretch) {
        const int32_t x1 = std::min(x0 + stretch, n - 1);
        raised_stretch(g, y, x0, x1, raised);
        std::copy(raised, raised + (x1 - x0), g.at(x0, y));
    }
}
}  // namespace

void Hydrology::raise_single_pits(Level& level) {
    const int32_t n = level.size();
    // Rows three apart never read each other's cells, so each phase writes in place without
    // a race, and the result equals one sequential sweep.
    for (int32_t phase = 1; phase <= 3; ++phase) {
#pragma omp parallel for schedule(static) if (worth_threads(n, n / 3))
        for (int32_t y = phase; y < n - 1; y += 3) {
            raise_pits_of_row(*level.heights, y);
            if (level.noise_enabled) raise_pits_of_row(*level.base_heights, y);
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
        // `out` is never `in`; the compiler cannot know it, and would not vectorise.
#pragma omp simd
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
