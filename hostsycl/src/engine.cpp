// The parallel engine: a oneTBB arena for chunks of work items, and Boost.Context fibers for
// work-groups that reach a barrier.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <sycl/sycl.hpp>

#include "engine.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define HOSTSYCL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTSYCL_ASAN 1
#endif
#endif

#ifdef HOSTSYCL_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace ctx = boost::context;

namespace hostsycl::detail {

// ---- Threads -----------------------------------------------------------------------------------

namespace {
struct engine_state {
    std::mutex mutex;
    std::size_t threads = 0;
    std::shared_ptr<tbb::task_arena> arena;
};
engine_state& engine() {
    static engine_state e;
    return e;
}
// The CPUs this process may run on: a host started under taskset or in a limited container
// gets as many workers as it has cores, not as many as the machine has.
std::size_t hardware_threads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}
std::shared_ptr<tbb::task_arena> current_arena(std::size_t& threads) {
    engine_state& e = engine();
    std::lock_guard<std::mutex> lock(e.mutex);
    if (e.threads == 0) e.threads = hardware_threads();
    if (!e.arena && e.threads > 1) e.arena = std::make_shared<tbb::task_arena>(static_cast<int>(e.threads));
    threads = e.threads;
    return e.arena;
}
}  // namespace

void set_threads(std::size_t n) {
    engine_state& e = engine();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.threads = n == 0 ? hardware_threads() : n;
    e.arena.reset();  // launches still running keep the old arena alive
}

std::size_t thread_count() {
    std::size_t threads = 0;
    current_arena(threads);
    return threads;
}

void parallel_chunks(std::size_t chunks, function_ref<void(std::size_t)> body) {
    if (chunks == 0) return;
    std::size_t threads = 0;
    auto arena = current_arena(threads);
    if (chunks == 1 || !arena) {
        for (std::size_t c = 0; c < chunks; ++c) body(c);
        return;
    }
    arena->execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, chunks, 1),
            [&](const tbb::blocked_range<std::size_t>& r) {
                for (std::size_t c = r.begin(); c != r.end(); ++c) body(c);
            },
            tbb::simple_partitioner());
    });
}

std::size_t plain_chunk_count(std::size_t n) {
    // Enough chunks to balance uneven work items, few enough that the per-chunk cost disappears.
    const std::size_t by_size = (n + 63) / 64;
    return std::max<std::size_t>(1, std::min(by_size, thread_count() * 16));
}

std::size_t fixed_chunk_count(std::size_t n) { return std::max<std::size_t>(1, std::min<std::size_t>((n + 63) / 64, 256)); }

void launch_errors::record(std::exception_ptr e) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!first_) first_ = std::move(e);
    failed_.store(true, std::memory_order_relaxed);
}

void launch_errors::rethrow_if_failed() {
    if (failed_.load()) std::rethrow_exception(first_);
}

// ---- Local memory --------------------------------------------------------------------------------

namespace {
struct local_block {
    std::byte* data = nullptr;
    std::size_t size = 0;
    ~local_block() { ::operator delete[](data, std::align_val_t(64)); }
};
thread_local local_block tl_local;
thread_local std::byte* tl_local_base = nullptr;
}  // namespace

std::byte* local_memory(std::size_t bytes) {
    if (bytes > tl_local.size) {
        ::operator delete[](tl_local.data, std::align_val_t(64));
        tl_local.data = nullptr;
        tl_local.size = 0;
        tl_local.data = static_cast<std::byte*>(::operator new[](bytes, std::align_val_t(64)));
        tl_local.size = bytes;
    }
    return tl_local.data;
}

void set_current_local_memory(std::byte* base) { tl_local_base = base; }
std::byte* current_local_memory() { return tl_local_base; }

// ---- Fibers --------------------------------------------------------------------------------------

