// Devices, platforms, selectors, the device catalogue and the test interface.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <cstring>
#endif

#include "engine.hpp"
#include "state.hpp"

namespace sycl {

namespace {
// Maps each errc value to a fixed message for std::error_code built from the SYCL category.
class sycl_error_category : public std::error_category {
public:
    const char* name() const noexcept override { return "sycl"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::success: return "success";
            case errc::runtime: return "runtime error";
            case errc::kernel: return "kernel error";
            case errc::accessor: return "accessor error";
            case errc::nd_range: return "nd_range error";
            case errc::event: return "event error";
            case errc::kernel_argument: return "kernel argument error";
            case errc::build: return "build error";
            case errc::invalid: return "invalid";
            case errc::memory_allocation: return "memory allocation error";
            case errc::platform: return "platform error";
            case errc::profiling: return "profiling error";
            case errc::feature_not_supported: return "feature not supported";
            case errc::kernel_not_supported: return "kernel not supported";
            case errc::backend_mismatch: return "backend mismatch";
        }
        // Reached for integer values that match no enumerator, such as a code cast from an
        // unrelated number.
        return "unknown SYCL error";
    }
};
}  // namespace

// The function-local static yields a single category object for the whole process.
// std::error_category compares categories by address, so every call must return this same
// instance.
const std::error_category& sycl_category() noexcept {
    static const sycl_error_category category;
    return category;
}

}  // namespace sycl

namespace hostsycl::detail {

namespace {
using testing::query;

// The hip flavour never has worker threads.
std::size_t flavour_threads(testing::flavour f, std::size_t asked) { return f == testing::flavour::hip ? 1 : asked; }

// Process-wide catalogue of devices plus the test fault settings. The field mutex guards every
// field above errors_mutex, and the errors list has its own lock so that pushing an async error
// never waits on device listing.
struct catalogue_state {
    std::mutex mutex;
    std::vector<std::shared_ptr<device_impl>> devices;
    // Weak references to every simulated device ever added, so flush_all and discard_all can reach
    // them. Holding them here does not keep them alive after the catalogue and callers drop them.
    std::vector<std::weak_ptr<device_impl>> simulated;
    testing::flavour flavour = testing::linked_flavour();
    bool legacy_name = false;
    // Number of upcoming listed_devices calls that throw. Each failing call consumes one.
    std::size_t listing_failures = 0;
    testing::error_type listing_error = testing::error_type::sycl_error;
    std::size_t allocation_countdown = 0;  // 0: no fault armed

    std::mutex errors_mutex;
    std::vector<std::exception_ptr> errors;

    // The catalogue starts with just the host device of the linked flavour. Under hip the worker
    // count is forced to one.
    catalogue_state() {
        devices.push_back(host_device_record(flavour));
        if (flavour == testing::flavour::hip) set_threads(1);
    }
};

// Lazily built on first use; static local initialization is thread-safe.
catalogue_state& state() {
    static catalogue_state s;
    return s;
}

// Type 2 raises std::runtime_error; every other value raises a sycl::exception with errc::runtime.
// The fault tables store these same codes.
[[noreturn]] void throw_injected(int type, const char* what) {
    if (type == 2) throw std::runtime_error(what);
    throw sycl::exception(sycl::make_error_code(sycl::errc::runtime), what);
}

// Returns a copy taken under the lock, so callers iterate without holding it. An armed listing
// failure is consumed and thrown instead of returning any devices.
std::vector<std::shared_ptr<device_impl>> listed_devices() {
    catalogue_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.listing_failures > 0) {
        --s.listing_failures;
        throw_injected(s.listing_error == testing::error_type::standard_error ? 2 : 1, "Device listing failed");
    }
    return s.devices;
}
}  // namespace

// The count is incremented even when a fault then fires. The fault is read and the lock released
// before throwing, and it is not cleared, so every later query of that kind on this device throws
// again.
void device_impl::on_query(query q) {
    int fault;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++query_counts[static_cast<std::size_t>(q)];
        fault = query_faults[static_cast<std::size_t>(q)];
    }
    if (fault != 0) throw_injected(fault, "Device query failed");
}

