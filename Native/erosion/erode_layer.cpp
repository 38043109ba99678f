#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "erosion/parallel_erosion.h"
#include "erosion/schedule_curve.h"
#include "erosion/shape_kernels.h"

namespace parallel_erosion {

namespace {

constexpr float fixed_point_scale = 16777216.0f;           // 2^24
constexpr float fixed_point_inverse = 5.9604645e-08f;      // 2^-24
constexpr uint32_t fallback_seed = 0xA2351342u;

uint32_t xorshift32(uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

uint32_t seeded_hash(uint32_t id, int32_t seed, uint32_t multiplier) {
    const uint32_t h = id + uint32_t(seed) * multiplier;
    return h == 0 ? fallback_seed : h;
}

float unit_from(uint32_t s) {
    return float(uint32_t(s * 0x2545F381u)) * 2.3283064e-10f;
}

// Truncates a scaled change to the fixed-point grid. The 64-bit sums keep changes far beyond
// the 32-bit range exact; only values that no 64-bit sum could hold (and NaN) are pinned.
int64_t to_fixed_point(float change) {
    const float scaled = change * fixed_point_scale;
    constexpr float limit = 4611686018427387904.0f;  // 2^62
    if (!(scaled == scaled)) return 0;
    if (scaled >= limit) return int64_t(1) << 62;
    if (scaled <= -limit) return -(int64_t(1) << 62);
    return int64_t(scaled);
}

struct Sample {
    bool inside;
    float height;
    float gx;
    float gy;
};

// Bilinear height and gradient. A position is inside while the 2 x 2 footprint stays in the
// grid; the float comparisons come first so no out-of-range value is ever cast to int.
Sample sample_at(const Map<float>& h, float px, float py) {
    Sample s{false, 0.0f, 0.0f, 0.0f};
    const float tx = px - 0.5f, ty = py - 0.5f;
    if (!(tx > -1.0f && ty > -1.0f && px < float(h.width) - 1.5f && py < float(h.height) - 1.5f)) return s;
    const int ix = int(tx), iy = int(ty);
    const float fx = px - float(ix) - 0.5f;
    const float fy = py - float(iy) - 0.5f;
    const float h00 = *h.at(ix, iy), h10 = *h.at(ix + 1, iy);
    const float h01 = *h.at(ix, iy + 1), h11 = *h.at(ix + 1, iy + 1);
    s.inside = true;
    s.height = (fx * h11 + (1.0f - fx) * h01) * fy + ((1.0f - fx) * h00 + fx * h10) * (1.0f - fy);
    s.gx = (h10 - h00) * (1.0f - fy) + (h11 - h01) * fy;
    s.gy = (h11 - h10) * fx + (h01 - h00) * (1.0f - fx);
    return s;
}

template <class T>
T& cell(const Map<T>& map, float2 p) {
    return *map.at(int(p.x), int(p.y));
}

constexpr uint64_t one_visit = uint64_t(1) << 32;

// Asks for a line about to be written in the exclusive state, so the write needs no second trip
// to take it from the cores sharing it. GCC emits a plain read prefetch for x86-64 without
// -mprfchw; processors without the instruction run it as a no-op.
[[gnu::always_inline]] inline void prefetch_for_write(const void* p) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1);
#endif
}

// Each locked add waits for its line before the next can start; asking for every line of a
// trace first lets the misses overlap. Always inlined: GCC 12 sees no effect in a function that
// only prefetches and drops the call altogether.
[[gnu::always_inline]] inline void prefetch_changes(const SpectralLayer& level, const ParallelErosion::Particle& q) {
    for (int j = 0; j < q.point_count; ++j) prefetch_for_write(&cell(*level.changes, q.trace_points[j]));
}

// The two height lines a trace starting at `p` reads first. Each step's trace starts where the
// last one stopped, so these are the lines it misses on; a position outside asks for the nearest.
[[gnu::always_inline]] inline void prefetch_trace_start(const Map<float>& heights, float2 p) {
    const auto index = [](float v, int size) { return v > 0.0f ? int(std::min(v, float(size - 1))) : 0; };
    const int x = index(p.x - 0.5f, heights.width), y = index(p.y - 0.5f, heights.height);
    __builtin_prefetch(heights.at(x, y));
    __builtin_prefetch(heights.at(x, std::min(y + 1, heights.height - 1)));
}

// The lines applying a particle's cells will write.
[[gnu::always_inline]] inline void prefetch_applied(const SpectralLayer& level, const ParallelErosion::Particle& q) {
    for (uint32_t bits = q.first_points; bits != 0; bits &= bits - 1) {
        const float2 p = q.trace_points[__builtin_ctz(bits)];
        prefetch_for_write(&cell(*level.changes, p));
        prefetch_for_write(&cell(*level.heights, p));
    }
}

// Below this many live particles a pass costs less than waking the workers. Every result of
// a pass is independent of the order its particles run in (fixed-point sums, counted
// visits), so running it on one thread gives the same bytes.
constexpr uint32_t min_parallel_particles = 64;

void add_row(float* row, const float* change, int width) {
    for (int x = 0; x < width; ++x) row[x] += change[x];
}

// A level's particle slots, left unbuilt: each round's spawn pass builds every slot it uses on
// the worker that traces it first, so a cleared vector would only add a serial pass (and its
// page faults) per level.
class ParticleSlots {
public:
    using Particle = ParallelErosion::Particle;
    static_assert(std::is_trivially_copyable_v<Particle> && std::is_trivially_destructible_v<Particle>);
    explicit ParticleSlots(uint32_t n) : n_(n), data_(std::allocator<Particle>().allocate(n)) {}
    ParticleSlots(const ParticleSlots&) = delete;
    ParticleSlots& operator=(const ParticleSlots&) = delete;
    ~ParticleSlots() { std::allocator<Particle>().deallocate(data_, n_); }
    Particle& operator[](uint32_t i) { return data_[i]; }

private:
    uint32_t n_;
    Particle* data_;
};

// Rows per band of a level, for the particles and the shaping pass alike: enough bands to share
// out, few enough that the rows a shaping band keeps aside stay a small part of the grid. No
// result depends on it.
int band_rows(int rows) { return std::max(16, rows / 64 + (rows % 64 != 0)); }
// At most 64; the last band may be short.
int band_count(int rows) { return rows / band_rows(rows) + (rows % band_rows(rows) != 0); }

// A level's rows in bands, and each round's particles sorted into the band they spawn in, one
// band to a block of slots. BlockClaims keeps giving a block to the same worker, so a worker keeps
// to one stretch of the level: the height and change lines its particles read and write stay in
// its own caches from step to step, and are not next written by a particle on another core.
// Each block keeps its live list at the front of its slots; a particle stays in its block (and
// on its worker) until it dies, wherever it flows.
class BandedBlocks {
public:
    BandedBlocks(uint32_t n, int rows)
        : n_(n), band_rows_(band_rows(rows)), count_(uint32_t(band_count(rows))),
          band_of_id_(n), order_(n), starts_(size_t(count_) * (count_ + 1)), first_(count_ + 1), slots_(n),
          live_(count_) {}
    uint32_t count() const { return count_; }
    uint32_t band_of_row(int row) const { return uint32_t(row / band_rows_); }
    uint32_t first(uint32_t block) const { return first_[block]; }
    // The slots of a block's live particles, in no particular order.
    const uint32_t* live_begin(uint32_t block) const { return slots_.data() + first(block); }
    const uint32_t* live_end(uint32_t block) const { return live_begin(block) + live_[block]; }

