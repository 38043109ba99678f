#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

namespace parallel_erosion {

// Rows per band of a level: enough bands to share out, few enough that the rows a shaping band
// keeps aside stay a small part of the grid; at most 64 bands. No result depends on it.
inline int band_rows(int rows) { return std::max(16, (rows + 63) / 64); }

// Below this many live particles a pass costs less than waking the workers. Every result of
// a pass is independent of the order its particles run in (fixed-point sums, counted
// visits), so running it on one thread gives the same bytes.
constexpr uint32_t min_parallel_particles = 64;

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
        run_all(body);
    }
    // Runs `body(block)` once for every block on the pool, each slot starting on its own run.
    template <class Body>
    void run_all(const Body& body) {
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

}  // namespace parallel_erosion