bool device_impl::reserve(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    // bytes is tested against the total first so that global_mem_size - bytes cannot wrap. With a
    // total of 100 and 60 in use, a request for 50 fails because 60 > 50, and the counters are
    // left unchanged.
    if (bytes > global_mem_size || memory_in_use > global_mem_size - bytes) return false;
    memory_in_use += bytes;
    peak_memory = std::max(peak_memory, memory_in_use);
    return true;
}

void device_impl::unreserve(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    // Clamped at zero, so releasing more than is recorded leaves memory_in_use at 0 instead of
    // wrapping.
    memory_in_use -= std::min(memory_in_use, bytes);
}

bool is_simulated(const device_impl& d) { return d.simulated; }
// True for non-simulated devices and for simulated CPUs. Simulated GPUs, accelerators and custom
// devices do not share storage.
bool shares_host_pointer_storage(const device_impl& d) { return !d.simulated || d.kind == testing::device_kind::cpu; }

void push_async_error(std::exception_ptr e) {
    catalogue_state& s = state();
    std::lock_guard<std::mutex> lock(s.errors_mutex);
    s.errors.push_back(std::move(e));
}

std::vector<std::exception_ptr> take_async_errors() {
    catalogue_state& s = state();
    std::lock_guard<std::mutex> lock(s.errors_mutex);
    std::vector<std::exception_ptr> out;
    // Swapping under the lock drains the list in one step, so an error pushed concurrently lands
    // either in this batch or in the next.
    out.swap(s.errors);
    return out;
}

void clear_async_errors() { take_async_errors(); }

std::size_t async_error_count() {
    catalogue_state& s = state();
    std::lock_guard<std::mutex> lock(s.errors_mutex);
    return s.errors.size();
}

// Counts down once per allocation while armed. After fail_nth_allocation(3), the first two calls
// return false and the third returns true; the countdown is then 0 and disarmed.
bool allocation_fault() {
    catalogue_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.allocation_countdown == 0) return false;
    return --s.allocation_countdown == 0;
}

void register_simulated(const std::shared_ptr<device_impl>& d) {
    catalogue_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Expired entries are pruned on each registration, so the list grows only with live devices.
    s.simulated.erase(std::remove_if(s.simulated.begin(), s.simulated.end(), [](auto& w) { return w.expired(); }),
                      s.simulated.end());
    s.simulated.push_back(d);
}

// Shared pointers are collected under the catalogue lock, and flushing then runs with that lock
// released. Work run by flush can therefore take the catalogue lock without deadlocking.
void flush_all() {
    std::vector<std::shared_ptr<device_impl>> devices;
    {
        catalogue_state& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& w : s.simulated)
            if (auto d = w.lock()) devices.push_back(d);
    }
    for (auto& d : devices) flush(*d);
}

void discard_all() {
    std::vector<std::shared_ptr<device_impl>> devices;
    {
        catalogue_state& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto& w : s.simulated)
            if (auto d = w.lock()) devices.push_back(d);
    }
    for (auto& d : devices) {
        // The queued commands are moved into dropped while pending_mutex is held. They are
        // destroyed when dropped leaves scope after that lock is released, so none of them runs.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(d->pending_mutex);
            dropped.swap(d->pending);
        }
    }
}

bool legacy_host_name() {
    catalogue_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.legacy_name;
}

namespace {
// The oneAPI CPU device is named after the processor, as its OpenCL driver names it.
std::string processor_brand() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int regs[12] = {};
    // Falls back to a fixed name when the processor does not report the extended leaves that carry
    // the brand string.
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000004u) return "Host CPU";
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        unsigned int* r = regs + 4 * leaf;
        __cpuid(0x80000002u + leaf, r[0], r[1], r[2], r[3]);
    }
    // Three leaves of four 32-bit registers give 48 bytes. The 49th byte stays zero and terminates
    // the string.
    char text[49] = {};
    std::memcpy(text, regs, 48);
    return text;
#else
    return "Host CPU";
#endif
}
}  // namespace

