// Buffer storage and coherence between the host copy and simulated devices' copies; USM allocations.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "sanitizer.hpp"
#include "state.hpp"

namespace hostsycl::detail {

namespace {
// Large blocks come straight from the kernel: pages stay untouched (and zero) until used, so a probe
// allocation of gigabytes on a simulated GPU costs nothing.
constexpr std::size_t lazy_threshold = std::size_t(64) << 20;

// A fresh host buffer this large takes zero pages from the kernel rather than being cleared on the
// submitting thread: its pages are then zeroed where the kernels first touch them, on every worker,
// instead of serially before each launch. Sanitizer builds keep exactly sized blocks so that
// overreads show.
#ifdef HOSTSYCL_ASAN
constexpr std::size_t zero_page_threshold = lazy_threshold;
#else
constexpr std::size_t zero_page_threshold = std::size_t(1) << 20;
#endif

struct block {
    void* ptr = nullptr;
    std::size_t bytes = 0;
    bool mapped = false;
};

// The block a buffer's storage of `bytes` came from (the size decides how it was made).
block block_of(void* p, std::size_t bytes) {
    const std::size_t size = std::max<std::size_t>(bytes, 1);
    return block{p, size, size >= lazy_threshold};
}

void free_block(const block& b) {
    if (b.ptr == nullptr) return;
    if (b.mapped)
        ::munmap(b.ptr, b.bytes);
    else
        ::operator delete(b.ptr, std::align_val_t(64));
}

// Freed storage of large fresh host buffers, kept while a queue is open so that the grids of the
// next call find their pages already faulted in: on many workers, page faults contend in the kernel
// and cost several times what the kernels' own writes do. A reused block is zeroed when first read,
// in parallel, unless that first use discards it. A block serves requests up to an eighth smaller
// (a level's particle records fit a freed grid). Any other large allocation first returns every
// kept block to the system, so resident storage never exceeds the most ever live at once. The
// last queue's release returns them all.
class block_cache {
public:
    // The smallest kept block of at least `bytes` and at most an eighth more, or none.
    block take(std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = blocks_.lower_bound(bytes);
        if (it == blocks_.end() || it->first - bytes > bytes / 8) return {};
        const block found{it->second, it->first, true};
        blocks_.erase(it);
        held_ -= found.bytes;
        return found;
    }

    void release() {
        std::vector<block> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped = take_all();
        }
        for (const block& b : dropped) free_block(b);
    }

    void give(const block& b) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (open_queues_ > 0 && held_ + b.bytes <= limit) {
                blocks_.emplace(b.bytes, b.ptr);
                held_ += b.bytes;
                return;
            }
        }
        free_block(b);
    }

    void queue_opened() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++open_queues_;
    }

    void queue_closed() {
        std::vector<block> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (open_queues_ == 0 || --open_queues_ > 0) return;
            dropped = take_all();
        }
        for (const block& b : dropped) free_block(b);
    }

    std::size_t held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

private:
    static constexpr std::size_t limit = std::size_t(2) << 30;

    std::vector<block> take_all() {
        std::vector<block> all;
        all.reserve(blocks_.size());
        for (const auto& [bytes, ptr] : blocks_) all.push_back(block{ptr, bytes, true});
        blocks_.clear();
        held_ = 0;
        return all;
    }

    std::mutex mutex_;
    std::multimap<std::size_t, void*> blocks_;
    std::size_t held_ = 0;
    std::size_t open_queues_ = 0;
};

// Never destroyed: queues released during static destruction still reach it.
block_cache& cache() {
    static block_cache* c = new block_cache;
    return *c;
}

// Clears a reused block over the workers, like the first touch of a fresh one.
void clear_in_parallel(std::byte* data, std::size_t bytes) {
    constexpr std::size_t piece = std::size_t(256) << 10;
    const std::size_t chunks = std::max<std::size_t>(1, std::min((bytes + piece - 1) / piece, thread_count() * 4));
    parallel_chunks(chunks, [&](std::size_t c) {
        const std::size_t begin = bytes * c / chunks;
        const std::size_t end = bytes * (c + 1) / chunks;
        std::memset(data + begin, 0, end - begin);
    });
}

block allocate_block(std::size_t bytes, bool poison, std::size_t map_from = lazy_threshold) {
    block b;
    b.bytes = std::max<std::size_t>(bytes, 1);
    if (b.bytes >= zero_page_threshold) cache().release();
    if (b.bytes >= map_from) {
        void* p = ::mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return {};
        b.ptr = p;
        b.mapped = true;
        return b;
    }
    b.ptr = ::operator new(b.bytes, std::align_val_t(64), std::nothrow);
    if (b.ptr == nullptr) return {};
    // Fresh device memory reads as NaN (all bits set) so that use of uninitialised data shows.
    if (poison) std::memset(b.ptr, 0xFF, b.bytes);
    return b;
}

