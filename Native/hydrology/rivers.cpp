// River generation: sources, the pyramid of floods and traces, and the final water surface,
// beds and banks.
#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>

#include "hydrology/hydrology.h"
#include "hydrology/simplex_noise.h"

namespace hydrology {

namespace {
// Written to the red and green direction channels where no flow vector exists, and to the blue
// channel of every cell.
constexpr float off_river_direction = 0.5019608f;

// Trace counts come from host floats; a huge or non-finite product must not overflow.
inline int32_t saturating_count(float v) {
    // NaN, zero and negative values all give zero traces. Values of float(INT_MAX), which is 2^31,
    // or more give INT_MAX. Everything else truncates, so 3.9 gives 3.
    if (!(v > 0.0f)) return 0;
    if (v >= float(INT_MAX)) return INT_MAX;
    return int32_t(v);
}

// Visits every cell of an n x n grid, with rows shared among threads when `worth_threads` allows.
// Because of that, `body` may only write the cell it is given.
template <class Body>
void for_each_cell(int32_t n, Body&& body) {
#pragma omp parallel for schedule(static) if (worth_threads(n, n))
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x) body(x, y);
}
}  // namespace

// Each attempt always draws three numbers, even when the weights reject it, so the stream advances
// the same way with or without weights. Sources are stored as fractions of the grid size.
void Hydrology::draw_sources(int32_t size, const float* source_weights) {
    sources.clear();
    for (int32_t i = 0; i < rivers.source_count; ++i) {
        const float r1 = float(random.next()) / 32768.0f;
        const float r2 = float(random.next()) / 32768.0f;
        const float r3 = float(random.next()) / 32768.0f;
        if (source_weights) {
            // r < 1, so both indices lie inside the grid.
            const int64_t ix = int64_t(r1 * float(size)), iy = int64_t(r2 * float(size));
            // A weight of 0.5 keeps a source when r3 < 0.5005. A weight of 1 or more always keeps
            // it, and a NaN weight never does.
            if (!(1.001f * source_weights[ix + iy * int64_t(size)] > r3)) continue;
        }
        sources.emplace_back(r1, r2);
    }
}

void Hydrology::generate_rivers(int32_t size, float* heights, const float* source_weights) {
    noise_enabled = true;
    flood_pass = -1;

    // This uses the variation before it is remapped below. A variation of 0.5 gives 0.25 * 0.0375
    // + 0.005 = 0.014375.
    const float noise_strength = rivers.variation * rivers.variation * 0.025f * 1.5f + 0.005f;
    if (rivers.variation > 0.0f) {
        path.reserve(size_t(size));
        // The remap sends 0 to 0 and 1 to 1, and 0.5 to (e^2 - 1) / (e^4 - 1), about 0.119. This
        // remapped value is what the tracing reads from `rivers.variation`.
        rivers.variation = (std::exp(4.0f * rivers.variation) - 1.0f) / (std::exp(4.0f) - 1.0f);
    }
    // The fields are rescaled in place, and `trace_level` divides the 4000 back out for the root's
    // work share.
    rivers.river_density *= 4000.0f;

    create_random_directions(rivers.seed);
    // Reseeding here starts the source draws at the seed, whatever `create_random_directions`
    // consumed.
    random.seed(rivers.seed);
    draw_sources(size, source_weights);

    Level& root = build_root(size, heights, true);
    add_noise(root, noise_strength);

    // Suppose 100 sources are requested, 80 are kept and the density before scaling is 1. Then
    // share = 80 * 4000 / 4000 / 100 = 0.8, and (0.8 + 0.53) * 2 * size^2 units of work are
    // announced.
    double share = rivers.source_count > 0
                       ? double(sources.size()) * double(rivers.river_density) / 4000.0 / double(rivers.source_count)
                       : 0.0;
    // A density that traces nothing (negative or not a number) announces no trace work.
    if (!(share > 0.0)) share = 0.0;
    add_work((share + 0.53) * 2.0 * double(size) * double(size));
    build_coarser_levels(capped_level_count(size, level_count_estimate(size, double(rivers.extra_levels))));

    // Levels run from coarse to fine. Each level floods, traces, adds both carves to its heights,
    // and then calls `reconstruct_finer` before it is deleted.
    while (current_level->level_index > 0) {
        Level& level = *current_level;
        flood_drainage(level);
        level.prepare_work_maps();
        trace_level(level);
        for_each_cell(level.size(), [&](int32_t x, int32_t y) {
            *level.heights->at(x, y) += *level.carve->at(x, y);
            *level.base_heights->at(x, y) += *level.base_carve->at(x, y);
        });
        level.reconstruct_finer();
        delete_current_level();
        current_level->release_residuals();
    }

    flood_drainage(root);
    // The root's traces follow its parents through the step codes alone.
    root.release_parents();
    root.prepare_work_maps();
    flow_vectors = block_map(root.resolution, flow_vectors_block_);
    // Every cell of the flow vectors starts at zero before the root trace, because
    // `write_directions` later smooths every cell.
    zero_by_team(*flow_vectors);
    trace_level(root);

    write_directions(root);
    finish_beds_and_banks(root);
    delete_current_level();
    progress(100.0);
}

