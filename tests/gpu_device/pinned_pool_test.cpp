// HostPinnedMemoryPool: best fit, the ten-block limit, the heap fallback and release_all.
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "device/pinned_memory_pool.h"
#include "gpu_device/device_fixture.h"

namespace device_test {
namespace {

// Each test gets a pool built on a queue for a simulated GPU, and the pool must report itself
// enabled.
class PinnedPool : public DeviceLayerTest {
protected:
    void SetUp() override {
        DeviceLayerTest::SetUp();
        queue_ = std::make_unique<sycl::queue>(ht::add_device(simulated_gpu("GPU")));
        pool_ = std::make_unique<HostPinnedMemoryPool>(*queue_);
        ASSERT_TRUE(pool_->enabled());
    }
    void TearDown() override {
        // The pool is destroyed while the queue it was built from still exists.
        pool_.reset();
        queue_.reset();
        DeviceLayerTest::TearDown();
    }

    std::vector<size_t> capacities(const std::vector<HostPinnedMemoryPool::Block>& blocks) {
        std::vector<size_t> out;
        for (const auto& b : blocks) out.push_back(b.capacity);
        return out;
    }
    // This is true only for blocks the pool recorded as lent; heap fallbacks never appear in that
    // list.
    bool lent(void* p) {
        for (const auto& b : pool_->blocks_in_use())
            if (b.address == p) return true;
        return false;
    }
    // This returns memory the way an owning smart pointer would, through the pool's Deleter.
    void give_back(void* p) { HostPinnedMemoryPool::Deleter{pool_.get()}(static_cast<float*>(p)); }