    // Spawning runs in chunks of ids, as many as there are bands. Sorts the chunk's ids by
    // `band(id)` (count() for an id that spawns nothing); the ids stay within the chunk's part
    // of the order, so the chunks need no shared counter.
    template <class Band>
    void sort_chunk(uint32_t chunk, const Band& band) {
        const uint32_t begin = chunk_first(chunk), end = chunk_first(chunk + 1);
        uint32_t* start = starts_.data() + size_t(chunk) * (count_ + 1);
        std::fill_n(start, count_ + 1, 0u);
        for (uint32_t i = begin; i != end; ++i) {
            const uint32_t b = band(i);
            band_of_id_[i] = uint8_t(b);
            if (b != count_) ++start[b + 1];
        }
        start[0] = begin;
        for (uint32_t b = 0; b != count_; ++b) start[b + 1] += start[b];
        for (uint32_t i = begin; i != end; ++i) {
            const uint32_t b = band_of_id_[i];
            if (b != count_) order_[start[b]++] = i;
        }
        // Each start has moved to its band's end, the next band's start.
        for (uint32_t b = count_; b != 0; --b) start[b] = start[b - 1];
        start[0] = begin;
    }
    // Once every chunk is sorted: gives each band its run of slots.
    void place() {
        first_[0] = 0;
        for (uint32_t b = 0; b != count_; ++b) {
            uint32_t m = 0;
            for (uint32_t c = 0; c != count_; ++c) {
                const uint32_t* start = starts_.data() + size_t(c) * (count_ + 1);
                m += start[b + 1] - start[b];
            }
            first_[b + 1] = first_[b] + m;
        }
    }
    // Calls `spawn(id, slot)` for each id sorted into `block`, filling its slots from the front,
    // and makes them its live list.
    template <class Spawn>
    void spawn(uint32_t block, const Spawn& spawn) {
        uint32_t slot = first(block);
        for (uint32_t c = 0; c != count_; ++c) {
            const uint32_t* start = starts_.data() + size_t(c) * (count_ + 1);
            for (uint32_t k = start[block]; k != start[block + 1]; ++k) {
                slots_[slot] = slot;
                spawn(order_[k], slot++);
            }
        }
        live_[block] = slot - first(block);
    }
    // Called by the one worker running the block: keeps the slots for which `alive` holds.
    template <class Alive>
    void keep(uint32_t block, const Alive& alive) {
        uint32_t* slots = slots_.data() + first(block);
        uint32_t kept = 0;
        for (uint32_t i = 0; i != live_[block]; ++i) {
            if (alive(slots[i])) slots[kept++] = slots[i];
        }
        live_[block] = kept;
    }
    uint32_t live() const {
        uint32_t total = 0;
        for (const uint32_t m : live_) total += m;
        return total;
    }

private:
    uint32_t chunk_first(uint32_t chunk) const { return uint32_t(uint64_t(n_) * chunk / count_); }

