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
}  // namespace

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

namespace {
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

#if defined(__x86_64__) && defined(__ELF__)
// fcontext's jump without its save and restore of the MXCSR and x87 control words. Fibers outlive
// launches, so a restored word is the one of the fiber's previous turn: items would divide under
// a rounding mode the caller has since changed, while item 0 uses the current one. Every item runs
// on the one worker, in the floating-point environment the worker has now; the saved frame keeps
// fcontext's layout, so make_fcontext's fresh contexts start through this jump too. The two
// control-word loads were also about 40 % of a bare switch.
#define HOSTSYCL_OWN_JUMP 1
extern "C" fctx::transfer_t hostsycl_jump_fcontext(fctx::fcontext_t to, void* data);
asm(R"(
    .text
    .p2align 4
    .globl hostsycl_jump_fcontext
    .hidden hostsycl_jump_fcontext
    .type hostsycl_jump_fcontext, @function
hostsycl_jump_fcontext:
    leaq -0x38(%rsp), %rsp
    movq %r12, 0x8(%rsp)
    movq %r13, 0x10(%rsp)
    movq %r14, 0x18(%rsp)
    movq %r15, 0x20(%rsp)
    movq %rbx, 0x28(%rsp)
    movq %rbp, 0x30(%rsp)
    movq %rsp, %rax
    movq %rdi, %rsp
    movq 0x38(%rsp), %r8
    movq 0x8(%rsp), %r12
    movq 0x10(%rsp), %r13
    movq 0x18(%rsp), %r14
    movq 0x20(%rsp), %r15
    movq 0x28(%rsp), %rbx
    movq 0x30(%rsp), %rbp
    leaq 0x40(%rsp), %rsp
    movq %rsi, %rdx
    movq %rax, %rdi
    jmp *%r8
    .size hostsycl_jump_fcontext, .-hostsycl_jump_fcontext
)");
#endif

namespace {

inline fctx::transfer_t jump_to(fctx::fcontext_t to, void* data) {
#ifdef HOSTSYCL_OWN_JUMP
    return hostsycl_jump_fcontext(to, data);
#else
    return fctx::jump_fcontext(to, data);
#endif
}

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

// One work-item's fiber stack. A fiber keeps its stack for the life of the worker: once an item
// ends, the fiber waits for the next group's item at the same index, so a group with a barrier costs
// context switches, not fiber creation. A switch never reads this record outside sanitizer builds:
// the fiber knows its index, and its hot data lies on its own stack.
struct fiber_stack {
    void* mapping = nullptr;
    std::size_t mapped = 0;
    char* top = nullptr;
    std::size_t usable = 0;
#ifdef HOSTSYCL_ASAN
    void* fake_stack = nullptr;
#endif
};

// A worker's fibers. What a switch reads and writes, the suspended contexts and the ended flags,
// lies in two dense arrays indexed by item.
struct slot_list {
    std::vector<fiber_stack> stacks;
    std::vector<fctx::fcontext_t> contexts;
    std::vector<unsigned char> done;
    group_run* group = nullptr;  // the group under way on these fibers