// The host CPU device of each flavour: AdaptiveCpp's OpenMP host device (also the HIP build's), or
// the OpenCL CPU device of the oneAPI runtime.
std::shared_ptr<device_impl> host_device_record(testing::flavour f) {
    auto d = std::make_shared<device_impl>();
    d->is_host = true;
    d->simulated = false;
    d->kind = testing::device_kind::cpu;
    // Host limits are the largest size_t values, so reserve effectively never refuses a host
    // allocation.
    d->global_mem_size = std::numeric_limits<std::size_t>::max();
    d->max_mem_alloc_size = std::numeric_limits<std::size_t>::max();
    d->local_mem_size = 1u << 20;
    // Compute units equal the number of hardware threads.
    d->max_compute_units = static_cast<std::uint32_t>(hardware_threads());
    d->max_work_group_size = 1024;
    d->host_unified_memory = true;
    d->available = true;
    d->capabilities = {sycl::info::execution_capability::exec_kernel};
    d->aspects = {sycl::aspect::cpu,
                  sycl::aspect::fp64,
                  sycl::aspect::atomic64,
                  sycl::aspect::usm_device_allocations,
                  sycl::aspect::usm_host_allocations,
                  sycl::aspect::usm_shared_allocations,
                  sycl::aspect::usm_atomic_host_allocations,
                  sycl::aspect::usm_atomic_shared_allocations,
                  sycl::aspect::usm_system_allocations};
    // Both the AdaptiveCpp and hip flavours take this branch; only oneapi reports an OpenCL CPU
    // device.
    if (f != testing::flavour::oneapi) {
        d->backend = sycl::backend::omp;
        d->name = "AdaptiveCpp OpenMP host device";
        d->vendor = "the AdaptiveCpp project";
        d->vendor_id = 4294967295u;
        d->driver_version = "1.2";
        d->version = "<native-cpu>";
        d->platform_name = "AdaptiveCpp OpenMP host platform";
        d->platform_vendor = "the AdaptiveCpp project";
        d->sub_group_sizes = {1};
    } else {
        d->backend = sycl::backend::opencl;
        d->name = processor_brand();
        d->vendor = "Intel(R) Corporation";
        d->vendor_id = 32902;
        d->driver_version = "2024.18.0.0";
        d->version = "OpenCL 3.0 (Build 0)";
        d->platform_name = "Intel(R) OpenCL";
        d->platform_vendor = "Intel(R) Corporation";
        d->sub_group_sizes = {4, 8, 16, 32, 64};
    }
    return d;
}

}  // namespace hostsycl::detail

