// Host staging arrays for views of device grids: pinned blocks from the pool of the running
// simulation object when one exists, ordinary arrays otherwise.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "device/pinned_memory_pool.h"

namespace velun {

template <class T>
using staging_array = std::unique_ptr<T[], std::function<void(T*)>>;

template <class T>
staging_array<T> rent_staging_array(size_t count) {
    if (HostPinnedMemoryPool* pool = pinned_memory_pool.get())
        return staging_array<T>(static_cast<T*>(pool->rent(count * sizeof(T))),
                                std::function<void(T*)>(HostPinnedMemoryPool::Deleter{pool}));
    // Value-initialised so vector elements start zeroed.
    return staging_array<T>(new T[count](), std::function<void(T*)>([](T* p) { delete[] p; }));
}

}  // namespace velun