void Hydrology::flood_drainage(Level& level) {
    // The border parents are written after `seed_border` and before the flood.
    seed_border(level);
    // The flood gives a parent only to the cells it queues; a border cell it never queues
    // points at itself, which no flood parent does.
    const int32_t n = level.size();
    Map<int2>& parent = *level.parent;
    // The top and bottom rows are set in full. The column loop then skips the four corners, which
    // are already set.
    for (int32_t x = 0; x < n; ++x) {
        *parent.at(x, 0) = int2(x, 0);
        *parent.at(x, n - 1) = int2(x, n - 1);
    }
    for (int32_t y = 1; y < n - 1; ++y) {
        *parent.at(0, y) = int2(0, y);
        *parent.at(n - 1, y) = int2(n - 1, y);
    }
    flood(level, false);
    // Swapping with an empty vector releases the heap's capacity, which `clear()` would keep.
    std::vector<HeapEntry>().swap(level.heap);
    level.release_visit_state();
    drainage_directions(level);
}

void Hydrology::add_noise(Level& root, float strength) {
    const int32_t size = root.size();
    // A frequency of 64 / size makes the grid span 64 noise units at any size.
    const simplex_fractal_noise noise(rivers.seed, 64.0f / float(size), 3);
#pragma omp parallel for schedule(static) if (worth_threads(size, size))
    for (int32_t y = 0; y < size; ++y) {
        float* row = root.base_heights->at(0, y);
        noise.fill_row(row, size, float(y), 0.0f);
        const float* h = root.heights->at(0, y);
        // The noisy height is written into `base_heights`, so the swap below needs no second grid.
        for (int32_t x = 0; x < size; ++x) row[x] = row[x] * strength + h[x];
    }
    // The noisy terrain is worked on; the host grid keeps the clean one.
    std::swap(root.heights, root.base_heights);
}

// Smooths the traced flow vectors into the direction grids; applies both carves.
void Hydrology::write_directions(Level& root) {
    const int32_t size = root.size();
    const Map<float>& flow = *root.river_flow;
    {
        // Every cell of the spare is written before it is read.
        std::unique_ptr<Map<float2>> spare = block_map(root.resolution, spare_block_);
        // Centre 0.25 gives weights 21, 31 and 12, summing to 220 over a full window. River flow
        // is the mask, so cells beside a river also take the plain mean (outside 1). Cells with no
        // river in their window keep their vector, since `zero_empty` is false.
        for (int i = 0; i < 8; ++i) smooth_masked(flow_vectors, flow, true, false, 0.25f, 1.0f, &spare);
    }

    for_each_cell(size, [&](int32_t x, int32_t y) {
        *root.heights->at(x, y) += *root.carve->at(x, y);
        float2 v = *flow_vectors->at(x, y);
        if (v.x != 0.0f || v.y != 0.0f) {
            // The encoding v * 0.5 + 0.5 maps components in -1..1 onto 0..1.
            v = normalize_by_max_component(v);
            *direction_r->at(x, y) = v.x * 0.5f + 0.5f;
            *direction_g->at(x, y) = v.y * 0.5f + 0.5f;
        } else {
            *direction_r->at(x, y) = off_river_direction;
            *direction_g->at(x, y) = off_river_direction;
        }
        *direction_b->at(x, y) = off_river_direction;
        float& bc = *root.base_carve->at(x, y);
        // Only the negative part of the clean terrain's carve is applied, so this step can lower
        // the terrain but never raise it.
        bc = std::min(bc, 0.0f);
        *root.base_heights->at(x, y) += bc;
    });
    flow_vectors.reset();
    flow_vectors_block_.reset();
    spare_block_.reset();
}

