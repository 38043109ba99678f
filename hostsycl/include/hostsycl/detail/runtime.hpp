// Runtime internals shared by the templates: the parallel engine, buffer storage and commands.
// Everything stateful lives in the library's sources; headers see opaque handles.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "hostsycl/properties.hpp"

namespace hostsycl::detail {

struct device_impl;
struct queue_impl;

// A non-owning reference to a callable; one indirect call per use, no allocation.
template <typename Sig>
class function_ref;
template <typename R, typename... A>
class function_ref<R(A...)> {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, function_ref>>>
    function_ref(F&& f) noexcept
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// ---- Parallel engine -------------------------------------------------------------------------

// Worker threads kernels run on (at least 1).
std::size_t thread_count();

// Runs body(chunk) for every chunk in [0, chunks) on the worker threads; returns when all ran.
void parallel_chunks(std::size_t chunks, function_ref<void(std::size_t)> body);

// Number of chunks a plain kernel of n work items is split into on the current thread count.
std::size_t plain_chunk_count(std::size_t n);

// Number of chunks the work-groups of an nd-range kernel are split into on the current thread count.
std::size_t group_chunk_count(std::size_t groups);

// Chunking independent of the thread count, so reductions combine in the same order on 1 or many threads.
std::size_t fixed_chunk_count(std::size_t n);

// Work-group local memory of the calling worker, at least `bytes`, 64-byte aligned.
std::byte* local_memory(std::size_t bytes);
// The local memory base that local accessors copied into a group's kernel bind to.
void set_current_local_memory(std::byte* base);
std::byte* current_local_memory();

// Runs the work-groups of one launch chunk on the calling worker, one after another. The caller runs
// item 0 of each group itself, between open() and close(), so a group without a barrier costs no call
// into the runtime. A barrier item 0 reaches there gives every other item of the group a fiber; close()
// then runs the group to completion and returns true. Otherwise close() returns false, no fiber was
// started, and the caller runs items 1..n-1 in a plain loop. `item(l)` runs item l of the group under
// way; it must stay valid while the series lives.
class group_series {
public:
    group_series(std::size_t group_size, function_ref<void(std::size_t)> item);
    ~group_series();
    group_series(const group_series&) = delete;
    group_series& operator=(const group_series&) = delete;

    void open() noexcept { gate_.item0 = true; }
    // Errors of the other items are rethrown here.
    bool close() {
        gate_.item0 = false;
        if (!gate_.fibers_started) return false;
        finish();
        return true;
    }
    // Called from a handler of item 0's exception: unwinds the items waiting at a barrier, then throws
    // the group's error.
    [[noreturn]] void fail();

    // What the launcher and a barrier share, read by the barrier on item 0's side.
    struct gate {
        bool item0 = false;           // item 0 of the group under way is running
        bool fibers_started = false;  // it reached a barrier
    };

private:
    void finish();
    gate gate_;
    alignas(16) unsigned char run_[192];  // the engine's record of the group under way
};

// Thrown by a barrier reached outside a fiber: a barrier that item 0 of the group did not reach.
[[noreturn]] void divergent_barrier();

// ---- Devices ---------------------------------------------------------------------------------

// Simulated devices keep separate storage and defer work to synchronisation points.
bool is_simulated(const device_impl& d);
// Buffers made with use_host_ptr live in host memory on this device.
bool shares_host_pointer_storage(const device_impl& d);
// Runs every deferred command of the device, in submission order.
void flush(device_impl& d);
void flush_all();

// ---- Buffers ---------------------------------------------------------------------------------

struct buffer_impl {
    buffer_impl(std::size_t bytes, void* host, const void* const_host, bool use_host_ptr);
    ~buffer_impl();
    buffer_impl(const buffer_impl&) = delete;
    buffer_impl& operator=(const buffer_impl&) = delete;

    // Storage the device's kernels address; allocated (NaN-filled on simulated devices) on first use.
    std::byte* storage_on(device_impl& d);
    // Brings the device's copy up to date before a command runs, and marks the others stale after a write.
    void acquire(device_impl& d, sycl::access_mode mode, bool no_init);
    // The same for host access; waits for deferred work that uses the buffer.
    std::byte* acquire_host(sycl::access_mode mode, bool no_init);
    // Called when the last buffer handle goes: waits for work, then writes back into the host array.
    void release_last_handle() noexcept;

    std::size_t bytes;
    void* user_ptr;           // host array the buffer writes back into (null: none)
    std::byte* host_data;     // the host copy: the user's array with use_host_ptr, else owned
    bool use_host_ptr;
    bool write_back;
    bool host_valid;

    struct copy {
        std::shared_ptr<device_impl> device;
        std::byte* data;
        bool valid;
    };
    std::recursive_mutex mutex;
    std::vector<copy> copies;

    // The simulated device that last had work on the buffer deferred; its list runs before the
    // buffer is used anywhere else.
    std::shared_ptr<device_impl> pending_device();
    void set_pending_device(const std::shared_ptr<device_impl>& d);

private:
    std::weak_ptr<device_impl> pending_;
    std::byte* owned_ = nullptr;  // exactly sized, so the sanitizer sees a kernel that reads past the end
    std::size_t owned_bytes_ = 0;  // a reused block may be a little larger than the buffer
    bool owned_mapped_ = false;   // zero pages straight from the kernel
    bool reusable_ = false;       // goes back to the block cache rather than to the system
    bool stale_ = false;          // a reused block, not yet cleared
    bool uses_host_storage(const device_impl& d) const;
};

// Held by every buffer handle; the last one's destruction is the buffer's destruction.
struct buffer_handle {
    explicit buffer_handle(std::shared_ptr<buffer_impl> i) : impl(std::move(i)) {}
    ~buffer_handle() { impl->release_last_handle(); }
    std::shared_ptr<buffer_impl> impl;
};

// ---- Commands --------------------------------------------------------------------------------

struct requirement {
    std::shared_ptr<buffer_impl> buffer;
    sycl::access_mode mode;
    bool no_init;
};

struct command {
    virtual ~command() = default;
    virtual void run() = 0;
    std::vector<requirement> requirements;
    bool is_kernel = false;
    // A fault injected by a test: 0 none, 1 asynchronous error, 2 wrong value.
    int fault = 0;
    int fault_code = 0;
};

template <typename F>
struct fn_command final : command {
    explicit fn_command(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
};

template <typename F>
std::unique_ptr<command> make_command(F f, bool is_kernel) {
    auto c = std::make_unique<fn_command<F>>(std::move(f));
    c->is_kernel = is_kernel;
    return c;
}

// ---- Errors raised by kernels -----------------------------------------------------------------

// Records the first error of a launch and lets the remaining chunks skip their work.
struct launch_errors {
    void record(std::exception_ptr e) noexcept;
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void rethrow_if_failed();

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr first_;
};

}  // namespace hostsycl::detail
