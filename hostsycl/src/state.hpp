// Private state of the runtime: device records, the catalogue, pending asynchronous errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

namespace hostsycl::detail {

struct device_impl : std::enable_shared_from_this<device_impl> {
    // What the device reports.
    bool is_host = false;    // the catalogue's host CPU device (its name follows the legacy switch)
    bool simulated = false;  // separate storage and deferred work
    testing::device_kind kind = testing::device_kind::cpu;
    sycl::backend backend = sycl::backend::omp;
    std::string name, vendor, driver_version, version, platform_name, platform_vendor;
    std::uint32_t vendor_id = 0;
    std::uint64_t global_mem_size = 0, local_mem_size = 0, max_mem_alloc_size = 0;
    std::uint32_t max_compute_units = 1;
    std::size_t max_work_group_size = 1024;
    std::vector<sycl::aspect> aspects;
    bool host_unified_memory = true;
    bool available = true;
    std::vector<sycl::info::execution_capability> capabilities;
    std::vector<std::size_t> sub_group_sizes;
    bool async_error_on_failed_allocation = false;

    // Counters, faults and memory accounting, guarded by `mutex`.
    std::mutex mutex;
    std::array<std::size_t, static_cast<std::size_t>(testing::query::count_)> query_counts{};
    std::array<int, static_cast<std::size_t>(testing::query::count_)> query_faults{};  // 0 none, 1 SYCL, 2 standard
    std::size_t kernels_submitted = 0, kernels_run = 0, queues_created = 0, queue_failures = 0;
    struct kernel_fault_entry {
        std::size_t at;  // value of kernels_submitted that triggers it
        testing::kernel_fault fault;
        sycl::errc code;
    };
    std::vector<kernel_fault_entry> kernel_faults;
    std::uint64_t memory_in_use = 0, peak_memory = 0;

    // Deferred work of a simulated device, run in submission order by whoever synchronises.
    std::mutex pending_mutex;
    std::deque<std::function<void()>> pending;
    std::recursive_mutex exec_mutex;

    // Counts a query and throws if a test made it fail.
    void on_query(testing::query q);
    // Reserves device memory; false when the device is full.
    bool reserve(std::uint64_t bytes);
    void unreserve(std::uint64_t bytes);
};

// Open queues keep freed buffer storage for reuse; the last one's release returns it.
void queue_opened();
void queue_closed();
std::size_t cached_storage_bytes();

struct queue_impl {
    queue_impl() { queue_opened(); }
    ~queue_impl() { queue_closed(); }
    queue_impl(const queue_impl&) = delete;
    queue_impl& operator=(const queue_impl&) = delete;

    std::shared_ptr<device_impl> device;
    sycl::async_handler handler;
    bool in_order = false;
    std::mutex exec_mutex;  // host-device commands of one queue run one at a time, in submission order
};

// Asynchronous errors wait in one process-wide list until a queue delivers them.
void push_async_error(std::exception_ptr e);
std::vector<std::exception_ptr> take_async_errors();
void clear_async_errors();
std::size_t async_error_count();

// True when a test-injected allocation failure hits this allocation.
bool allocation_fault();

// The simulated devices ever made, for synchronising all of them.
void register_simulated(const std::shared_ptr<device_impl>& d);
// Drops the deferred work of every simulated device.
void discard_all();

std::shared_ptr<device_impl> host_device_record(testing::flavour f);
bool legacy_host_name();

// Runs one command now on the device: faults, buffer coherence, the command, and its errors.
void execute(device_impl& d, command& c);
sycl::event submit(const std::shared_ptr<queue_impl>& q, std::unique_ptr<command> c);
void deliver(const sycl::async_handler& handler);

}  // namespace hostsycl::detail