namespace sycl {

using hostsycl::detail::device_impl;
using hostsycl::testing::query;

namespace {
device_impl& impl_of(const device& d) {
    // A device with no implementation record, such as one built without a catalogue entry, is
    // rejected with errc::invalid before any field is read.
    if (!d.hostsycl_impl()) throw exception(make_error_code(errc::invalid), "Invalid device");
    return *d.hostsycl_impl();
}
}  // namespace

device::device() : device(select(default_selector_v)) {}

// Picks the highest non-negative score. Because the comparison is strict, ties go to the device
// listed first. Scores -1, 3, 3 choose the second device, while all-negative scores throw
// errc::runtime.
device device::select(const std::function<int(const device&)>& selector) {
    const auto all = get_devices();
    int best = -1;
    const device* chosen = nullptr;
    for (const auto& d : all) {
        const int score = selector(d);
        if (score >= 0 && score > best) {
            best = score;
            chosen = &d;
        }
    }
    if (chosen == nullptr) throw exception(make_error_code(errc::runtime), "No matching device");
    return *chosen;
}

// Filters the catalogue by kind. Both GPU kinds match gpu, and all matches every device. An armed
// listing failure propagates from here.
std::vector<device> device::get_devices(info::device_type type) {
    std::vector<device> out;
    for (auto& d : hostsycl::detail::listed_devices()) {
        device dev(d);
        if (type == info::device_type::all || (type == info::device_type::cpu && d->kind == hostsycl::testing::device_kind::cpu) ||
            (type == info::device_type::gpu && (d->kind == hostsycl::testing::device_kind::integrated_gpu ||
                                                d->kind == hostsycl::testing::device_kind::discrete_gpu)) ||
            (type == info::device_type::accelerator && d->kind == hostsycl::testing::device_kind::accelerator) ||
            (type == info::device_type::custom && d->kind == hostsycl::testing::device_kind::custom))
            out.push_back(dev);
    }
    return out;
}

namespace {
info::device_type type_of(const device_impl& d) {
    switch (d.kind) {
        case hostsycl::testing::device_kind::cpu: return info::device_type::cpu;
        case hostsycl::testing::device_kind::integrated_gpu:
        case hostsycl::testing::device_kind::discrete_gpu: return info::device_type::gpu;
        case hostsycl::testing::device_kind::custom: return info::device_type::custom;
        // Any kind not named above, in practice accelerator, reports accelerator.
        default: return info::device_type::accelerator;
    }
}
}  // namespace

// These go through get_info, so each call counts as a device_type query and can raise a fault
// injected for that query.
bool device::is_cpu() const { return get_info<info::device::device_type>() == info::device_type::cpu; }
bool device::is_gpu() const { return get_info<info::device::device_type>() == info::device_type::gpu; }
bool device::is_accelerator() const { return get_info<info::device::device_type>() == info::device_type::accelerator; }

backend device::get_backend() const {
    device_impl& d = impl_of(*this);
    // Every answer records the query first, so an injected fault fires before the value is read.
    d.on_query(query::backend);
    return d.backend;
}

platform device::get_platform() const {
    device_impl& d = impl_of(*this);
    d.on_query(query::platform);
    return platform(d.backend, d.platform_name, d.platform_vendor);
}

bool device::has(aspect a) const {
    device_impl& d = impl_of(*this);
    d.on_query(query::aspect);
    return std::find(d.aspects.begin(), d.aspects.end(), a) != d.aspects.end();
}

// Defines one get_info specialization per descriptor. Each counts query Q, possibly raises its
// fault, then returns expr computed from the record d.
#define HOSTSYCL_ANSWER(P, Q, expr)                      \
    template <>                                          \
    P::return_type device::get_info<P>() const {         \
        device_impl& d = impl_of(*this);                 \
        d.on_query(query::Q);                            \
        return expr;                                     \
    }
HOSTSYCL_ANSWER(info::device::device_type, device_type, type_of(d))
HOSTSYCL_ANSWER(info::device::vendor_id, vendor_id, d.vendor_id)
HOSTSYCL_ANSWER(info::device::max_compute_units, max_compute_units, d.max_compute_units)
HOSTSYCL_ANSWER(info::device::max_work_group_size, max_work_group_size, d.max_work_group_size)
HOSTSYCL_ANSWER(info::device::max_mem_alloc_size, max_mem_alloc_size, d.max_mem_alloc_size)
HOSTSYCL_ANSWER(info::device::global_mem_size, global_mem_size, d.global_mem_size)
HOSTSYCL_ANSWER(info::device::local_mem_size, local_mem_size, d.local_mem_size)
HOSTSYCL_ANSWER(info::device::host_unified_memory, host_unified_memory, d.host_unified_memory)
HOSTSYCL_ANSWER(info::device::is_available, is_available, d.available)
HOSTSYCL_ANSWER(info::device::execution_capabilities, execution_capabilities, d.capabilities)
HOSTSYCL_ANSWER(info::device::sub_group_sizes, sub_group_sizes, d.sub_group_sizes)
HOSTSYCL_ANSWER(info::device::name, name,
                (d.is_host && hostsycl::detail::legacy_host_name() && d.backend == backend::omp)
                    ? std::string("hipSYCL OpenMP host device")
                    : d.name)
HOSTSYCL_ANSWER(info::device::vendor, vendor,
                (d.is_host && hostsycl::detail::legacy_host_name() && d.backend == backend::omp)
                    ? std::string("the hipSYCL project")
                    : d.vendor)
HOSTSYCL_ANSWER(info::device::driver_version, driver_version, d.driver_version)
HOSTSYCL_ANSWER(info::device::version, version, d.version)
HOSTSYCL_ANSWER(info::device::backend_version, version, d.version)
HOSTSYCL_ANSWER(info::device::platform, platform, platform(d.backend, d.platform_name, d.platform_vendor))
#undef HOSTSYCL_ANSWER

platform::platform() : platform(device().get_platform()) {}

// Membership is decided by backend and platform name; the vendor is not compared.
std::vector<device> platform::get_devices(info::device_type type) const {
    std::vector<device> out;
    for (auto& d : device::get_devices(type)) {
        const auto& i = *d.hostsycl_impl();
        if (i.backend == backend_ && i.platform_name == name_) out.push_back(d);
    }
    return out;
}

// Requires every device of the platform to have the aspect, so a platform with no listed devices
// reports true.
bool platform::has(aspect a) const {
    for (auto& d : get_devices())
        if (!d.has(a)) return false;
    return true;
}

// One platform per distinct backend, name and vendor triple, in the order the catalogue first
// lists each.
std::vector<platform> platform::get_platforms() {
    std::vector<platform> out;
    for (auto& d : device::get_devices()) {
        const auto& i = *d.hostsycl_impl();
        platform p(i.backend, i.platform_name, i.platform_vendor);
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    return out;
}

template <>
std::string platform::get_info<info::platform::name>() const {
    return name_;
}
template <>
std::string platform::get_info<info::platform::vendor>() const {
    return vendor_;
}
template <>
std::string platform::get_info<info::platform::version>() const {
    return "SYCL 2020";
}

context::context() : devices_{device()} {}

// Unavailable devices are excluded with -1. Through select, a GPU (3) beats an accelerator (2),
// which beats a CPU or custom device (1).
int default_selector_v(const device& d) {
    if (!d.get_info<info::device::is_available>()) return -1;
    if (d.is_gpu()) return 3;
    if (d.is_accelerator()) return 2;
    return 1;
}
int cpu_selector_v(const device& d) { return d.is_cpu() ? 1 : -1; }
int gpu_selector_v(const device& d) { return d.is_gpu() ? 1 : -1; }
int accelerator_selector_v(const device& d) { return d.is_accelerator() ? 1 : -1; }

}  // namespace sycl

namespace hostsycl::testing {

using detail::device_impl;
using detail::state;

namespace {
device_impl& record(const sycl::device& d) { return *d.hostsycl_impl(); }
}  // namespace

void reset() { reset(linked_flavour()); }

// Queued work is discarded first, then the catalogue is rebuilt with one host device of flavour f
// and the faults are disarmed. Pending async errors are then cleared, and the thread setting is
// reset to 0, or to 1 under hip.
void reset(flavour f) {
    // Work a finished test left deferred is dropped, not run: the host memory it names may be gone.
    detail::discard_all();
    auto& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.devices.clear();
        s.devices.push_back(detail::host_device_record(f));
        s.flavour = f;
        s.legacy_name = false;
        s.listing_failures = 0;
        s.allocation_countdown = 0;
    }
    detail::clear_async_errors();
    detail::set_threads(detail::flavour_threads(f, 0));
}

// Only the listing is emptied. The simulated registry keeps its weak references, so live simulated
// devices are still flushed and discarded.
void clear_devices() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.clear();
}

