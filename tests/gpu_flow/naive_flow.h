// Plain single-threaded twins of the flow simulation, written from its definition: seeding, the
// trace of one particle, the batch plan with its fold factor, and the whole run. Visit counts
// are whole numbers, so the twin's flow map compares bit for bit with the device's.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <velun/flow.h>

#include "gpu_color_transport/naive_color_transport.h"

namespace naive_flow {

using naive_ct::Field;
using naive_ct::Point;

// A cell is seeded unless its draw is at or above its mask value (NaN seeds).
inline std::vector<Point> seed_points(int W, int H, uint32_t seed, const Field* mask) {
    std::vector<Point> out;
    // A zero seed starts from a fixed nonzero state, the same one trace uses when n + seed is
    // zero.
    uint32_t r = seed == 0 ? 0xA2351342u : seed;
    const float spread = 1.8626452e-10f;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The mask draw happens only when there is a mask, so masked and unmasked runs consume
            // different draw sequences.
            if (mask) {
                r = naive_ct::xs(r);
                const float v = float(naive_ct::value(r)) * 2.3283064e-10f;
                // A NaN mask value fails this comparison, so its cell seeds.
                if (v >= mask->at(y, x)) continue;
            }
            r = naive_ct::xs(r);
            const uint32_t u1 = naive_ct::value(r);
            r = naive_ct::xs(r);
            const uint32_t u2 = naive_ct::value(r);
            // The first draw places y and the second places x, each at the cell corner plus 0.1
            // plus the scaled draw, fused into one step.
            out.push_back({std::fma(float(u2), spread, float(x) + 0.1f), std::fma(float(u1), spread, float(y) + 0.1f)});
        }
    return out;
}

// Traces particle n from `p`, adding 1 per visit into `counts`; returns the number of visits.
inline int trace(uint32_t n, Point p, uint32_t seed, uint32_t steps, const Field& h, Field& counts,
                 const std::vector<Point>& dirs) {
    // Points in the last column or row count as outside, so no particle ever visits those cells;
    // the tracing tests check this.
    auto inside = [&](float x, float y) {
        return x >= 0.0f && x < float(h.W - 1) && y >= 0.0f && y < float(h.H - 1);
    };
    // A start that is NaN or out of range fails the test and makes no visit.
    if (!inside(p.x, p.y)) return 0;
    float gx, gy;
    float height = naive_ct::measure(h, p.x, p.y, gx, gy);
    float len = std::sqrt(gx * gx + gy * gy);
    // A flat start (zero gradient) or a non-finite gradient ends the trace before its first visit.
    if (!(len > 0.0f) || !std::isfinite(len)) return 0;
    // The first direction is the unit vector straight down the local gradient.
    float dx = -gx / len, dy = -gy / len;
    if (!naive_ct::usable(dx, dy)) return 0;
    // The draws come from the particle's index plus the seed, so a path depends only on its index,
    // its start and the seed.
    uint32_t r = n + seed;
    if (r == 0) r = 0xA2351342u;
    r = naive_ct::xs(r);
    // The uphill budget is 8% of the step limit and never below 4. For example, 60 steps allow
    // 4.8, so the fifth uphill step ends the trace.
    const float U = std::max(0.08f * float(steps), 4.0f);
    float previous = std::numeric_limits<float>::infinity();
    uint64_t step = 0;
    int uphill = 0, visits = 0;
    for (;;) {
        // The current cell is counted before the move, so a particle that leaves at once still has
        // one visit.
        counts.at(int(p.y), int(p.x)) += 1.0f;
        ++visits;
        p.x += dx;
        p.y += dy;
        if (!inside(p.x, p.y)) break;
        // The generator advances on every step, whether or not the draw is used, so each step
        // keeps its own draw.
        r = naive_ct::xs(r);
        const float h_new = naive_ct::measure(h, p.x, p.y, gx, gy);
        // previous starts at infinity, so the first step counts as uphill only if the height is
        // itself infinite or NaN. Equal heights count as uphill.
        if (!(height < previous)) ++uphill;
        len = std::sqrt(gx * gx + gy * gy);
        if (!std::isfinite(len)) break;
        // With a zero gradient the direction stays unchanged.
        if (len > 0.0f) {
            const Point e = dirs[naive_ct::value(r) & 31u];
            // The new direction blends 1.2 times the old one, the unit downhill vector, and 0.7
            // times a table direction chosen by the low five bits of the draw.
            const float vx = 1.2f * dx - gx / len + 0.7f * e.x, vy = 1.2f * dy - gy / len + 0.7f * e.y;
            const float vl = std::sqrt(vx * vx + vy * vy);
            dx = vx / vl;
            dy = vy / vl;
            if (!naive_ct::usable(dx, dy)) break;
        }
        previous = height;
        height = h_new;
        ++step;
        // step counts completed moves, so the loop stops once step reaches steps − 1. A limit of
        // 16 gives 15 visits, and limits of 0, 1 and 2 all stop after the first visit.
        if (step + 1 >= steps || float(uphill) > U) break;
    }
    return visits;
}

