// The parallel engine: a oneTBB arena for chunks of work items, and Boost.Context fibers (plain
// fcontext switches) for work-groups that reach a barrier.
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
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
#include "sanitizer.hpp"

#ifdef HOSTSYCL_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace fctx = boost::context::detail;

// Initial-exec: the library is flagged STATIC_TLS, so its thread state never sits in a malloc'd
// dynamic TLS block, whose bounds GCC 12's leak checker misreads when the block starts 16 bytes past
// a page boundary; its tracer then faulted scanning them at exit.
#define HOSTSYCL_THREAD_STATE thread_local __attribute__((tls_model("initial-exec")))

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

std::size_t group_chunk_count(std::size_t groups) {
    // Groups are often few and heavy (a particle trace per item): each may be a chunk of its own, so
    // the last few dozen groups of a shrinking launch still spread over every worker.
    return std::max<std::size_t>(1, std::min(groups, thread_count() * 16));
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
HOSTSYCL_THREAD_STATE local_block tl_local;
HOSTSYCL_THREAD_STATE std::byte* tl_local_base = nullptr;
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

std::size_t page_size() {
    static const std::size_t p = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return p;
}

struct group_run;

// One work-item's fiber. A slot keeps its stack for the life of the worker: once an item ends, its
// fiber waits for the next group's item at the same index, so a group with a barrier costs context
// switches, not fiber creation. Nothing in a slot changes from group to group.
struct item_slot {
    std::size_t index = 0;
    void* mapping = nullptr;
    std::size_t mapped = 0;
    char* stack_top = nullptr;
    std::size_t usable = 0;
#ifdef HOSTSYCL_ASAN
    void* fake_stack = nullptr;
#endif

    item_slot() = default;
    item_slot(const item_slot&) = delete;
    item_slot& operator=(const item_slot&) = delete;
    // An idle fiber holds no live object on its stack, so dropping the mapping is enough.
    ~item_slot() {
        if (mapping != nullptr) ::munmap(mapping, mapped);
    }
};
// A worker's fibers. What a switch reads and writes, the suspended contexts and the ended flags,
// lies in two dense arrays: a pass through a large group then touches the fibers' stacks and
// little else.
struct slot_list {
    std::vector<std::unique_ptr<item_slot>> slots;
    std::vector<fctx::fcontext_t> contexts;
    std::vector<unsigned char> done;
};

// A group runs in passes: item 0 (on the worker's stack) stops at a barrier, then each other item
// not yet ended runs to the same barrier and switches straight to the next one, the last back to
// item 0. No scheduler sits between two items.
struct group_run {
    function_ref<void(std::size_t)>* item = nullptr;
    slot_list* storage = nullptr;
    std::unique_ptr<item_slot>* slots = nullptr;
    fctx::fcontext_t* contexts = nullptr;
    unsigned char* done = nullptr;
    std::exception_ptr item_error;  // of the lowest failed item on a fiber
    std::size_t item_error_index = 0;
    std::size_t size = 0;
    std::size_t current = 0;
    bool in_fiber = false;        // a fiber item runs; otherwise item 0, on the worker's own stack
    bool fibers_started = false;  // items 1.. run on fibers: item 0 reached a barrier
    bool aborting = false;
    fctx::fcontext_t home = nullptr;  // item 0's side while a pass runs
    const void* home_bottom = nullptr;
    std::size_t home_size = 0;
};

// Slots are reused by every group the worker runs; only a group that reaches a barrier touches them.
HOSTSYCL_THREAD_STATE slot_list tl_slots;
HOSTSYCL_THREAD_STATE std::size_t tl_stacks_made = 0;

// The group under way on this worker; its fibers never run on another thread.
HOSTSYCL_THREAD_STATE group_run* tl_group = nullptr;
HOSTSYCL_THREAD_STATE bool tl_single_item_group = false;

// Unwinds the items still waiting at a barrier after another item of the group failed.
struct group_abort {};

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
inline void* fake_stack_of(item_slot& s) {
#ifdef HOSTSYCL_ASAN
    return s.fake_stack;
#else
    (void)s;
    return nullptr;
#endif
}
inline void** fake_stack_save(item_slot& s) {
#ifdef HOSTSYCL_ASAN
    return &s.fake_stack;
#else
    (void)s;
    return nullptr;
#endif
}

// The item of the pass after item l that has not ended; 0 when item 0 is next.
std::size_t next_in_pass(const group_run& g, std::size_t l) {
    for (std::size_t m = l + 1; m < g.size; ++m)
        if (g.done[m] == 0) return m;
    return 0;
}

// Every switch passes where the side left behind is to be kept; the side arriving stores it.
void arrived(fctx::transfer_t t, item_slot& s) {
    *static_cast<fctx::fcontext_t*>(t.data) = t.fctx;
    group_run& g = *tl_group;
    const void* bottom = nullptr;
    std::size_t size = 0;
    finish_switch(fake_stack_of(s), &bottom, &size);
    if (t.data == &g.home) {
        g.home_bottom = bottom;
        g.home_size = size;
    }
    g.current = s.index;
}

// Leaves item `from` for the next item of the pass; returns when `from` runs again.
void pass_on(group_run& g, item_slot& from) {
    const std::size_t to = next_in_pass(g, from.index);
    fctx::fcontext_t* keep = &g.contexts[from.index];
    fctx::transfer_t t;
    if (to != 0) {
        const item_slot& next = *g.slots[to];
        start_switch(fake_stack_save(from), next.stack_top - next.usable, next.usable);
        t = fctx::jump_fcontext(g.contexts[to], keep);
    } else {
        start_switch(fake_stack_save(from), g.home_bottom, g.home_size);
        t = fctx::jump_fcontext(g.home, keep);
    }
    arrived(t, from);
}

// The body of every fiber: runs the item of its index in each group that reaches a barrier.
[[noreturn]] void fiber_main(fctx::transfer_t t) {
    item_slot& s = *static_cast<item_slot*>(t.data);
    const void* maker_bottom = nullptr;
    std::size_t maker_size = 0;
    finish_switch(nullptr, &maker_bottom, &maker_size);
    start_switch(fake_stack_save(s), maker_bottom, maker_size);
    arrived(fctx::jump_fcontext(t.fctx, nullptr), s);
    for (;;) {
        group_run& g = *tl_group;
        try {
            (*g.item)(s.index);
        } catch (const group_abort&) {
        } catch (...) {
            if (!g.item_error || s.index < g.item_error_index) {
                g.item_error = std::current_exception();
                g.item_error_index = s.index;
            }
            g.aborting = true;
        }
        g.done[s.index] = 1;
        pass_on(g, s);
    }
}

// Adds the next fiber to the list, parked until its first item.
void add_fiber(slot_list& list) {
    auto s = std::make_unique<item_slot>();
    s->index = list.slots.size();
    const std::size_t total = stack_size + page_size();
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base, page_size(), PROT_NONE);  // guard page below the stack
    // Stack tops at staggered offsets within their page: otherwise the hot end of every fiber's
    // stack falls into the same cache sets and a 32 x 32 group evicts itself.
    const std::size_t colour = (tl_stacks_made++ % 31) * 128;
    s->mapping = base;
    s->mapped = total;
    s->stack_top = static_cast<char*>(base) + total - colour;
    s->usable = stack_size - colour;
    list.contexts.reserve(list.slots.size() + 1);
    list.slots.reserve(list.slots.size() + 1);
    // The fiber takes its slot and comes straight back.
    void* fake = nullptr;
    start_switch(&fake, s->stack_top - s->usable, s->usable);
    list.contexts.push_back(fctx::jump_fcontext(fctx::make_fcontext(s->stack_top, s->usable, &fiber_main), s.get()).fctx);
    finish_switch(fake, nullptr, nullptr);
    list.slots.push_back(std::move(s));
}