    uint32_t n_;
    int band_rows_;
    uint32_t count_;
    // The band of each id of the round (count_: none), between a chunk's two sorting loops; a
    // level has at most 64 bands.
    std::vector<uint8_t> band_of_id_;
    // The round's ids, each chunk's sorted by band within the chunk's part.
    std::vector<uint32_t> order_;
    // Per chunk, where each band's ids start in order_, and where the last one ends.
    std::vector<uint32_t> starts_;
    // Each block's first slot, and the end of the last block's.
    std::vector<uint32_t> first_;
    std::vector<uint32_t> slots_;
    std::vector<uint32_t> live_;
};

// Hands a pass's blocks to the workers. Worker slot s starts on its own run of blocks, the same
// run every pass, so a block keeps to one core; a slot whose run is done takes blocks from the
// others' runs, so the passes stay balanced when some cores are slower than others. A level runs
// thousands of short passes: a static split over the slots costs a fraction of what an affinity
// partitioner's task tree does per pass.
class BlockClaims {
public:
    explicit BlockClaims(uint32_t blocks)
        : blocks_(blocks),
          slots_(std::clamp(uint32_t(tbb::this_task_arena::max_concurrency()), 1u, std::max(blocks, 1u))),
          cursors_(std::make_unique<Cursor[]>(slots_)) {}