struct usm_record {
    std::shared_ptr<device_impl> device;
    block storage;
    sycl::usm::alloc kind;
    bool accounted;
};

struct usm_registry {
    std::mutex mutex;
    std::map<const void*, usm_record> allocations;
};
usm_registry& registry() {
    static usm_registry r;
    return r;
}

[[noreturn]] void throw_out_of_memory(const device_impl& d) {
    throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                          "Out of device memory on " + d.name);
}
}  // namespace

// ---- Buffers -------------------------------------------------------------------------------------

buffer_impl::buffer_impl(std::size_t n, void* host, const void* const_host, bool use_host)
    : bytes(n), user_ptr(host), host_data(nullptr), use_host_ptr(use_host && host != nullptr),
      write_back(host != nullptr), host_valid(const_host != nullptr || host != nullptr) {
    if (use_host_ptr) {
        host_data = static_cast<std::byte*>(host);
        return;
    }
    const std::size_t size = std::max<std::size_t>(n, 1);
    const bool copied_in = host != nullptr || const_host != nullptr;
    if (!copied_in && size >= zero_page_threshold) {
        if (const block reused = cache().take(size); reused.ptr != nullptr) {
            owned_ = static_cast<std::byte*>(reused.ptr);
            owned_bytes_ = reused.bytes;
            owned_mapped_ = true;
            reusable_ = true;
            stale_ = true;
            host_data = owned_;
            return;
        }
    }
    block b = allocate_block(size, false, copied_in ? lazy_threshold : zero_page_threshold);
    if (b.ptr == nullptr)
        throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                              "Buffer storage of " + std::to_string(size) + " bytes could not be allocated");
    owned_ = static_cast<std::byte*>(b.ptr);
    owned_bytes_ = b.bytes;
    owned_mapped_ = b.mapped;
    reusable_ = b.mapped && !copied_in;
    // Grids of megabytes fault in far fewer, larger pages where the system allows it (advice only).
    if (b.mapped && !copied_in) ::madvise(b.ptr, b.bytes, MADV_HUGEPAGE);
    if (!b.mapped) std::memset(owned_, 0, size);
    host_data = owned_;
    const void* source = host != nullptr ? host : const_host;
    if (source != nullptr && n > 0) std::memcpy(host_data, source, n);
}

buffer_impl::~buffer_impl() {
    if (owned_ != nullptr) {
        const block b{owned_, owned_bytes_, owned_mapped_};
        if (reusable_)
            cache().give(b);
        else
            free_block(b);
    }
    for (auto& c : copies) {
        c.device->unreserve(std::max<std::size_t>(bytes, 1));
        free_block(block_of(c.data, bytes));
    }
}

bool buffer_impl::uses_host_storage(const device_impl& d) const {
    return !is_simulated(d) || (use_host_ptr && shares_host_pointer_storage(d));
}

std::byte* buffer_impl::storage_on(device_impl& d) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (uses_host_storage(d)) return host_data;
    for (auto& c : copies)
        if (c.device.get() == &d) return c.data;
    const std::size_t size = std::max<std::size_t>(bytes, 1);
    if (allocation_fault() || !d.reserve(size)) throw_out_of_memory(d);
    block b = allocate_block(size, true);
    if (b.ptr == nullptr) {
        d.unreserve(size);
        throw_out_of_memory(d);
    }
    copies.push_back({d.shared_from_this(), static_cast<std::byte*>(b.ptr), false});
    return copies.back().data;
}

std::shared_ptr<device_impl> buffer_impl::pending_device() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return pending_.lock();
}

void buffer_impl::set_pending_device(const std::shared_ptr<device_impl>& d) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pending_ = d;
}

void buffer_impl::acquire(device_impl& d, sycl::access_mode mode, bool no_init) {
    const bool discard = no_init || mode == sycl::access_mode::discard_write || mode == sycl::access_mode::discard_read_write;
    const bool writes = mode != sycl::access_mode::read;
    // Not under the lock: host access may first wait for another device's deferred work.
    if (uses_host_storage(d)) {
        acquire_host(mode, discard);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex);
    copy* here = nullptr;
    for (auto& c : copies)
        if (c.device.get() == &d) here = &c;
    if (here == nullptr) {
        storage_on(d);
        here = &copies.back();
    }
    if (!here->valid && !discard) {
        if (host_valid) {
            std::memcpy(here->data, host_data, bytes);
        } else {
            for (auto& c : copies)
                if (c.valid && &c != here) {
                    std::memcpy(here->data, c.data, bytes);
                    break;
                }
        }
    }
    here->valid = true;
    if (writes) {
        host_valid = false;
        for (auto& c : copies)
            if (&c != here) c.valid = false;
    }
}

