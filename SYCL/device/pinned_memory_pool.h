// Pinned host blocks for staging copies between host and device grids.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <sycl/sycl.hpp>

// At most 10 pinned blocks, lent whole and reused best-fit; ordinary heap memory whenever the
// pool is disabled (CPU device, or no host allocations), full, or a pinned allocation fails.
class HostPinnedMemoryPool {
public:
    static constexpr std::size_t max_blocks = 10;

    struct Block {
        void* address;
        std::size_t capacity;  // the byte count requested when the block was made
    };

    // Gives a block back to its pool, or frees heap fallback memory. Fits the std::function
    // deleter of a staging array of any element type.
    struct Deleter {
        HostPinnedMemoryPool* pool;
        template <class T>
        void operator()(T* p) const {
            pool->give_back(p);
        }
    };

    explicit HostPinnedMemoryPool(sycl::queue& queue);
    ~HostPinnedMemoryPool();
    HostPinnedMemoryPool(const HostPinnedMemoryPool&) = delete;
    HostPinnedMemoryPool& operator=(const HostPinnedMemoryPool&) = delete;

    // At least `bytes` of host memory; hand it back through a Deleter of this pool. Throws
    // std::bad_alloc when neither pinned nor heap memory can be had.
    void* rent(std::size_t bytes);
    void give_back(void* p);
    // Frees every pinned block, lent or free.
    void release_all();

    bool enabled() const { return enabled_; }
    const std::vector<Block>& blocks_in_use() const { return in_use_; }
    const std::vector<Block>& free_blocks() const { return free_; }

private:
    sycl::queue queue_;  // a handle to the simulation's queue: its context owns the blocks
    std::vector<Block> in_use_;  // in the order lent
    std::vector<Block> free_;    // in the order returned
    bool enabled_;
};

// The pool of the simulation object running on this thread; null while none runs. One per
// host thread, so exports running at once on different threads never free each other's
// blocks (SimulationBase installs and removes it).
extern thread_local std::unique_ptr<HostPinnedMemoryPool> pinned_memory_pool;