// Builds a simulated record from the description. max_mem_alloc_size copies global_mem_size,
// version takes the architecture string, and the platform vendor reuses the device vendor. The
// device is registered for flush and discard before it is listed.
sycl::device add_device(const simulated_device& sim) {
    auto d = std::make_shared<device_impl>();
    d->simulated = true;
    d->kind = sim.kind;
    d->backend = sim.backend;
    d->name = sim.name;
    d->vendor = sim.vendor;
    d->vendor_id = sim.vendor_id;
    d->driver_version = sim.driver_version;
    d->version = sim.architecture;
    d->platform_name = sim.platform_name;
    d->platform_vendor = sim.vendor;
    d->global_mem_size = sim.global_mem_size;
    d->max_mem_alloc_size = sim.global_mem_size;
    d->local_mem_size = sim.local_mem_size;
    d->max_compute_units = sim.max_compute_units;
    d->max_work_group_size = sim.max_work_group_size;
    d->aspects = sim.aspects;
    const sycl::aspect kind_aspect = sim.kind == device_kind::cpu           ? sycl::aspect::cpu
                                     : sim.kind == device_kind::accelerator ? sycl::aspect::accelerator
                                     : sim.kind == device_kind::custom      ? sycl::aspect::custom
                                                                            : sycl::aspect::gpu;
    // Adds the aspect matching the kind unless the caller listed it already, so device::has and
    // the kind never disagree and no duplicate appears.
    if (std::find(d->aspects.begin(), d->aspects.end(), kind_aspect) == d->aspects.end()) d->aspects.push_back(kind_aspect);
    // A negative setting means derive it from the kind. For example, -1 with an integrated GPU
    // gives true, while 0 forces false whatever the kind.
    d->host_unified_memory = sim.host_unified_memory >= 0
                                 ? sim.host_unified_memory != 0
                                 : (sim.kind == device_kind::cpu || sim.kind == device_kind::integrated_gpu);
    d->available = sim.available;
    d->capabilities = sim.capabilities;
    d->sub_group_sizes = sim.sub_group_sizes;
    d->async_error_on_failed_allocation = sim.async_error_on_failed_allocation;
    detail::register_simulated(d);
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.push_back(d);
    return sycl::device(d);
}