// c1 counts the batch's short walkers, c2 its full walkers and f its blend factor, which is how
// the plan test compares them.
struct Batch {
    int64_t start;
    int32_t c1, c2;
    float f;
};

// A NaN or non-positive path length counts as zero, which leaves the 2 fixed steps. The result is
// capped so that it still fits a uint32.
inline float full_steps(const FlowParameters& p) {
    const float pl = p.path_length > 0.0f ? p.path_length : 0.0f;
    return std::min(std::fma(float(p.width), pl, 2.0f), 4294967040.0f);
}

inline std::vector<Batch> batches(int32_t N, const FlowParameters& p) {
    std::vector<Batch> out;
    // B is N / 32 rounded up, so there are at most 32 batches.
    const int64_t B = (int64_t(N) + 31) / 32;
    // T, the number of full walkers per batch, stops growing at 262144 / 32 = 8192.
    const int32_t T = std::min(N, 262144) / 32;
    const float S = full_steps(p), m = std::min(S, 16.0f);
    for (int64_t start = 0; start < N; start += B) {
        const int64_t a = std::min<int64_t>(N - start, B);
        // The first a − T walkers of a batch take short traces and the rest, at most T, take full
        // ones. A batch smaller than T is all full; for N = 10, T is 0, so each one-walker batch
        // is short.
        const int32_t c1 = int32_t(std::max<int64_t>(a - T, 0)), c2 = int32_t(std::min<int64_t>(T, a));
        // D is the batch's step budget: the short walkers times m plus T full traces of S.
        const float D = std::fma(float(c1), m, S * float(T));
        const float inv = 1.0f / D;
        const float R = inv * ((m + S) * float(c1 + T));
        const float q = -0.25f - (0.7f * float(N)) / float(int64_t(p.height) * p.width);
        // f works out to R + q·(R − N/D) through fused steps. q drops further below −0.25 as N
        // grows relative to W·H.
        out.push_back({start, c1, c2, std::fma(std::fma(-float(N), inv, R), q, R)});
    }
    return out;
}

// The run after pit filling; `flow_map` is the host's grid, left alone without seed points.
inline void run(Field working, Field& flow_map, const Field* mask, const FlowParameters& p, int max_batches = 1 << 30) {
    // working is taken by value, so the pit-filled heights rise only in this run's own copy.
    std::vector<Point> points = naive_flow::seed_points(p.width, p.height, p.seed, mask);
    // With no seed points the run returns before clearing, which leaves the host's flow map as it
    // was.
    if (points.empty()) return;
    // Shuffling comes before batching, so a particle's index n, and with it its draws, is its
    // place after the shuffle.
    naive_ct::shuffle(points, p.seed);
    const std::vector<Point> dirs = naive_ct::directions(p.seed);
    std::fill(flow_map.v.begin(), flow_map.v.end(), 0.0f);
    const float S = full_steps(p), m = std::min(S, 16.0f);
    const float g = 9.99999975e-06f * p.height_change;
    int done = 0;
    for (const Batch& b : batches(int32_t(points.size()), p)) {
        if (done++ == max_batches) break;
        // Each batch counts into a fresh grid.
        Field counts(p.width, p.height);
        for (int32_t i = 0; i < b.c1; ++i) {
            const uint32_t n = uint32_t(b.start + i);
            // Short walkers come first in a batch and trace m steps; the full walkers follow at
            // the later indices.
            trace(n, points[n], p.seed, uint32_t(m), working, counts, dirs);
        }
        for (int32_t i = 0; i < b.c2; ++i) {
            const uint32_t n = uint32_t(b.start + b.c1 + i);
            // Converting through int64 lets the capped full-step count reach uint32 exactly.
            trace(n, points[n], p.seed, uint32_t(int64_t(S)), working, counts, dirs);
        }
        for (size_t c = 0; c < counts.cells(); ++c) {
            const float v = b.f * counts.v[c];
            // Each batch adds v/32/(v + 8) per cell, which grows with v but stays below 1/32.
            flow_map.v[c] = flow_map.v[c] + (v * 0.03125f) / (v + 8.0f);
            // Heights rise by g per visit, so each later batch traces over terrain the earlier
            // ones changed.
            working.v[c] = working.v[c] + g * counts.v[c];
        }
    }
}

}  // namespace naive_flow