    slot_list() = default;
    slot_list(const slot_list&) = delete;
    slot_list& operator=(const slot_list&) = delete;
    // An idle fiber holds no live object on its stack, so dropping the mappings is enough.
    ~slot_list() {
        for (const fiber_stack& s : stacks)
            if (s.mapping != nullptr) ::munmap(s.mapping, s.mapped);
    }
};

// A group runs in passes: item 0 (on the worker's stack) stops at a barrier, then each other item
// not yet ended runs to the same barrier and switches straight to the next one, the last back to
// item 0. No scheduler sits between two items.
struct group_run {
    group_run(function_ref<void(std::size_t)> f, std::size_t n, group_series::gate& shared) : item(f), size(n), gate(shared) {}
    function_ref<void(std::size_t)> item;
    slot_list* storage = nullptr;
    std::unique_ptr<slot_list> nested;  // fibers of a series started from inside another one's group
    fctx::fcontext_t* contexts = nullptr;
    unsigned char* done = nullptr;
    std::exception_ptr item_error;  // of the lowest failed item on a fiber
    std::size_t item_error_index = 0;
    std::size_t size = 0;
    std::size_t current = 0;
    group_series::gate& gate;
    group_run* outer = nullptr;  // the series this one was started from, restored when it ends
    bool in_fiber = false;       // a fiber item runs; otherwise item 0, on the worker's own stack
    bool aborting = false;
    fctx::fcontext_t home = nullptr;  // item 0's side while a pass runs
    const void* home_bottom = nullptr;
    std::size_t home_size = 0;
};

// Fibers are reused by every group the worker runs; only a group that reaches a barrier touches them.
HOSTSYCL_THREAD_STATE slot_list tl_slots;
HOSTSYCL_THREAD_STATE std::size_t tl_stacks_made = 0;

// The group under way on this worker; its fibers never run on another thread.
HOSTSYCL_THREAD_STATE group_run* tl_group = nullptr;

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
// The sanitizer's record of a fiber's fake stack; the stack list may grow while the fiber is
// suspended, so it is looked up afresh on every switch.
inline void* fake_stack_of(slot_list& list, std::size_t index) {
#ifdef HOSTSYCL_ASAN
    return list.stacks[index].fake_stack;
#else
    (void)list;
    (void)index;
    return nullptr;
#endif
}
inline void** fake_stack_save(slot_list& list, std::size_t index) {
#ifdef HOSTSYCL_ASAN
    return &list.stacks[index].fake_stack;
#else
    (void)list;
    (void)index;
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
[[gnu::always_inline]] inline void arrived(fctx::transfer_t t, slot_list& list, std::size_t index) {
    *static_cast<fctx::fcontext_t*>(t.data) = t.fctx;
    group_run& g = *list.group;
#ifdef HOSTSYCL_ASAN
    const void* bottom = nullptr;
    std::size_t size = 0;
    finish_switch(fake_stack_of(list, index), &bottom, &size);
    if (t.data == &g.home) {
        g.home_bottom = bottom;
        g.home_size = size;
    }
#endif
    g.current = index;
}

// Leaves item `from` for the next item of the pass; returns when `from` runs again, possibly in a
// later group. Inlined where an item waits and where it ends: the resumed item then returns into
// its kernel without first returning out of a helper the return predictor never saw it enter,
// which otherwise costs a mispredicted return on every switch.
[[gnu::always_inline]] inline void pass_on(group_run& g, std::size_t from) {
    slot_list& list = *g.storage;
    const std::size_t to = next_in_pass(g, from);
    fctx::fcontext_t* keep = &g.contexts[from];
    fctx::transfer_t t;
    if (to != 0) {
        const fiber_stack& next = list.stacks[to];
        // The item after `to` is usually the next to resume: its saved registers and the frames
        // above them are fetched while `to` runs. In a large group every fiber's stack has left
        // L1 since its last turn, and waiting for those lines was most of a switch's time.
        if (to + 1 < g.size) {
            const char* sp = static_cast<const char*>(g.contexts[to + 1]);
            for (int o = 0; o < 256; o += 64) __builtin_prefetch(sp + o, 1);
        }
        start_switch(fake_stack_save(list, from), next.top - next.usable, next.usable);
        t = jump_to(g.contexts[to], keep);
    } else {
        start_switch(fake_stack_save(list, from), g.home_bottom, g.home_size);
        t = jump_to(g.home, keep);
    }
    arrived(t, list, from);
}

// What a new fiber is told at its first switch.
struct fiber_birth {
    slot_list* list;
    std::size_t index;
};

// The body of every fiber: runs the item of its index in each group that reaches a barrier.
[[noreturn]] void fiber_main(fctx::transfer_t t) {
    const fiber_birth birth = *static_cast<const fiber_birth*>(t.data);
    slot_list& list = *birth.list;
    const std::size_t index = birth.index;
    const void* maker_bottom = nullptr;
    std::size_t maker_size = 0;
    finish_switch(nullptr, &maker_bottom, &maker_size);
    start_switch(fake_stack_save(list, index), maker_bottom, maker_size);
    arrived(jump_to(t.fctx, nullptr), list, index);
    for (;;) {
        group_run& g = *list.group;
        try {
            g.item(index);
        } catch (const group_abort&) {
        } catch (...) {
            if (!g.item_error || index < g.item_error_index) {
                g.item_error = std::current_exception();
                g.item_error_index = index;
            }
            g.aborting = true;
        }
        g.done[index] = 1;
        pass_on(g, index);
    }
}

// Adds the next fiber to the list, parked until its first item.
void add_fiber(slot_list& list) {
    const std::size_t total = stack_size + page_size();
    void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(base, page_size(), PROT_NONE);  // guard page below the stack
    // Stack tops at staggered offsets within their page: otherwise the hot end of every fiber's
    // stack falls into the same cache sets and a 32 x 32 group evicts itself.
    const std::size_t colour = (tl_stacks_made++ % 31) * 128;
    fiber_stack s;
    s.mapping = base;
    s.mapped = total;
    s.top = static_cast<char*>(base) + total - colour;
    s.usable = stack_size - colour;
    try {
        list.contexts.reserve(list.stacks.size() + 1);
        list.stacks.push_back(s);
    } catch (...) {
        ::munmap(base, total);
        throw;
    }
    // The fiber takes its index and comes straight back.
    fiber_birth birth{&list, list.stacks.size() - 1};
    void* fake = nullptr;
    start_switch(&fake, s.top - s.usable, s.usable);
    list.contexts.push_back(jump_to(fctx::make_fcontext(s.top, s.usable, &fiber_main), &birth).fctx);
    finish_switch(fake, nullptr, nullptr);
}

// Runs one pass from item 0's side; false when every other item had already ended.
bool run_pass(group_run& g) {
    const std::size_t l = next_in_pass(g, 0);
    if (l == 0) return false;
    const fiber_stack& first = g.storage->stacks[l];
    g.in_fiber = true;
    void* fake = nullptr;
    start_switch(&fake, first.top - first.usable, first.usable);
    const fctx::transfer_t t = jump_to(g.contexts[l], &g.home);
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
// made the first time the worker needs that many. Kept out of line: inlined, the fiber set-up would
// widen the frame every waiting item keeps on its stack.
[[gnu::noinline]] void run_others_to_barrier(group_run& g) {
    if (!g.gate.fibers_started) {
        slot_list& storage = *g.storage;
        // Slot 0 stays unused: item 0 runs on the worker's stack.
        while (storage.stacks.size() < g.size) add_fiber(storage);
        storage.done.assign(g.size, 0);
        g.contexts = storage.contexts.data();
        g.done = storage.done.data();
        g.gate.fibers_started = true;
    }
    run_pass(g);
}

group_run& run_of(unsigned char* storage) { return *std::launder(reinterpret_cast<group_run*>(storage)); }

// Leaves the group ready for the next one of its series.
void end_group(group_run& g) {
    g.gate.fibers_started = false;
    g.aborting = false;
    g.item_error = nullptr;
    g.item_error_index = 0;
    g.current = 0;
}

}  // namespace

void barrier_wait() {
    group_run* g = tl_group;
    if (g == nullptr) [[unlikely]]
        divergent_barrier();
    if (g->in_fiber) [[likely]] {
        pass_on(*g, g->current);
    } else {
        // Outside item 0's call the group is barrier-free: its other items run in a plain loop.
        if (!g->gate.item0) divergent_barrier();
        if (g->size == 1) return;  // a one-item group waits for nobody
        run_others_to_barrier(*g);
    }
    if (g->aborting) throw group_abort{};
}

group_series::group_series(std::size_t group_size, function_ref<void(std::size_t)> item) {
    static_assert(sizeof(group_run) <= sizeof run_ && alignof(group_run) <= 16);
    group_run& g = *new (run_) group_run(item, group_size, gate_);
    g.outer = tl_group;
    // A kernel that runs another kernel from inside a group cannot share this worker's fibers.
    if (g.outer == nullptr) {
        g.storage = &tl_slots;
    } else {
        try {
            g.nested = std::make_unique<slot_list>();
        } catch (...) {
            g.~group_run();
            throw;
        }
        g.storage = g.nested.get();
    }
    g.storage->group = &g;
    tl_group = &g;
}

group_series::~group_series() {
    group_run& g = run_of(run_);
    tl_group = g.outer;
    if (g.storage == &tl_slots) tl_slots.group = nullptr;
    g.~group_run();
}

void group_series::finish() {
    group_run& g = run_of(run_);
    // Items still waiting at a barrier run on until every one ends.
    while (run_pass(g)) {
    }
    std::exception_ptr error = std::move(g.item_error);
    end_group(g);
    if (error) std::rethrow_exception(error);
}

void group_series::fail() {
    group_run& g = run_of(run_);
    gate_.item0 = false;
    std::exception_ptr first;
    try {
        throw;
    } catch (const group_abort&) {
        // Item 0 was unwound for another item's error.
    } catch (...) {
        first = std::current_exception();
    }
    if (gate_.fibers_started) {
        // The items waiting at a barrier unwind.
        g.aborting = true;
        while (run_pass(g)) {
        }
    }
    std::exception_ptr error = first ? std::move(first) : std::move(g.item_error);
    end_group(g);
    if (!error) error = std::current_exception();
    std::rethrow_exception(error);
}

}  // namespace hostsycl::detail

namespace sycl::hostsycl_barrier {
void work_group_barrier() { hostsycl::detail::barrier_wait(); }
}  // namespace sycl::hostsycl_barrier