// Water surface, bed depth and banks on the clean carved terrain, written to the host.
void Hydrology::finish_beds_and_banks(Level& root) {
    const int32_t size = root.size();
    const Map<float>& flow = *root.river_flow;
    // From here `heights` is the clean carved terrain (the host grid), `carve` the noisy one's.
    std::swap(root.heights, root.base_heights);
    std::swap(root.carve, root.base_carve);
    // The noisy terrain and its carve are done with.
    root.base_heights.reset();
    root.base_carve.reset();
    Map<float>& h = *root.heights;
    Map<float>& carve = *root.carve;

    // Both grids start as the clean carved terrain. `carve` is reused as working space for the
    // river level.
    for_each_cell(size, [&](int32_t x, int32_t y) {
        *water_surface->at(x, y) = *h.at(x, y);
        *carve.at(x, y) = *h.at(x, y);
    });
    // Scratch is free until the banks: the smoothing passes write into it in turn.
    smooth_masked(root.carve, flow, true, true, 1.0f, 1.0f, &root.scratch);
    smooth_masked(root.carve, *root.carve, true, false, 1.0f, 1.0f, &root.scratch);
    Map<float>& river_level = *root.carve;  // mean terrain height along the rivers, 0 elsewhere

    for_each_cell(size, [&](int32_t x, int32_t y) {
        const float c = *river_level.at(x, y);
        // Rivers take the smoothed river level. Everywhere else the surface sits 0.00001 below the
        // terrain.
        if (c > 0.0f)
            *water_surface->at(x, y) = c;
        else
            *water_surface->at(x, y) -= 0.00001f;
    });

    auto surface = std::make_unique<Map<float>>(root.resolution);
    copy_grid(*water_surface, *surface);
    for (int i = 0; i < 5; ++i) smooth_water_surface(river_level, surface, h, &root.scratch);

    const float depth = rivers.depth;
    for_each_cell(size, [&](int32_t x, int32_t y) {
        const float f = *flow.at(x, y);
        *river_mask->at(x, y) = f > 0.0f ? 1.0f : 0.0f;
        // Take flow 100 and depth 1: 1 - e^-0.5 is about 0.393, so d is about 0.00197. Zero flow
        // gives d = 0, so beds are only cut where water flows.
        const float d = (1.0f - std::exp(-0.005f * f)) * depth * 0.005f;
        *river_depth->at(x, y) = d;
        if (d > 0.0f) *h.at(x, y) = *surface->at(x, y) - d;
    });

    for (int i = 0; i < 4; ++i) {
        // Each pass reads `h` and writes `scratch`, then the copy brings the result back into `h`,
        // so all cells of a pass see the same input.
        smooth_banks(h, flow, *surface, *root.scratch);
        copy_grid(*root.scratch, h);
    }

    const bool use_surface = rivers.use_water_surface != 0;
    for_each_cell(size, [&](int32_t x, int32_t y) {
        // Only if `use_water_surface` is set do river cells end at the water surface. Every result
        // is clamped to at least 0.
        const float v = use_surface && *flow.at(x, y) > 0.0f ? *surface->at(x, y) : *h.at(x, y);
        *h.at(x, y) = std::max(0.0f, v);
    });
}

