// Test control of the host SYCL runtime. Nothing here is SYCL; production code never includes it.
//
// Usage:
//   hostsycl::testing::reset();                         // the build's catalogue: its host CPU device only
//   hostsycl::testing::simulated_device gpu;            // a discrete CUDA GPU unless changed
//   gpu.name = "Test GPU"; gpu.global_mem_size = 2ull << 30;
//   sycl::device d = hostsycl::testing::add_device(gpu);  // appended to the catalogue
//   sycl::queue q(d);                                   // kernels run on the host, storage is separate,
//   ...                                                 // work runs at wait()/host access/buffer end
//   hostsycl::testing::fail_nth_allocation(1);          // faults: allocation, kernel, query, listing, queue
//   EXPECT_EQ(hostsycl::testing::kernels_run(d), 1u);   // counters of queries and kernels
//   hostsycl::testing::set_thread_count(1);             // worker threads for kernels (0: hardware)
// A test fixture calls reset() in SetUp so nothing leaks from one test into the next: reset restores the
// build's catalogue, clears every fault and counter, drops pending asynchronous errors, switches the
// legacy host name off and restores the flavour's thread count.
// Each binary links exactly one flavour library (hostsycl_flavour_<name>), which fixes the catalogue it
// starts with and the one reset() returns to.
// Asynchronous errors wait in one process-wide list (as in AdaptiveCpp); whichever queue delivers next
// (throw_asynchronous, wait_and_throw, event::wait_and_throw, destruction of any of its handles) hands
// the whole list to its handler as one batch. A queue without a handler drops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sycl/sycl.hpp>