namespace {

#ifdef HOSTSYCL_ASAN
constexpr std::size_t stack_size = 512 * 1024;
#else
constexpr std::size_t stack_size = 128 * 1024;
#endif

// Stacks are reused across groups and launches: a 32 x 32 group needs 1024 of them at once.
struct stack_pool {
    std::vector<ctx::stack_context> free;
    ~stack_pool() {
        for (auto& s : free) release(s);
    }
    static std::size_t page() {
        static const std::size_t p = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return p;
    }
    ctx::stack_context get() {
        if (!free.empty()) {
            ctx::stack_context s = free.back();
            free.pop_back();
            return s;
        }
        const std::size_t total = stack_size + page();
        void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) throw std::bad_alloc();
        ::mprotect(base, page(), PROT_NONE);  // guard page below the stack
        // Stack tops at staggered offsets within their page: otherwise the hot end of every
        // fiber's stack falls into the same cache sets and a 32 x 32 group evicts itself.
        const std::size_t colour = (made_++ % 31) * 128;
        ctx::stack_context s;
        s.size = stack_size - colour;
        s.sp = static_cast<char*>(base) + total - colour;
        return s;
    }
    void put(ctx::stack_context& s) { free.push_back(s); }
    std::size_t made_ = 0;
    static void release(ctx::stack_context& s) {
        const std::size_t total = s.size + page();
        ::munmap(static_cast<char*>(s.sp) - total, total);
    }
};
thread_local stack_pool tl_stacks;

struct item_slot {
    ctx::fiber fiber;     // the item's fiber while the scheduler runs; empty while the item runs
    ctx::fiber scheduler;  // inside the item: the way back to the scheduler
    ctx::stack_context stack{};
    bool done = false;
    std::exception_ptr error;
#ifdef HOSTSYCL_ASAN
    void* fake_stack = nullptr;
#endif
};

struct group_run {
    function_ref<void(std::size_t)>* item = nullptr;
    std::vector<item_slot>* storage = nullptr;
    item_slot* slots = nullptr;
    std::size_t size = 0;
    std::size_t current = 0;
    bool in_fiber = false;        // a fiber item runs; otherwise item 0, on the worker's own stack
    bool fibers_started = false;  // items 1.. have fibers: item 0 reached a barrier
    bool aborting = false;
    const void* scheduler_bottom = nullptr;
    std::size_t scheduler_size = 0;
};

// Slots are reused by every group the worker runs; only a group that reaches a barrier touches them.
thread_local std::vector<item_slot> tl_slots;

thread_local group_run* tl_group = nullptr;
thread_local bool tl_single_item_group = false;

// Unwinds the items still waiting at a barrier after another item of the group failed.
struct group_abort {};

class pooled_stack {
public:
    explicit pooled_stack(item_slot* slot) : slot_(slot) {}
    ctx::stack_context allocate() {
        slot_->stack = tl_stacks.get();
        return slot_->stack;
    }
    void deallocate(ctx::stack_context& s) noexcept { tl_stacks.put(s); }

private:
    item_slot* slot_;
};

inline void start_switch(void** fake_save, const void* bottom, std::size_t size) {
#ifdef HOSTSYCL_ASAN
    __sanitizer_start_switch_fiber(fake_save, bottom, size);
#else
    (void)fake_save;
    (void)bottom;
    (void)size;
#endif
}
inline void finish_switch(void* fake_save, const void** bottom_old, std::size_t* size_old) {
#ifdef HOSTSYCL_ASAN
    __sanitizer_finish_switch_fiber(fake_save, bottom_old, size_old);
#else
    (void)fake_save;
    (void)bottom_old;
    (void)size_old;
#endif
}

void start_item(group_run& g, std::size_t l) {
    item_slot& slot = g.slots[l];
    slot.fiber = ctx::fiber(std::allocator_arg, pooled_stack(&slot), [&g, l](ctx::fiber&& scheduler) -> ctx::fiber {
        finish_switch(nullptr, &g.scheduler_bottom, &g.scheduler_size);
        item_slot& s = g.slots[l];
        s.scheduler = std::move(scheduler);
        try {
            (*g.item)(l);
        } catch (const group_abort&) {
        } catch (...) {
            s.error = std::current_exception();
            g.aborting = true;
        }
        s.done = true;
        start_switch(nullptr, g.scheduler_bottom, g.scheduler_size);
        return std::move(s.scheduler);
    });
}