void Hydrology::trace_level(Level& level) {
    const int32_t n = level.size();
    const size_t count = sources.size();
    const int32_t source_count = rivers.source_count;
    const float density = rivers.river_density;

    if (count > 0 && source_count > 0) {
        if (level.level_index > 0) {
            // Take 80 sources, a scaled density of 8000 and 100 requested sources. That gives 80 *
            // 8000 / 100 = 6400 traces, cycling through the sources 80 times each.
            const int32_t traces = saturating_count(float(count) * density / float(source_count));
            for (int32_t t = 0; t < traces; ++t) {
                const float2 s = sources[size_t(t) % count];
                // A start cell is the source fraction times n, truncated and clamped to n - 1.
                trace_river(level, std::min(n - 1, int32_t(float(n) * s.x)), std::min(n - 1, int32_t(float(n) * s.y)));
            }
        } else {
            // n / 512 is integer division, so n < 512 gives g = 0 and one trace per source. With n
            // = 1024, a scaled density of 4000 and 100 requested sources, g = 80.
            const float g = float(n / 512) * density / float(source_count);
            const int32_t traces = saturating_count(float(count) * std::max(1.0f, g));
            // Dividing by `traces` makes the per-trace advances add up to the trace share
            // announced in `generate_rivers`.
            double share = 2.0 * double(n) * double(n) * (double(density) / 4000.0) * double(count) /
                           double(source_count) / double(traces);
            if (!(share > 0.0)) share = 0.0;  // as announced: no trace work for a density <= 0
            for (int32_t t = 0; t < traces; ++t) {
                const float2 s = sources[size_t(t) % count];
                // Multiplying by n - 0.1 keeps the start below n.
                meander_river(level, (float(n) - 0.1f) * s.x, (float(n) - 0.1f) * s.y, t);
                advance(share);
            }
        }
    }
    if (level.level_index > 0) deepen_channels(level);
    // The smoothing reads none of the flood's maps; scratch takes their place.
    level.release_flood_maps();
    level.prepare_scratch();

    const int32_t p = flood_pass;
    if (!level.has_coarser) {
        min_blur(*level.carve, *level.scratch);
        copy_grid(*level.scratch, *level.carve);
        min_blur(*level.base_carve, *level.scratch);
        copy_grid(*level.scratch, *level.base_carve);
        return;
    }
    // `flood_pass` sets the strength of the clean-up. Passes above 2 repeat each blur pair twice,
    // and passes from 2 upwards also smooth raised carves.
    const int repeats = p > 2 ? 2 : 1;
    for (int i = 0; i < repeats; ++i) {
        // Blurs come in pairs (carve into scratch, then scratch back into carve), so each result
        // ends in the grid it started from.
        min_blur(*level.carve, *level.scratch);
        min_blur(*level.scratch, *level.carve);
    }
    if (p >= 2) {
        for (int i = 0; i < repeats; ++i) {
            smooth_raised_carve(*level.carve, *level.heights, *level.river_flow, *level.scratch);
            smooth_raised_carve(*level.scratch, *level.heights, *level.river_flow, *level.carve);
        }
    }
    for (int i = 0; i < repeats; ++i) {
        min_blur(*level.base_carve, *level.scratch);
        min_blur(*level.scratch, *level.base_carve);
    }
    if (p >= 2) {
        for (int i = 0; i < repeats; ++i) {
            smooth_raised_carve(*level.base_carve, *level.base_heights, *level.river_flow, *level.scratch);
            smooth_raised_carve(*level.scratch, *level.base_heights, *level.river_flow, *level.base_carve);
        }
    }
}

void Hydrology::trace_river(Level& level, int32_t x, int32_t y) {
    const int32_t n = level.size();
    Map<float>& h = *level.heights;
    Map<float>& hb = *level.base_heights;
    Map<float>& carve = *level.carve;
    Map<float>& base_carve = *level.base_carve;
    const bool record = rivers.variation > 0.0f;
    path.clear();

    // d and e are the water levels carried down the path on the noisy and clean terrain, starting
    // at the source's heights.
    float d = *h.at(x, y);
    float e = *hb.at(x, y);
    for (;;) {
        // Each point is recorded before the border test, so the path includes its last cell.
        if (record) path.push_back({x, y, d, e});
        if (x == 0 || y == 0 || x >= n - 1 || y >= n - 1) break;
        if (n >= 256) raise_single_pit(level, x, y);
        const int2 p = *level.parent->at(x, y);
        // A parent more than one cell away ends the trace.
        if (std::abs(p.x - x) > 1 || std::abs(p.y - y) > 1) break;

        const float m = *h.at(p);
        float& c = *carve.at(p);
        // The parent's carve is lowered so its carved height is at most d. With d = 10 and m = 12,
        // c <= -2 and the carved height is 10. With m = 8, c <= 0 and d becomes 8 + c.
        c = std::min(c, std::min(m, d) - m);
        *level.river_flow->at(p) += 1.0f;
        d = m + c;

        const float mb = *hb.at(p);
        float& cb = *base_carve.at(p);
        cb = std::min(cb, std::min(mb, e) - mb);
        e = mb + cb;
        x = p.x;
        y = p.y;
    }
    // The recorded path is only smoothed when variation is positive and the level has a coarser
    // one.
    if (record && level.has_coarser) smooth_path(level);
}

