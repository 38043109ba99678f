/*
 * Lends host staging memory on a queue. rent picks the best-fitting free pinned block, makes a new
 * pinned block while fewer than max_blocks exist, and otherwise falls back to malloc. give_back
 * moves a lent block to the free list and frees with free anything it did not lend, so both kinds
 * return through the same Deleter. Pinned blocks are freed only by release_all, which the
 * destructor calls.
 */
#include "device/pinned_memory_pool.h"

#include <algorithm>
#include <cstdlib>
#include <new>

thread_local std::unique_ptr<HostPinnedMemoryPool> pinned_memory_pool;

namespace {

// Renters copy into the block at once: a failed heap allocation is an error, never a null block.
void* heap_block(std::size_t bytes) {
    void* p = std::malloc(bytes);
    // malloc may return null for zero bytes, so only a nonzero request counts as failure.
    if (!p && bytes != 0) throw std::bad_alloc();
    return p;
}

bool pool_enabled_for(const sycl::device& device) {
    return !device.is_cpu() && device.has(sycl::aspect::usm_host_allocations);
}

}  // namespace

HostPinnedMemoryPool::HostPinnedMemoryPool(sycl::queue& queue)
    : queue_(queue), enabled_(pool_enabled_for(queue.get_device())) {
    in_use_.reserve(max_blocks);
    free_.reserve(max_blocks);
}

HostPinnedMemoryPool::~HostPinnedMemoryPool() { release_all(); }

void* HostPinnedMemoryPool::rent(std::size_t bytes) {
    // A disabled pool keeps no blocks, so give_back frees all of its memory on the heap.
    if (!enabled_) return heap_block(bytes);

    // Best fit; among equal capacities the earliest returned wins.
    auto chosen = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->capacity >= bytes && (chosen == free_.end() || it->capacity < chosen->capacity)) chosen = it;
    if (chosen != free_.end()) {
        const Block block = *chosen;
        in_use_.push_back(block);
        free_.erase(chosen);
        return block.address;
    }

    // Lent blocks count too, so at most max_blocks pinned blocks exist at once.
    if (in_use_.size() + free_.size() < max_blocks) {
        void* pinned = nullptr;
        try {
            pinned = sycl::malloc_host(bytes, queue_);
        } catch (const sycl::exception&) {
            pinned = nullptr;
        }
        if (pinned) {
            in_use_.push_back({pinned, bytes});
            return pinned;
        }
    }
    // Full, too small or no pinned memory: the caller still gets its staging memory.
    return heap_block(bytes);
}

void HostPinnedMemoryPool::give_back(void* p) {
    auto lent = std::find_if(in_use_.begin(), in_use_.end(), [p](const Block& b) { return b.address == p; });
    if (lent == in_use_.end()) {
        std::free(p);
        return;
    }
    const Block block = *lent;
    in_use_.erase(lent);
    free_.push_back(block);
}

void HostPinnedMemoryPool::release_all() {
    for (std::vector<Block>* list : {&in_use_, &free_}) {
        for (const Block& block : *list)
            if (block.address) sycl::free(block.address, queue_);
        list->clear();
    }
}
