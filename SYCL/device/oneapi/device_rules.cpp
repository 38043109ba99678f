/*
 * Judges devices for the oneAPI build and builds their records. make_device_info runs the driver
 * check and then classifies the device. CPUs are split by whether the backend name's hash equals
 * native_backend_hash, and GPUs by whether they have their own memory. The driver text is read
 * only for Intel OpenCL GPUs that share host memory, so a driver text that cannot be parsed makes
 * make_device_info throw only for such a device.
 */
#include "device/oneapi/device_rules.h"

#include <string>
#include <vector>

#include "device/device_info.h"
#include "device/selection.h"
#include "device/sycl_adapter.h"

namespace velun {

namespace {

// Intel's OpenCL drivers before 101.4313 (third and fourth dotted fields) miscompile kernels.
constexpr int min_driver_build = 101;
constexpr int min_driver_revision = 4313;

// The text between the n-th and the (n+1)-th "." (n = 0: before the first), "" when absent.
std::string dotted_field(const std::string& text, size_t n) {
    // For "31.0.101.4314" and n = 2, two dots are skipped and start lands on "101". The substring
    // then runs to the next dot. For n = 3 no dot follows, so npos - start clamps to the rest,
    // "4314".
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t dot = text.find('.', start);
        // Fewer than n dots means the field is absent.
        if (dot == std::string::npos) return {};
        start = dot + 1;
    }
    return text.substr(start, text.find('.', start) - start);
}

// A GPU by its device type that does not share the host's memory.
bool has_own_memory_gpu(const sycl::device& device) {
    return device.get_info<sycl::info::device::device_type>() == sycl::info::device_type::gpu &&
           !sycl_adapter::has_host_unified_memory(device);
}

}  // namespace

namespace oneapi {

bool is_usable_device(const sycl::device& device) {
    if (!sycl_adapter::is_available(device)) return false;
    if (device.get_info<sycl::info::device::global_mem_size>() < min_global_mem_bytes) return false;
    const bool executes_kernels = sycl_adapter::can_execute_kernels(device);
    const bool level_zero = sycl_adapter::platform_backend_of(device) == sycl_adapter::device_backend::level_zero;
    // Level Zero devices pass even when exec_kernel is not listed; every other backend needs it.
    if (!level_zero && !executes_kernels) return false;
    return device.has(sycl::aspect::usm_device_allocations);
}

bool is_driver_recent_enough(const sycl::device& device) {
    if (sycl_adapter::platform_backend_of(device) != sycl_adapter::device_backend::opencl) return true;
    if (device.is_cpu() || device.is_accelerator()) return true;
    if (has_own_memory_gpu(device)) return true;
    if (device.get_info<sycl::info::device::vendor>().find("Intel") == std::string::npos) return true;
    const std::string driver = device.get_info<sycl::info::device::driver_version>();
    // An empty or non-numeric field makes read_decimal throw, and that error reaches
    // make_device_info's caller.
    const int build = read_decimal(dotted_field(driver, 2));
    const int revision = read_decimal(dotted_field(driver, 3));
    // 101.4313 passes and 101.4312 fails. Any build above 101 passes whatever its revision, and
    // any build below 101 fails.
    return build > min_driver_build || (build == min_driver_build && revision >= min_driver_revision);
}

void rethrow_first_error(sycl::exception_list errors) {
    // The loop never reaches a second error: the first one is rethrown and the rest of the batch
    // is dropped, while an empty list returns normally.
    for (const std::exception_ptr& error : errors) std::rethrow_exception(error);
}

}  // namespace oneapi

bool is_discrete_gpu(const sycl::device& device) { return has_own_memory_gpu(device); }

DeviceRecord make_device_info(const sycl::device& device) {
    const bool recent = oneapi::is_driver_recent_enough(device);
    const std::string vendor = device.get_info<sycl::info::device::vendor>();
    const std::string name = device.get_info<sycl::info::device::name>();
    // The vendor id is stored as decimal text.
    const uint32_t vendor_id = static_cast<uint32_t>(device.get_info<sycl::info::device::vendor_id>());
    const std::string backend_text = backend_name(sycl_adapter::platform_backend_of(device));
    DeviceKind kind = DeviceKind::None;
    // The backend name's hash is compared against native_backend_hash: a match gives Cpu, anything
    // else OtherCpu.
    if (device.is_cpu())
        kind = name_hash(backend_text.c_str()) == native_backend_hash ? DeviceKind::Cpu : DeviceKind::OtherCpu;
    else if (device.is_gpu())
        kind = has_own_memory_gpu(device) ? DeviceKind::DiscreteGpu : DeviceKind::IntegratedGpu;
    else if (device.is_accelerator())
        kind = DeviceKind::Accelerator;
    return DeviceRecord::from(kind, backend_text, vendor, name, std::to_string(vendor_id), !recent);
}

}  // namespace velun