namespace {
// One pass of path smoothing over the recorded heights `hv` into `carve` over `heights`.
template <class Height>
void smooth_path_pass(const std::vector<PathPoint>& points, Height hv, const Map<float>& heights, Map<float>& carve,
                      float variation) {
    const int32_t count = int32_t(points.size());
    // The caller guarantees at least two points, so points[0] exists.
    float r0 = hv(points[0]);
    float f = 0.0f;
    int32_t k = 0;
    for (int32_t l = 0; l <= count - 2; ++l) {
        // Look-ahead points sit 2, 6 and 11 cells ahead, clamped to the last point near the end of
        // the path.
        const int32_t a = std::min(l + 2, count - 1), b = std::min(l + 6, count - 1), c = std::min(l + 11, count - 1);
        const float hl = hv(points[size_t(l)]);
        float r, sp;
        // r is the smoothed level at point l: the recorded height when it lies below the projected
        // r0, otherwise r0 together with the slope carried from the previous point.
        if (hl < r0) {
            r = hl;
            sp = 0.0f;
        } else {
            r = r0;
            sp = f;
        }
        const float s2 = (hv(points[size_t(a)]) - r) / float(a - l);
        // The middle slope uses the mean of points b and b - 1, at distance b - l - 0.5. Away from
        // the end this is 5.5 cells.
        const float w = ((hv(points[size_t(b)]) + hv(points[size_t(b - 1)])) * 0.5f - r) / (float(b - l) - 0.5f);
        // Only the last point has c = l + 1; its slope is never used afterwards.
        const float s3 = c - l - 1 > 0 ? (hv(points[size_t(c)]) - r) / float(c - l - 1)
                                       : std::numeric_limits<float>::infinity();
        const float m1 = std::min(s2, sp);
        const float m2 = std::min(w, m1);
        // f is the smallest of the candidate slopes, so the projected level drops no faster than
        // the gentlest look-ahead allows.
        f = std::min(s3, m2);

        // The later tests override the earlier ones. k ends at the look-ahead point just before
        // the one whose slope was chosen as the minimum.
        int32_t next = r0 <= hl ? k : l;
        if (sp > s2) next = a;
        if (!(m1 <= w)) next = b - 1;
        if (m2 > s3) next = c - 1;
        k = next;

        const PathPoint& pt = points[size_t(l)];
        float& cv = *carve.at(pt.x, pt.y);
        // The carve moves a `variation` fraction of the way towards r minus the height. With
        // variation 0.25, r - h = -1 and cv = 0, cv becomes -0.25.
        cv += (r - *heights.at(pt.x, pt.y) - cv) * variation;

        // While l is before k - 1, the level keeps falling at slope f. Otherwise the slope resets
        // and the next point starts from r.
        if (l < k - 1) {
            r0 = r + f;
        } else {
            f = 0.0f;
            r0 = r;
        }
    }
}
}  // namespace

void Hydrology::smooth_path(Level& level) {
    // A single point has no slope to smooth.
    if (path.size() < 2) return;
    smooth_path_pass(path, [](const PathPoint& p) { return p.height; }, *level.heights, *level.carve,
                     rivers.variation);
    smooth_path_pass(path, [](const PathPoint& p) { return p.base_height; }, *level.base_heights, *level.base_carve,
                     rivers.variation);
}

}  // namespace hydrology