// Runs one pass from item 0's side; false when every other item had already ended.
bool run_pass(group_run& g) {
    const std::size_t l = next_in_pass(g, 0);
    if (l == 0) return false;
    const item_slot& first = *g.slots[l];
    g.in_fiber = true;
    void* fake = nullptr;
    start_switch(&fake, first.stack_top - first.usable, first.usable);
    const fctx::transfer_t t = fctx::jump_fcontext(g.contexts[l], &g.home);
    *static_cast<fctx::fcontext_t*>(t.data) = t.fctx;
    finish_switch(fake, nullptr, nullptr);
    g.in_fiber = false;
    return true;
}

}  // namespace

[[noreturn]] void divergent_barrier() {
    throw sycl::exception(sycl::make_error_code(sycl::errc::kernel),
                          "Work-group barrier not reached by every work-item of the group");
}

namespace {

// Item 0 is at a barrier: every other item runs up to the same barrier (or its end), the fibers
// made the first time the worker needs that many.
void run_others_to_barrier(group_run& g) {
    if (!g.fibers_started) {
        slot_list& storage = *g.storage;
        // Slot 0 stays unused: item 0 runs on the worker's stack.
        while (storage.slots.size() < g.size) add_fiber(storage);
        storage.done.assign(g.size, 0);
        g.slots = storage.slots.data();
        g.contexts = storage.contexts.data();
        g.done = storage.done.data();
        g.fibers_started = true;
    }
    run_pass(g);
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
    } else {
        pass_on(*g, *g->slots[g->current]);
    }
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
    slot_list nested;
    g.storage = outer == nullptr ? &tl_slots : &nested;
    tl_group = &g;
    struct restore {
        group_run* outer;
        ~restore() { tl_group = outer; }
    } guard{outer};

    // Item 0 runs on the worker's stack; fibers run only once it reaches a barrier, so a group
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
    while (run_pass(g)) {
    }
    if (first_error) std::rethrow_exception(first_error);
    if (g.item_error) std::rethrow_exception(g.item_error);
    return true;
}

}  // namespace hostsycl::detail

namespace sycl::hostsycl_barrier {
void work_group_barrier() { hostsycl::detail::barrier_wait(); }
}  // namespace sycl::hostsycl_barrier
