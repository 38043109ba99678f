// Device grids in unified shared memory: `usm_ptr` is a shared handle to a 1- or 2-dimensional
// device allocation, optionally filled from a host array and written back into it when the last
// handle goes; `usm_host_accessor` is a scoped host view of such a grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include <sycl/sycl.hpp>

#include "common/staging_memory.h"

namespace velun {

// Null for a count of 0 and on failure (including a byte size that does not fit size_t).
template <class T>
T* allocate_memory(size_t count, sycl::queue& queue) {
    if (count == 0 || count > SIZE_MAX / sizeof(T)) return nullptr;
    return sycl::malloc_device<T>(count, queue);
}

template <class T, int N>
class usm_ptr {
    static_assert(N == 1 || N == 2, "device grids have one or two dimensions");

public:
    struct shared_state {
        T* data = nullptr;
        // Holders may change it: the last handle writes the grid here (null: nowhere).
        T* write_back_target = nullptr;
        sycl::queue queue;
        sycl::range<N> range;  // N = 2: rows, then columns; row-major
        bool device_is_cpu = false;
        bool owns_data = false;

        shared_state(const sycl::queue& q, sycl::range<N> r) : queue(q), range(r) {}
        shared_state(const shared_state&) = delete;
        shared_state& operator=(const shared_state&) = delete;
        ~shared_state();

        size_t count() const { return range.size(); }
        size_t bytes() const { return count() * sizeof(T); }
    };

    // No grid at all.
    usm_ptr() = default;

    // New device memory, contents undefined. A failed allocation of a non-empty grid raises a
    // SYCL memory_allocation error rather than leaving a null grid for kernels to write through.
    usm_ptr(sycl::range<N> range, sycl::queue& queue);

    // From a host array. With `zero_copy` on a CPU device the grid is the host array itself;
    // otherwise it is a device copy (written back at the end when `write_back` is set).
    // A null host array gives an absent grid (no storage). Waits for all work on the queue
    // and delivers its pending asynchronous errors before returning.
    usm_ptr(sycl::range<N> range, sycl::queue& queue, T* host, bool write_back, bool zero_copy);

    shared_state* operator->() const { return state_.get(); }
    shared_state* state() const { return state_.get(); }
    T* get() const { return state_ ? state_->data : nullptr; }
    bool has_storage() const { return get() != nullptr; }
    sycl::range<N> range() const {
        if (state_) return state_->range;
        if constexpr (N == 1)
            return sycl::range<1>(0);
        else
            return sycl::range<2>(0, 0);
    }
    size_t size() const { return state_ ? state_->count() : 0; }
    long use_count() const { return state_.use_count(); }

private:
    std::shared_ptr<shared_state> state_;
};

template <class T, int N>
usm_ptr<T, N>::shared_state::~shared_state() {
    // A destructor cannot report: a failing wait or copy here ends silently, but the device
    // memory is still given back.
    try {
        queue.wait();
        if (data != nullptr && write_back_target != nullptr && data != write_back_target)
            queue.memcpy(write_back_target, data, bytes()).wait();
    } catch (...) {
    }
    if (owns_data && data != nullptr) {
        try {
            sycl::free(data, queue);
        } catch (...) {
        }
    }
}

template <class T, int N>
usm_ptr<T, N>::usm_ptr(sycl::range<N> range, sycl::queue& queue)
    : state_(std::make_shared<shared_state>(queue, range)) {
    state_->device_is_cpu = queue.get_device().is_cpu();
    state_->data = allocate_memory<T>(state_->count(), queue);
    state_->owns_data = true;
    if (state_->data == nullptr && state_->count() != 0)
        throw sycl::exception(sycl::make_error_code(sycl::errc::memory_allocation),
                              "Failed to allocate memory on device");
}

template <class T, int N>
usm_ptr<T, N>::usm_ptr(sycl::range<N> range, sycl::queue& queue, T* host, bool write_back, bool zero_copy)
    : state_(std::make_shared<shared_state>(queue, range)) {
    shared_state& s = *state_;
    s.device_is_cpu = queue.get_device().is_cpu();
    const bool copy = host != nullptr && (!zero_copy || !s.device_is_cpu);
    if (copy) {
        s.data = allocate_memory<T>(s.count(), queue);
        if (s.data == nullptr) throw std::runtime_error("Failed to allocate memory on device");
        s.owns_data = true;
        queue.memcpy(s.data, host, s.bytes());
        s.write_back_target = write_back ? host : nullptr;
    } else {
        s.data = host;
    }
    queue.wait_and_throw();
}

// Host view of a grid for one block of host code. Where the grid's memory is not the host's
// (or a write must not land in an aliased host array before the write-back), the view works
// on a staging copy: filled for read and read_write, copied into the grid at the end for write
// and read_write. The grid's handle must hold a state (made by a constructor, not default)
// and outlive the view.
template <class T, int N>
class usm_host_accessor {
public:
    usm_host_accessor(usm_ptr<T, N>& grid, sycl::access_mode mode);
    ~usm_host_accessor();
    usm_host_accessor(const usm_host_accessor&) = delete;
    usm_host_accessor& operator=(const usm_host_accessor&) = delete;

    T* get() const { return host_; }
    T& operator[](size_t i) const { return host_[i]; }
    size_t size() const { return count_; }
    bool is_staged() const { return staging_ != nullptr; }

private:
    usm_ptr<T, N>* grid_;
    sycl::queue queue_;
    size_t count_ = 0;
    sycl::access_mode mode_;
    staging_array<T> staging_;
    bool device_is_cpu_ = false;
    T* host_ = nullptr;
};

template <class T, int N>
usm_host_accessor<T, N>::usm_host_accessor(usm_ptr<T, N>& grid, sycl::access_mode mode)
    : grid_(&grid), queue_(grid->queue), count_(grid->count()), mode_(mode), device_is_cpu_(grid->device_is_cpu) {
    T* data = grid->data;
    const bool stage = !device_is_cpu_ || (mode != sycl::access_mode::read && grid->write_back_target != nullptr);
    // An absent grid has nothing to copy from or into: the view is empty.
    if (!stage || data == nullptr || count_ == 0) {
        host_ = data;
        return;
    }
    staging_ = rent_staging_array<T>(count_);
    if (mode != sycl::access_mode::write) queue_.memcpy(staging_.get(), data, count_ * sizeof(T)).wait();
    host_ = staging_.get();
}

template <class T, int N>
usm_host_accessor<T, N>::~usm_host_accessor() {
    if (staging_ && mode_ != sycl::access_mode::read) {
        try {
            queue_.memcpy((*grid_)->data, staging_.get(), count_ * sizeof(T)).wait();
        } catch (...) {
        }
    }
}

}  // namespace velun