    // Runs `body(block)` once for every block: on the pool while `live` particles are worth it,
    // else on the calling thread.
    template <class Body>
    void run(uint32_t live, const Body& body) {
        if (live < min_parallel_particles || slots_ == 1) {
            for (uint32_t b = 0; b != blocks_; ++b) body(b);
            return;
        }
        for (uint32_t s = 0; s != slots_; ++s) cursors_[s].next.store(first(s), std::memory_order_relaxed);
        tbb::parallel_for(
            tbb::blocked_range<uint32_t>(0, slots_, 1),
            [&](const tbb::blocked_range<uint32_t>& range) {
                for (uint32_t s = range.begin(); s != range.end(); ++s) claim_from(s, body);
            },
            tbb::static_partitioner());
    }

private:
    // Each claim is one relaxed add; the pass's end is what orders its writes for the next one.
    template <class Body>
    void claim_from(uint32_t slot, const Body& body) {
        for (uint32_t k = 0; k != slots_; ++k) {
            const uint32_t owner = (slot + k) % slots_;
            const uint32_t end = first(owner + 1);
            std::atomic<uint32_t>& next = cursors_[owner].next;
            // A plain read first: a finished run costs its line no locked add from every slot.
            while (next.load(std::memory_order_relaxed) < end) {
                const uint32_t b = next.fetch_add(1, std::memory_order_relaxed);
                if (b >= end) break;
                body(b);
            }
        }
    }
    uint32_t first(uint32_t slot) const { return uint32_t(uint64_t(blocks_) * slot / slots_); }

    // One line per cursor, so claims on one run do not slow the others.
    struct alignas(64) Cursor {
        std::atomic<uint32_t> next{0};
    };
    uint32_t blocks_, slots_;
    std::unique_ptr<Cursor[]> cursors_;
};

}  // namespace

void ParallelErosion::trace_particle(Particle& q, const SpectralLayer& level) const {
    const Map<float>& heights = *level.heights;
    q.point_count = 0;
    Sample here = sample_at(heights, q.position.x, q.position.y);
    float length = std::sqrt(here.gx * here.gx + here.gy * here.gy);
    if (!here.inside || !(length > 0.0f)) {
        q.inactive = true;
        return;
    }
    float dx = -here.gx / length, dy = -here.gy / length;
    const float reference = q.path_height > -999999.0f ? q.path_height : here.height;
    q.path_height = reference;
    q.previous_path_height = reference;

    float2 current = q.position;
    float current_height = here.height;
    float2 next;
    float next_height = 0.0f;
    float momentum = 0.0f;
    bool left_grid = false;
    int steps = 0;
    for (int i = 0; i < 11; ++i) {
        q.trace_points[i] = current;
        q.trace_heights[i] = current_height;
        q.trace_climbs[i] = 0.0f;
        steps = i + 1;

        next = float2(current.x + dx, current.y + dy);
        const Sample s = sample_at(heights, next.x, next.y);
        if (!s.inside) {
            q.inactive = true;
            left_grid = true;
            break;
        }
        q.inactive = false;
        next_height = s.height;
        q.direction = (q.direction + 1) & int32_t(direction_mask);
        const float next_length = std::sqrt(s.gx * s.gx + s.gy * s.gy);
        bool ends = false;
        if (next_length > 0.0f) {
            const float m = momentum != 0.0f ? 30.0f : 1.0f;
            const float2 r = directions[size_t(q.direction)];
            const float nx = 0.5f * dx * m + 0.25f * r.x - s.gx / next_length;
            const float ny = 0.5f * dy * m + 0.25f * r.y - s.gy / next_length;
            const float n = std::sqrt(nx * nx + ny * ny);
            dx = nx / n;
            dy = ny / n;
        } else {
            dx = 0.0f;
            dy = 0.0f;
            ends = true;
        }
        if (next_height >= current_height) {
            q.uphill_steps += 1;
            momentum = 1.0f;
            q.trace_climbs[i] = next_height - current_height;
            q.trace_heights[i] = next_height;
            if (q.uphill_steps >= 5 || q.age + i <= 2) {
                q.stopped = true;
                ends = true;
            }
        } else {
            momentum = 0.0f;
            q.trace_climbs[i] = 0.0f;
        }
        current = next;
        current_height = next_height;
        if (ends) break;
    }
    if (momentum != 0.0f) q.stopped = true;

    if (q.stopped || left_grid) {
        q.position = q.trace_points[steps - 1];
        q.point_count = steps;
    } else {
        q.trace_points[steps] = current;
        q.trace_heights[steps] = current_height;
        q.trace_climbs[steps] = 0.0f;
        q.position = current;
        q.point_count = steps + 1;
    }
    q.age += q.point_count;
}