namespace hostsycl::testing {

// Which SYCL runtime the catalogue imitates.
//   adaptivecpp: the OpenMP host device, kernels on worker threads.
//   hip:         the same host device; kernels run their items one after another on the calling thread.
//   oneapi:      one OpenCL CPU device named after the processor, kernels on worker threads.
enum class flavour { adaptivecpp, hip, oneapi };

// The flavour this binary was linked with.
flavour linked_flavour();

// custom: neither CPU, GPU nor accelerator (info::device_type::custom).
enum class device_kind { cpu, integrated_gpu, discrete_gpu, accelerator, custom };

// Everything a simulated device reports. A HIP GPU: backend hip (or ext_oneapi_hip), an architecture
// such as "gfx1030" and an integer driver text such as "60033231". Its kernels run on the host, but its buffers and USM
// allocations live in separate storage (NaN-filled when fresh) and its work is deferred until a
// synchronisation point (queue or event wait, host accessor, buffer destruction, free).
struct simulated_device {
    device_kind kind = device_kind::discrete_gpu;
    // Also the backend of its platform (platform::get_backend).
    sycl::backend backend = sycl::backend::cuda;
    std::string name = "Simulated GPU";
    std::string vendor = "Simulated Vendor";
    std::uint32_t vendor_id = 0x10de;
    std::string driver_version = "12040";
    // Reported as info::device::version (e.g. "sm_86", "gfx1030").
    std::string architecture = "sm_86";
    std::string platform_name = "Simulated Platform";
    std::uint64_t global_mem_size = 8ull << 30;
    std::uint64_t local_mem_size = 48u << 10;
    std::uint32_t max_compute_units = 64;
    std::size_t max_work_group_size = 1024;
    // The kind's aspect (gpu, cpu, accelerator) is added automatically.
    std::vector<sycl::aspect> aspects = {sycl::aspect::usm_device_allocations, sycl::aspect::usm_host_allocations,
                                         sycl::aspect::usm_shared_allocations, sycl::aspect::fp64,
                                         sycl::aspect::atomic64};
    // Unset: true for integrated GPUs and CPUs, false otherwise.
    int host_unified_memory = -1;
    // info::device::is_available; an unavailable device is still listed.
    bool available = true;
    std::vector<sycl::info::execution_capability> capabilities = {sycl::info::execution_capability::exec_kernel};
    std::vector<std::size_t> sub_group_sizes = {32};
    // An allocation beyond the memory size returns null; with this set it also raises an
    // asynchronous memory_allocation error on the allocating queue (as CUDA devices do).
    bool async_error_on_failed_allocation = false;
};

// ---- Catalogue ----------------------------------------------------------------------------------

// Restores everything to the start state; the catalogue then holds the flavour's host CPU device only.
void reset();
// The same with another flavour's host device and threads, until the next reset().
void reset(flavour f);
// Empties the catalogue (no device at all, not even the host CPU device).
void clear_devices();
// Appends a simulated device to the catalogue and returns it.
sycl::device add_device(const simulated_device& sim);
// Appends the current flavour's (or the given flavour's) host CPU device, after clear_devices or to list
// it twice.
sycl::device add_host_device();
sycl::device add_host_device(flavour f);
// The devices in catalogue order, bypassing the listing fault.
std::vector<sycl::device> catalogue();
// The host CPU device answers with the older name "hipSYCL OpenMP host device" and vendor
// "the hipSYCL project" while this is on, as releases up to v24.06 do.
void use_legacy_host_name(bool on);
// Whether the device keeps separate storage and defers work.
bool is_simulated(const sycl::device& d);

// ---- Threads ------------------------------------------------------------------------------------

// Worker threads that run kernels; 0 restores the hardware thread count. The hip flavour has no
// worker threads: it stays at 1 whatever is asked.
void set_thread_count(std::size_t n);
std::size_t thread_count();

// ---- Faults -------------------------------------------------------------------------------------

enum class error_type { sycl_error, standard_error };

// Device listing (device::get_devices, platform::get_platforms) throws, `times` times (0: never again).
void fail_device_listing(std::size_t times = 1, error_type type = error_type::sycl_error);

enum class query {
    name,
    vendor,
    vendor_id,
    driver_version,
    version,
    global_mem_size,
    local_mem_size,
    max_compute_units,
    max_work_group_size,
    max_mem_alloc_size,
    device_type,
    host_unified_memory,
    sub_group_sizes,
    is_available,
    execution_capabilities,
    backend,
    aspect,
    platform,
    count_
};
// Every later `q` query of the device throws (sycl::exception with errc::runtime, or std::runtime_error).
void fail_query(const sycl::device& d, query q, error_type type = error_type::sycl_error);

// The n-th allocation from now (1 = the next) on any device fails: USM allocations (device, host or
// shared) return null; buffer storage on a simulated device raises a memory_allocation error at submit.
// Buffers on the host device live in host memory and allocate nothing here.
void fail_nth_allocation(std::size_t n);

enum class kernel_fault {
    async_error,  // the kernel does not run and raises an asynchronous error (errc given)
    wrong_value,  // the kernel runs, then the first four bytes of every buffer it writes are bit-inverted
    throw_on_submit,  // submitting the kernel throws a sycl::exception (errc given)
};
// The n-th kernel submitted to the device from now (1 = the next) suffers `fault`.
void inject_kernel_fault(const sycl::device& d, std::size_t n, kernel_fault fault, sycl::errc code = sycl::errc::kernel);
// The next `times` queue constructions on the device throw sycl::exception(errc::runtime).
void fail_queue_construction(const sycl::device& d, std::size_t times = 1);

// ---- Counters -----------------------------------------------------------------------------------

// Queries of kind `q` answered (or failed) for the device since the last reset.
std::size_t query_count(const sycl::device& d, query q);
// Kernels submitted to / run on the device since the last reset (memcpy, memset and fill are not kernels).
std::size_t kernels_submitted(const sycl::device& d);
std::size_t kernels_run(const sycl::device& d);
// Queues constructed on the device since the last reset.
std::size_t queues_created(const sycl::device& d);
// Device memory held now, and the most held at once, in bytes (buffers' device storage and USM device/shared).
std::uint64_t memory_in_use(const sycl::device& d);
std::uint64_t peak_memory(const sycl::device& d);
// Freed storage of fresh host buffers kept for reuse while a queue is open, in bytes.
std::size_t cached_storage_bytes();
// Deferred commands not yet run on the device.
std::size_t pending_commands(const sycl::device& d);
// Asynchronous errors waiting for delivery.
std::size_t pending_async_errors();

}  // namespace hostsycl::testing