void resume_item(group_run& g, std::size_t l) {
    item_slot& slot = g.slots[l];
    g.current = l;
    g.in_fiber = true;
#ifdef HOSTSYCL_ASAN
    void* fake = nullptr;
    start_switch(&fake, static_cast<char*>(slot.stack.sp) - slot.stack.size, slot.stack.size);
#else
    start_switch(nullptr, nullptr, 0);
#endif
    slot.fiber = std::move(slot.fiber).resume();
#ifdef HOSTSYCL_ASAN
    finish_switch(fake, nullptr, nullptr);
#endif
    g.in_fiber = false;
}

}  // namespace

[[noreturn]] void divergent_barrier() {
    throw sycl::exception(sycl::make_error_code(sycl::errc::kernel),
                          "Work-group barrier not reached by every work-item of the group");
}

namespace {

// Item 0 is at a barrier: every other item runs up to the same barrier (or its end), each on
// its own fiber, started the first time.
void run_others_to_barrier(group_run& g) {
    if (!g.fibers_started) {
        if (g.storage->size() < g.size) g.storage->resize(g.size);
        g.slots = g.storage->data();
        for (std::size_t l = 1; l < g.size; ++l) {
            g.slots[l].done = false;
            g.slots[l].error = nullptr;
            start_item(g, l);
        }
        g.fibers_started = true;
    }
    for (std::size_t l = 1; l < g.size; ++l)
        if (!g.slots[l].done) resume_item(g, l);
}

}  // namespace

void barrier_wait() {
    group_run* g = tl_group;
    if (g == nullptr) {
        if (tl_single_item_group) return;
        divergent_barrier();
    }
    if (!g->in_fiber) {
        run_others_to_barrier(*g);
        if (g->aborting) throw group_abort{};
        return;
    }
    item_slot& slot = g->slots[g->current];
#ifdef HOSTSYCL_ASAN
    start_switch(&slot.fake_stack, g->scheduler_bottom, g->scheduler_size);
#endif
    slot.scheduler = std::move(slot.scheduler).resume();
#ifdef HOSTSYCL_ASAN
    finish_switch(slot.fake_stack, &g->scheduler_bottom, &g->scheduler_size);
#endif
    if (g->aborting) throw group_abort{};
}

bool run_group(std::size_t group_size, function_ref<void(std::size_t)> item) {
    if (group_size == 1) {
        tl_single_item_group = true;
        struct reset {
            ~reset() { tl_single_item_group = false; }
        } guard;
        item(0);
        return true;
    }
    group_run g;
    g.item = &item;
    g.size = group_size;
    group_run* outer = tl_group;
    // A kernel that runs another kernel from inside a group cannot share this worker's slots.
    std::vector<item_slot> nested;
    g.storage = outer == nullptr ? &tl_slots : &nested;
    tl_group = &g;
    struct restore {
        group_run* outer;
        ~restore() { tl_group = outer; }
    } guard{outer};

    // Item 0 runs on the worker's stack; fibers exist only once it reaches a barrier, so a group
    // without one costs a plain call.
    std::exception_ptr first_error;
    try {
        item(0);
    } catch (const group_abort&) {
    } catch (...) {
        first_error = std::current_exception();
        g.aborting = true;
    }
    if (!g.fibers_started) {
        if (first_error) std::rethrow_exception(first_error);
        return false;
    }
    // Items still waiting at a barrier run on (or unwind, after an error) until every one ends.
    bool pending = true;
    while (pending) {
        pending = false;
        for (std::size_t l = 1; l < group_size; ++l) {
            if (g.slots[l].done) continue;
            resume_item(g, l);
            pending = pending || !g.slots[l].done;
        }
    }
    if (first_error) std::rethrow_exception(first_error);
    for (std::size_t l = 1; l < group_size; ++l)
        if (g.slots[l].error) std::rethrow_exception(g.slots[l].error);
    return true;
}

}  // namespace hostsycl::detail

namespace sycl::hostsycl_barrier {
void work_group_barrier() { hostsycl::detail::barrier_wait(); }
}  // namespace sycl::hostsycl_barrier