void ParallelErosion::erode_particle_path(Particle& q, const SpectralLayer& level) const {
    const int count = q.point_count;
    if (count <= 0) return;
    const float B = cell_scale(level);
    const int N = count - 1;
    const auto h = [&](int j) { return q.trace_heights[std::clamp(j, 0, N)]; };
    const float last = q.trace_heights[N];
    prefetch_changes(level, q);
    uint32_t first_points = 0;

    for (int j = 0; j < count; ++j) {
        const float t = h(j), hm = h(j - 1), hm2 = h(j - 2), hp = h(j + 1), hp2 = h(j + 2);
        const float s = (hm - hp) * 0.5f / B;
        const float sigma = std::max(0.0f, s);
        const float v = (hm + t + hp) / 3.0f;
        const float w = (hm + hm2 + t + hp + hp2) / 5.0f;
        const float A = std::max(0.0f, std::max(w - t, v - t));
        float D = A * (tan_steep > sigma * parameters.steep_factor ? 1.0f : 0.5f / (4.0f * sigma + 1.0f));
        const float w2 = (v < t && w < t) ? w : v;
        const float u = (std::min(t, w2) - (0.95f * hp2 + 0.05f * last)) * level_strength *
                            (1.0f - parameters.carry_blend) +
                        parameters.carry_blend * parameters.erosion_strength * B * 0.15f;
        const float E = q.sediment;
        if (E > u + A) {
            if (0.8f * tan_band < s && s < 1.25f * tan_band) {
                D += std::min(E * 0.5f * parameters.band_deposit * 0.5f, u);
            }
            if (s < tan_low_slope) {
                const float boost = sigma < 0.1f * tan_low_slope ? 100.0f : 1.0f;
                D += std::min(E * 0.3f * parameters.low_slope_deposit * 0.5f * boost, u);
            }
        }
        const float T = std::min(t, w2) - u;
        const float J = std::min(std::min((q.path_height - T) * 0.9f, D), E);
        const float K = std::min(0.0f, 0.95f * (q.previous_path_height - (T + J)));
        const float surface = K + J + T;
        q.previous_path_height = q.path_height;
        q.path_height = surface;
        const float delta = surface - t;
        q.sediment = std::max(0.0f, E - (delta < 0.0f ? delta : 1.05f * delta));

        const int O = (j == 0 || j == N || q.stopped) ? 1 : 2;
        float c = delta * float(O * O) / 2.0f;
        if (q.stopped) c *= 0.0f;
        if (!(q.age > 3)) c *= 0.0f;
        if (q.trace_climbs[j] > 0.0f) c = std::max(q.trace_climbs[j], c);

        ChangeCell& change = cell(*level.changes, q.trace_points[j]);
        std::atomic_ref<int64_t>(change.change_sum).fetch_add(to_fixed_point(c), std::memory_order_relaxed);
        // Every contribution carries a weight, so exactly one of them finds none yet.
        const uint64_t before = std::atomic_ref<uint64_t>(change.weight_and_visits)
                                    .fetch_add(one_visit + uint64_t(O), std::memory_order_relaxed);
        if (uint32_t(before) == 0) first_points |= 1u << j;
    }
    q.first_points = uint16_t(first_points);
}