    std::unique_ptr<sycl::queue> queue_;
    std::unique_ptr<HostPinnedMemoryPool> pool_;
};

// A block is sized to the first request and lent whole. Once returned, it is reused for a smaller
// request. While it is out, a larger request makes a second block.
TEST_F(PinnedPool, ReturnedBlockIsReusedAndANewOneMadeWhileItIsLent) {
    void* a = pool_->rent(1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(capacities(pool_->blocks_in_use()), std::vector<size_t>{1000});
    std::memset(a, 0x5a, 1000);  // the whole block is usable

    give_back(a);
    EXPECT_TRUE(pool_->blocks_in_use().empty());
    EXPECT_EQ(capacities(pool_->free_blocks()), std::vector<size_t>{1000});

    void* b = pool_->rent(800);
    EXPECT_EQ(b, a);
    EXPECT_EQ(capacities(pool_->blocks_in_use()), std::vector<size_t>{1000}) << "lent whole, capacity unchanged";
    EXPECT_TRUE(pool_->free_blocks().empty());

    void* c = pool_->rent(1200);
    EXPECT_NE(c, a);
    EXPECT_EQ(capacities(pool_->blocks_in_use()), (std::vector<size_t>{1000, 1200}));
    give_back(b);
    give_back(c);
    // Returned blocks join the free list in the order they come back.
    EXPECT_EQ(capacities(pool_->free_blocks()), (std::vector<size_t>{1000, 1200}));
}

// The free blocks are 4096, 1024 and 1024. A request for 1000 takes the first 1024, the smallest
// block that fits. A request for 2000 fits only the 4096 block. A request for 1024 then gets the
// remaining small block.
TEST_F(PinnedPool, BestFitPrefersTheEarliestOfEqualBlocks) {
    void* big = pool_->rent(4096);
    void* first_small = pool_->rent(1024);
    void* second_small = pool_->rent(1024);
    give_back(big);
    give_back(first_small);
    give_back(second_small);
    ASSERT_EQ(capacities(pool_->free_blocks()), (std::vector<size_t>{4096, 1024, 1024}));

    EXPECT_EQ(pool_->rent(1000), first_small);
    EXPECT_EQ(capacities(pool_->free_blocks()), (std::vector<size_t>{4096, 1024}));
    EXPECT_EQ(pool_->rent(2000), big);
    EXPECT_EQ(capacities(pool_->free_blocks()), (std::vector<size_t>{1024}));
    EXPECT_EQ(pool_->rent(1024), second_small);
}

// With ten blocks lent, the eleventh request is served from the heap. That memory stays out of
// both lists and does not grow the pool when returned.
TEST_F(PinnedPool, TenLentBlocksThenHeap) {
    std::vector<void*> pinned;
    for (int i = 0; i < 10; ++i) pinned.push_back(pool_->rent(256));
    ASSERT_EQ(pool_->blocks_in_use().size(), 10u);

    void* heap = pool_->rent(256);
    ASSERT_NE(heap, nullptr);
    EXPECT_FALSE(lent(heap));
    std::memset(heap, 1, 256);
    EXPECT_EQ(pool_->blocks_in_use().size(), 10u);
    give_back(heap);  // freed to the heap (a sanitizer build catches a wrong release)
    EXPECT_EQ(pool_->blocks_in_use().size(), 10u);
    EXPECT_TRUE(pool_->free_blocks().empty());
    for (void* p : pinned) give_back(p);
    EXPECT_EQ(pool_->free_blocks().size(), 10u);
}

// There are ten free 512-byte blocks, and none fits 513. The request goes to the heap instead of
// evicting a block, and the free list keeps all ten.
TEST_F(PinnedPool, TenSmallFreeBlocksAreNotReplaced) {
    std::vector<void*> pinned;
    for (int i = 0; i < 10; ++i) pinned.push_back(pool_->rent(512));
    for (void* p : pinned) give_back(p);

    void* heap = pool_->rent(513);
    EXPECT_FALSE(lent(heap));
    EXPECT_EQ(pool_->free_blocks().size(), 10u);
    give_back(heap);

    // Among equal blocks the earliest is chosen, so a request for 512 gets the first block that
    // was returned.
    EXPECT_EQ(pool_->rent(512), pinned[0]);
    EXPECT_EQ(pool_->free_blocks().size(), 9u);
}

TEST_F(PinnedPool, FailedPinnedAllocationFallsBackUnrecorded) {
    // The first pinned allocation is made to fail, so the pool falls back to heap memory that it
    // does not record.
    ht::fail_nth_allocation(1);
    void* p = pool_->rent(2048);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(pool_->blocks_in_use().empty());
    std::memset(p, 0, 2048);
    give_back(p);
    EXPECT_TRUE(pool_->free_blocks().empty());

    void* q = pool_->rent(2048);
    EXPECT_TRUE(lent(q)) << "the next pinned allocation works again";
    give_back(q);
}

// A GPU offering only device USM, and the CPU, both give a disabled pool. That pool still serves
// heap memory and records nothing.
TEST_F(PinnedPool, DisabledOnCpuAndWithoutHostAllocations) {
    auto no_host_usm = simulated_gpu("No Host USM");
    no_host_usm.aspects = {sycl::aspect::usm_device_allocations};
    sycl::queue gpu_queue(ht::add_device(no_host_usm));
    sycl::queue cpu_queue(sycl::cpu_selector_v);
    for (sycl::queue* q : {&gpu_queue, &cpu_queue}) {
        HostPinnedMemoryPool pool(*q);
        EXPECT_FALSE(pool.enabled());
        void* p = pool.rent(100);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(pool.blocks_in_use().empty());
        HostPinnedMemoryPool::Deleter{&pool}(static_cast<char*>(p));
        EXPECT_TRUE(pool.free_blocks().empty());
        pool.release_all();
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// (The sanitizer's allocator stops the process on such a request instead of returning null.)
TEST_F(PinnedPool, ExhaustedHeapIsAnErrorNotANullBlock) {
    // 2^62 bytes cannot be allocated. Both a disabled and an enabled pool report this as
    // std::bad_alloc, and the enabled pool records no block.
    const size_t impossible = size_t(1) << 62;
    sycl::queue cpu_queue(sycl::cpu_selector_v);
    HostPinnedMemoryPool disabled(cpu_queue);
    EXPECT_THROW(disabled.rent(impossible), std::bad_alloc);
    EXPECT_THROW(pool_->rent(impossible), std::bad_alloc);
    EXPECT_TRUE(pool_->blocks_in_use().empty());
}
#endif

// release_all frees lent blocks as well as free ones, so lent_block must not be given back
// afterwards. The pool lends again after the call.
TEST_F(PinnedPool, ReleaseAllEmptiesBothLists) {
    void* lent_block = pool_->rent(100);
    void* returned = pool_->rent(200);
    give_back(returned);
    ASSERT_EQ(pool_->blocks_in_use().size(), 1u);
    ASSERT_EQ(pool_->free_blocks().size(), 1u);
    pool_->release_all();
    EXPECT_TRUE(pool_->blocks_in_use().empty());
    EXPECT_TRUE(pool_->free_blocks().empty());
    (void)lent_block;  // freed with the others

    void* again = pool_->rent(100);
    EXPECT_TRUE(lent(again)) << "the pool lends again after release_all";
    give_back(again);
}

// The deleter of a staging array, as host views of device grids hold it.
TEST_F(PinnedPool, DeleterAsStagingArrayDeleter) {
    float* raw = static_cast<float*>(pool_->rent(64 * sizeof(float)));
    {
        // A std::function deleter wraps the pool's Deleter, so leaving the scope returns the block
        // to the free list.
        std::unique_ptr<float[], std::function<void(float*)>> staging(raw, HostPinnedMemoryPool::Deleter{pool_.get()});
        staging[63] = 1.0f;
    }
    EXPECT_TRUE(pool_->blocks_in_use().empty());
    EXPECT_EQ(pool_->free_blocks().size(), 1u);
}

}  // namespace
}  // namespace device_test