std::byte* buffer_impl::acquire_host(sycl::access_mode mode, bool no_init) {
    if (auto pending = pending_device()) flush(*pending);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const bool discard = no_init || mode == sycl::access_mode::discard_write || mode == sycl::access_mode::discard_read_write;
    bool filled = false;
    if (!host_valid && !discard) {
        for (auto& c : copies)
            if (c.valid) {
                std::memcpy(host_data, c.data, bytes);
                filled = true;
                break;
            }
    }
    if (stale_) {
        if (!discard && !filled) clear_in_parallel(host_data, bytes);
        stale_ = false;
    }
    host_valid = true;
    if (mode != sycl::access_mode::read)
        for (auto& c : copies) c.valid = false;
    return host_data;
}

void buffer_impl::release_last_handle() noexcept {
    try {
        if (auto pending = pending_device()) flush(*pending);
        if (!write_back || user_ptr == nullptr) return;
        std::byte* data = acquire_host(sycl::access_mode::read, false);
        if (data != user_ptr && bytes > 0) std::memcpy(user_ptr, data, bytes);
    } catch (...) {
        // Nothing may leave a destructor; errors of deferred work are already pending.
    }
}

void queue_opened() { cache().queue_opened(); }
void queue_closed() { cache().queue_closed(); }
std::size_t cached_storage_bytes() { return cache().held(); }

}  // namespace hostsycl::detail

// ---- Unified shared memory -------------------------------------------------------------------------

namespace hostsycl::detail {

void* usm_allocate(const std::shared_ptr<device_impl>& d, std::size_t bytes, sycl::usm::alloc kind) {
    if (bytes == 0 || !d) return nullptr;
    const bool accounted = is_simulated(*d) && kind != sycl::usm::alloc::host;
    bool failed = allocation_fault();
    if (!failed && accounted && !d->reserve(bytes)) failed = true;
    block b;
    if (!failed) {
        b = allocate_block(bytes, accounted);
        if (b.ptr == nullptr) {
            if (accounted) d->unreserve(bytes);
            failed = true;
        }
    }
    if (failed) {
        if (d->async_error_on_failed_allocation)
            push_async_error(std::make_exception_ptr(sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                                                                     "Device memory allocation of " + std::to_string(bytes) +
                                                                         " bytes failed on " + d->name)));
        return nullptr;
    }
    usm_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.allocations[b.ptr] = usm_record{d, b, kind, accounted};
    return b.ptr;
}

void usm_free(void* ptr) {
    if (ptr == nullptr) return;
    usm_record rec;
    {
        usm_registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.allocations.find(ptr);
        if (it == r.allocations.end()) return;
        rec = it->second;
        r.allocations.erase(it);
    }
    // Deferred commands may still use the memory: they run before it goes.
    if (is_simulated(*rec.device)) flush(*rec.device);
    if (rec.accounted) rec.device->unreserve(rec.storage.bytes);
    free_block(rec.storage);
}

sycl::usm::alloc usm_kind(const void* ptr) {
    usm_registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.allocations.upper_bound(ptr);
    if (it == r.allocations.begin()) return sycl::usm::alloc::unknown;
    --it;
    const auto* base = static_cast<const std::byte*>(it->first);
    if (static_cast<const std::byte*>(ptr) < base + it->second.storage.bytes) return it->second.kind;
    return sycl::usm::alloc::unknown;
}

}  // namespace hostsycl::detail

namespace sycl {

using hostsycl::detail::usm_allocate;

void* malloc_device(std::size_t bytes, const device& d, const context&, const property_list&) {
    return usm_allocate(d.hostsycl_impl(), bytes, usm::alloc::device);
}
void* malloc_device(std::size_t bytes, const queue& q, const property_list&) {
    return usm_allocate(q.hostsycl_device(), bytes, usm::alloc::device);
}
void* malloc_host(std::size_t bytes, const context& c, const property_list&) {
    const auto devices = c.get_devices();
    if (devices.empty()) return nullptr;
    return usm_allocate(devices.front().hostsycl_impl(), bytes, usm::alloc::host);
}
void* malloc_host(std::size_t bytes, const queue& q, const property_list&) {
    return usm_allocate(q.hostsycl_device(), bytes, usm::alloc::host);
}
void* malloc_shared(std::size_t bytes, const device& d, const context&, const property_list&) {
    return usm_allocate(d.hostsycl_impl(), bytes, usm::alloc::shared);
}
void* malloc_shared(std::size_t bytes, const queue& q, const property_list&) {
    return usm_allocate(q.hostsycl_device(), bytes, usm::alloc::shared);
}
void* aligned_alloc_device(std::size_t alignment, std::size_t bytes, const queue& q, const property_list& props) {
    if (alignment > 64) return nullptr;
    return malloc_device(bytes, q, props);
}
void free(void* ptr, const context&) { hostsycl::detail::usm_free(ptr); }
void free(void* ptr, const queue&) { hostsycl::detail::usm_free(ptr); }
usm::alloc get_pointer_type(const void* ptr, const context&) { return hostsycl::detail::usm_kind(ptr); }

}  // namespace sycl