// Only the first contributor of the pass touches the cell, so its flow, deposition, activity
// and erosion see no other writer. Adding 1 once per visit gives the flow the bits any order of
// single adds would.
void ParallelErosion::apply_particle_changes(Particle& q, const SpectralLayer& level) const {
    if (q.first_points == 0) return;
    const float B = cell_scale(level);
    const float activity_gain = std::exp(-0.3f * float(current_level));
    for (uint32_t bits = q.first_points; bits != 0; bits &= bits - 1) {
        const float2 p = q.trace_points[__builtin_ctz(bits)];
        ChangeCell& change = cell(*level.changes, p);
        for (uint64_t visits = change.weight_and_visits >> 32; visits > 0; --visits) change.flow += 1.0f;
        const int32_t weight = int32_t(uint32_t(change.weight_and_visits));
        const float R = float(change.change_sum) * fixed_point_inverse / float(weight);
        cell(*level.heights, p) += R;
        change.deposition = std::max(0.0f, change.deposition + (R > 0.0f ? R : 0.95f * R));
        change.activity =
            std::min(1.0f, std::max(0.0f, change.activity + activity_gain * (R > 0.0f ? R : 0.25f * R) / B));
        change.erosion += std::max(0.0f, -R);
        change.change_sum = 0;
        change.weight_and_visits = 0;
    }
    q.first_points = 0;
}

// One pass over blocks of rows. A block writes a shaped row back only after the row below it has
// read it; the rows just outside a block belong to its neighbours, so their unshaped values are
// kept aside before any block starts.
void ParallelErosion::shape(const SpectralLayer& level) {
    const Map<float>& H = *level.heights;
    const int W = level.resolution.width, Hh = level.resolution.height;
    if (W <= 0 || Hh <= 0) return;
    const float omega = parameters.shape_weight;
    const ShapeConstants k{cell_scale(level), omega, omega * omega * 0.9f, level_shape_gain, level_shape_strength};
    const int block = band_rows(Hh);
    const int blocks = band_count(Hh);
    // Per block: its first row, then its last row.
    shape_kept_rows.resize(size_t(blocks) * 2 * size_t(W));
    const auto kept = [&](int b, int which) { return shape_kept_rows.data() + (size_t(b) * 2 + size_t(which)) * W; };
    tbb::parallel_for(0, blocks, [&](int b) {
        const int first = b * block, last = std::min(first + block, Hh) - 1;
        std::copy_n(H.at(0, first), W, kept(b, 0));
        std::copy_n(H.at(0, last), W, kept(b, 1));
    });
    tbb::parallel_for(0, blocks, [&](int b) {
        const int first = b * block, end = std::min(first + block, Hh);
        std::vector<float> changes(2 * size_t(W));
        float* previous = changes.data();
        float* current = previous + W;
        for (int y = first; y < end; ++y) {
            const float* up = y == 0 ? H.at(0, 0) : (y == first ? kept(b - 1, 1) : H.at(0, y - 1));
            const float* down = y + 1 == Hh ? H.at(0, y) : (y + 1 == end ? kept(b + 1, 0) : H.at(0, y + 1));
            shape_row(k, up, H.at(0, y), down, current, W);
            ChangeCell* cells = level.changes->at(0, y);
            for (int x = 0; x < W; ++x) cells[x].erosion += current[x];
            if (y > first) add_row(H.at(0, y - 1), previous, W);
            std::swap(previous, current);
        }
        add_row(H.at(0, end - 1), previous, W);
    });
}

