// Hydrological correction: breaches closed depressions, coarse to fine, so the grid drains.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "hydrology/hydrology.h"
#include "hydrology/ring.h"

namespace hydrology {

namespace {
// Chains of different pits meet; a compare-and-swap minimum makes the deepest cut win
// whatever the thread order.
inline void atomic_min(float& cell, float value) {
    std::atomic_ref<float> a(cell);
    float current = a.load(std::memory_order_relaxed);
    while (value < current && !a.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
}

inline bool on_border(int2 q, int32_t n) { return q.x == 0 || q.y == 0 || q.x == n - 1 || q.y == n - 1; }

// Flags the pits among cells x0..x1 - 1 of row y (interior cells only): cells no higher than any of their eight
// neighbours, without all eight level with them (so lower than all, or level with the lowest
// of them). Branch-free, so the row vectorises: which neighbour first decides a cell is a coin
// toss to the branch predictor. A NaN anywhere in the window fails a comparison, so no pit.
void mark_pits(const Map<float>& h, int32_t y, int32_t x0, int32_t x1, uint8_t* pit) {
    for_each_ring(h, y, x0, x1, [&](int32_t x, float c, const Ring& ring) {
        const bool none_below = ring.fold(true, [c](bool all, float v) { return all & (c <= v); });
        const bool some_above = ring.fold(false, [c](bool any, float v) { return any | (v != c); });
        pit[x - x0] = uint8_t(none_below & some_above);
    });
}

// Level (step 0) or falling (step < 0) channel along the parent chain until it meets a cell
// below the running channel height, or the border.
void breach_flat(const Level& level, int2 pit, float step) {
    const int32_t n = level.size();
    const Map<float>& h = *level.heights;
    float c = *h.at(pit);
    int2 q = pit;
    for (;;) {
        q = *level.parent->at(q);
        const float hq = *h.at(q);
        if (c > hq) return;
        atomic_min(*level.carve->at(q), c - hq);
        if (on_border(q, n)) return;
        c += step;
    }
}

// Sloped channel: ends where the mean descent from the pit stops getting steeper (or at
// the border), then falls linearly towards that cell, scaled by the profile.
void breach_sloped(const Level& level, int2 pit, float profile) {
    const int32_t n = level.size();
    const Map<float>& h = *level.heights;
    const float c = *h.at(pit);
    float f = c;
    float steepest = 0.0f;
    int32_t steps = 0;
    int2 q = pit;
    for (int32_t k = 1;; ++k) {
        q = *level.parent->at(q);
        f = *h.at(q);
        steps = k;
        if (on_border(q, n)) {
            f = std::min(c, f);
            break;
        }
        if (f < c) {
            // k >= 2 here: the first chain cell neighbours the pit and is never below it.
            const float s = (f - c) / float(k - 1);
            if (s > steepest) break;
            steepest = s;
        }
    }
    const float fall = f - c;
    q = pit;
    for (int32_t k = 1; k <= steps; ++k) {
        q = *level.parent->at(q);
        const float hq = *h.at(q);
        const float target = c + float(k) * fall / float(steps) * profile;
        atomic_min(*level.carve->at(q), std::min(hq, target) - hq);
    }
}
}  // namespace

void Hydrology::breach_pits(Level& level) {
    const int32_t n = level.size();
    const float profile = correction.breach_profile;
    const float step = profile < 0.0f ? -0.005f / float(n) : 0.0f;
    // Pits are flagged a stretch of a row at a time, so the flags stay in a stack buffer.
    constexpr int32_t stretch = 256;
#pragma omp parallel for schedule(static) if (worth_threads(n, n))
    for (int32_t y = 1; y < n - 1; ++y) {
        for (int32_t x0 = 1; x0 < n - 1; x0 += stretch) {
            const int32_t x1 = std::min(x0 + stretch, n - 1);
            uint8_t pit[stretch];
            mark_pits(*level.heights, y, x0, x1, pit);
            for (int32_t x = x0; x < x1; ++x) {
                if (!pit[x - x0]) continue;
                if (profile > 0.0f)
                    breach_sloped(level, int2(x, y), profile);
                else
                    breach_flat(level, int2(x, y), step);
            }
        }
    }
}

void Hydrology::hydrological_correction(float* grid, int32_t size) {
    flood_pass = -1;
    noise_enabled = false;
    // Carve and scratch come at each level's turn, after the flood's maps are gone, so a
    // level never holds its parents beside more than one full grid.
    build_root(size, grid, true);
    add_work(double(size) * double(size));
    build_coarser_levels(capped_level_count(size, level_count_estimate(size, 2.0)));

    for (;;) {
        Level& level = *current_level;
        raise_single_pits(level);
        seed_border(level);
        flood(level, false);
        // Breaching follows parents only.
        level.release_visit_state();
        level.prepare_work_maps();
        breach_pits(level);
        level.release_flood_maps();
        level.prepare_scratch();
        if (level.has_coarser) {
            min_blur(*level.carve, *level.scratch);
            min_blur(*level.scratch, *level.carve);
        } else {
            min_blur(*level.carve, *level.scratch);
            copy_grid(*level.scratch, *level.carve);
        }

        const int32_t rows = level.size(), cols = level.size();
        if (level.level_index > 0) {
#pragma omp parallel for schedule(static) if (worth_threads(rows, cols))
            for (int32_t y = 0; y < rows; ++y)
                for (int32_t x = 0; x < cols; ++x) *level.heights->at(x, y) += *level.carve->at(x, y);
            level.reconstruct_finer();
            delete_current_level();
            // A spent residual kept for scratch would sit beside the next flood's parents.
            current_level->release_residuals();
            continue;
        }
        // The root's heights are the host grid.
#pragma omp parallel for schedule(static) if (worth_threads(rows, cols))
        for (int32_t y = 0; y < rows; ++y) {
            for (int32_t x = 0; x < cols; ++x) {
                float& v = *level.heights->at(x, y);
                v = std::max(0.0f, v + *level.carve->at(x, y));
            }
        }
        delete_current_level();
        return;
    }
}

}  // namespace hydrology