sycl::device add_host_device() {
    // The flavour is read under the lock and the lock is released before the overload takes it
    // again, since std::mutex is not recursive.
    flavour f;
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        f = s.flavour;
    }
    return add_host_device(f);
}

// Appends another host record, even when one is already listed, so duplicates are allowed.
sycl::device add_host_device(flavour f) {
    auto d = detail::host_device_record(f);
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices.push_back(d);
    return sycl::device(d);
}

std::vector<sycl::device> catalogue() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<sycl::device> out;
    for (auto& d : s.devices) out.emplace_back(d);
    return out;
}

void use_legacy_host_name(bool on) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.legacy_name = on;
}

bool is_simulated(const sycl::device& d) { return record(d).simulated; }

void set_thread_count(std::size_t n) {
    flavour f;
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        f = s.flavour;
    }
    // The flavour rule applies here too: under hip any requested count becomes 1.
    detail::set_threads(detail::flavour_threads(f, n));
}
std::size_t thread_count() { return detail::thread_count(); }
std::size_t cached_storage_bytes() { return detail::cached_storage_bytes(); }

// The next times listings throw the given error type; later listings succeed.
void fail_device_listing(std::size_t times, error_type type) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.listing_failures = times;
    s.listing_error = type;
}

void fail_query(const sycl::device& d, query q, error_type type) {
    device_impl& r = record(d);
    std::lock_guard<std::mutex> lock(r.mutex);
    // Stores 2 for standard_error and 1 otherwise, matching the codes throw_injected expects.
    // Setting a fault does not reset the query count.
    r.query_faults[static_cast<std::size_t>(q)] = type == error_type::standard_error ? 2 : 1;
}

void fail_nth_allocation(std::size_t n) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // n counts from the next allocation; n = 0 disarms any armed fault.
    s.allocation_countdown = n;
}

void inject_kernel_fault(const sycl::device& d, std::size_t n, kernel_fault fault, sycl::errc code) {
    // n is relative to kernels already submitted: with 5 submitted and n = 2, the fault is tied to
    // submission 7. n = 0 schedules nothing.
    if (n == 0) return;
    device_impl& r = record(d);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.kernel_faults.push_back({r.kernels_submitted + n, fault, code});
}

void fail_queue_construction(const sycl::device& d, std::size_t times) {
    device_impl& r = record(d);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.queue_failures = times;
}

std::size_t query_count(const sycl::device& d, query q) {
    device_impl& r = record(d);
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.query_counts[static_cast<std::size_t>(q)];
}
namespace {
// Reads one device counter, chosen by pointer to member, under the device mutex so the value is
// not torn by concurrent updates.
template <class Value>
Value read_counter(const sycl::device& d, Value device_impl::*counter) {
    device_impl& r = record(d);
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.*counter;
}
}  // namespace

std::size_t kernels_submitted(const sycl::device& d) { return read_counter(d, &device_impl::kernels_submitted); }
std::size_t kernels_run(const sycl::device& d) { return read_counter(d, &device_impl::kernels_run); }
std::size_t queues_created(const sycl::device& d) { return read_counter(d, &device_impl::queues_created); }
std::uint64_t memory_in_use(const sycl::device& d) { return read_counter(d, &device_impl::memory_in_use); }
std::uint64_t peak_memory(const sycl::device& d) { return read_counter(d, &device_impl::peak_memory); }
std::size_t pending_commands(const sycl::device& d) {
    device_impl& r = record(d);
    // The pending queue is guarded by pending_mutex, not by the device mutex used for the
    // counters.
    std::lock_guard<std::mutex> lock(r.pending_mutex);
    return r.pending.size();
}
std::size_t pending_async_errors() { return detail::async_error_count(); }

}  // namespace hostsycl::testing