void ParallelErosion::erode_layer(SpectralLayer* level) {
    const int k = levels_done;
    const int rounds = rounds_for(k);
    level_strength = parameters.erosion_strength * schedule_curve(k, log2_ratio, 1.0f, 1.2f, 0.6f, false);
    level_shape_strength = parameters.shape_amount * schedule_curve(k, log2_ratio, shape_offset, 10.0f, 0.4f, false);
    level_shape_gain = std::max(1.0f, schedule_curve(k, log2_ratio, 0.0f, 10.0f, 2.0f, false));

    const Resolution r = level->resolution;
    // accepts() refused any grid whose batch would not fit.
    const uint32_t n = uint32_t(particle_batch(r.cells()));
    ParticleSlots particles(n);
    BandedBlocks blocks(n, r.height);
    BlockClaims claims(blocks.count());
    uint32_t base = 0;
    const float width = float(r.width), height = float(r.height);
    const Map<float>* mask = level->spawn_mask.get();
    level->gather_cell_grids();

    const auto spawned = [&](uint32_t i) {
        const uint32_t s1 = xorshift32(seeded_hash(base + i, parameters.seed, 111143u));
        const uint32_t s2 = xorshift32(s1);
        Particle q;
        q.position = float2(unit_from(s1) * width, unit_from(s2) * height);
        q.direction = int32_t(base & direction_mask);
        return q;
    };
    // A position can round up onto the far edge; its cell is the last one.
    const auto spawn_cell = [&](float2 position) {
        return int2(std::min(int(position.x), r.width - 1), std::min(int(position.y), r.height - 1));
    };
    const auto kept_by_mask = [&](uint32_t i, float2 position) {
        const float chance = unit_from(xorshift32(seeded_hash(base + i, parameters.seed, 111187u)));
        const int2 c = spawn_cell(position);
        return *mask->at(c.x, c.y) > chance;
    };
    const auto spawn_band = [&](uint32_t i) {
        const float2 position = spawned(i).position;
        if (mask && !kept_by_mask(i, position)) return blocks.count();
        return blocks.band_of_row(spawn_cell(position).y);
    };

    const auto trace_block = [&](uint32_t b) {
        const uint32_t* const end = blocks.live_end(b);
        for (const uint32_t* i = blocks.live_begin(b); i != end; ++i) {
            if (i + 1 != end) prefetch_trace_start(*level->heights, particles[i[1]].position);
            Particle& q = particles[*i];
            trace_particle(q, *level);
            if (q.stopped) q.inactive = true;
        }
    };

    for (int round = 0; round < rounds && !reporter.cancelled; ++round) {
        // The round's spawns are sorted into the bands they start in, then each block builds its
        // own and traces them at once: a trace reads only heights and its own particle, so the
        // round's first step needs no pass of its own.
        claims.run(n, [&](uint32_t chunk) { blocks.sort_chunk(chunk, spawn_band); });
        blocks.place();
        claims.run(n, [&](uint32_t b) {
            blocks.spawn(b, [&](uint32_t i, uint32_t slot) { std::construct_at(&particles[slot], spawned(i)); });
            trace_block(b);
        });

        for (uint32_t m = blocks.live(), step = 0; m > 0; m = blocks.live(), ++step) {
            if (step > 0) claims.run(m, trace_block);
            // Each particle asks for the next one's lines before its own locked adds. A cell is
            // applied by its first contributor in a pass of its own, which needs no count of the
            // contributions still to come.
            claims.run(m, [&](uint32_t b) {
                const uint32_t* const end = blocks.live_end(b);
                for (const uint32_t* i = blocks.live_begin(b); i != end; ++i) {
                    if (i + 1 != end) prefetch_changes(*level, particles[i[1]]);
                    erode_particle_path(particles[*i], *level);
                }
            });
            claims.run(m, [&](uint32_t b) {
                const uint32_t* const end = blocks.live_end(b);
                for (const uint32_t* i = blocks.live_begin(b); i != end; ++i) {
                    if (i + 1 != end) prefetch_applied(*level, particles[i[1]]);
                    apply_particle_changes(particles[*i], *level);
                }
                blocks.keep(b, [&](uint32_t slot) { return !particles[slot].inactive; });
            });
            // A round on a very large grid takes seconds. Its changes so far are applied here,
            // so a cancel may drop the particles still under way.
            if (reporter.poll_cancelled_when_due()) break;
        }
        if (reporter.cancelled) break;

        if (parameters.shape_amount > 0.0f) shape(*level);
        base += n;
        reporter.advance(double(r.cells()));
        reporter.poll_cancelled();
    }

    // Nothing polls after the root's last round, so an uncancelled root is the run's end.
    level->scatter_cell_grids(0.0003f, level == root.get() && !reporter.cancelled);
}

}  // namespace parallel_erosion
