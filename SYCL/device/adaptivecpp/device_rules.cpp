/*
 * Builds the device record shared by the two AdaptiveCpp builds and decides whether a scanned
 * device is offered. make_device_info fills in the kind, the backend text, vendor, name, decimal
 * vendor id and the outdated-driver flag. It puts processor strings in place of the host device's
 * own name and vendor. examine is the scan step: it rejects small or non-USM devices, returns
 * outdated records without testing them, and otherwise runs the caller's architecture test and the
 * trial kernel.
 */
#include "device/adaptivecpp/device_rules.h"

#include <exception>
#include <string>

#include "device/selection.h"
#include "device/sycl_adapter.h"

namespace velun {

namespace {

// The host device's own name and vendor, replaced by the processor's in the record. Releases up
// to v24.06 still answer with the older names.
bool is_host_device_name(const std::string& name) {
    // Only these exact names are replaced; any other name is kept as the device reports it.
    return name == "AdaptiveCpp OpenMP host device" || name == "hipSYCL OpenMP host device";
}
bool is_host_device_vendor(const std::string& vendor) {
    return vendor == "the AdaptiveCpp project" || vendor == "the hipSYCL project";
}

}  // namespace

// A GPU counts as discrete only if it has no host-unified memory and its name does not contain
// "Graphics"; otherwise it is recorded as integrated.
bool is_discrete_gpu(const sycl::device& device) {
    if (device.is_cpu() || !device.is_gpu()) return false;
    if (sycl_adapter::has_host_unified_memory(device)) return false;
    return device.get_info<sycl::info::device::name>().find("Graphics") == std::string::npos;
}

DeviceRecord make_device_info(const sycl::device& device) {
    const sycl_adapter::device_backend backend = sycl_adapter::backend_of(device);
    const std::string driver = device.get_info<sycl::info::device::driver_version>();
    bool outdated = false;
    // Only CUDA and HIP drivers are checked; on other backends the flag stays false. read_decimal
    // throws if the driver text has no leading number.
    if (backend == sycl_adapter::device_backend::cuda) outdated = read_decimal(driver) < cuda_min_driver;
    if (backend == sycl_adapter::device_backend::hip) outdated = read_decimal(driver) < hip_min_driver;

    std::string vendor = device.get_info<sycl::info::device::vendor>();
    std::string name = device.get_info<sycl::info::device::name>();
    const uint32_t vendor_id = static_cast<uint32_t>(device.get_info<sycl::info::device::vendor_id>());
    if (is_host_device_name(name)) name = cpu_brand_string();
    if (is_host_device_vendor(vendor)) vendor = cpu_vendor_string();

    const std::string backend_text = backend_name(backend);
    DeviceKind kind = DeviceKind::Accelerator;
    // A CPU is Cpu only when the hash of its backend text equals native_backend_hash, and OtherCpu
    // for any other backend.
    if (device.is_cpu())
        kind = name_hash(backend_text.c_str()) == native_backend_hash ? DeviceKind::Cpu : DeviceKind::OtherCpu;
    else if (device.is_gpu())
        kind = is_discrete_gpu(device) ? DeviceKind::DiscreteGpu : DeviceKind::IntegratedGpu;
    return DeviceRecord::from(kind, backend_text, vendor, name, std::to_string(vendor_id), outdated);
}

namespace adaptivecpp_family {

void discard_sycl_errors(sycl::exception_list errors) {
    for (const std::exception_ptr& error : errors) {
        try {
            // Rethrowing is the only way to get at the exception's type. SYCL exceptions are
            // dropped, and any other type leaves the handler.
            std::rethrow_exception(error);
        } catch (const sycl::exception&) {
        }
    }
}

std::optional<DeviceRecord> examine(const sycl::device& device, bool (*is_supported_architecture)(const sycl::device&)) {
    // Memory size is checked before the USM aspect, and both come before any record is built or
    // kernel run.
    if (device.get_info<sycl::info::device::global_mem_size>() < min_global_mem_bytes ||
        !device.has(sycl::aspect::usm_device_allocations))
        return std::nullopt;
    DeviceRecord record = make_device_info(device);
    // Listed untested so the host can tell the user to update; CreateSyclQueue refuses it.
    if (record.info().driver_outdated) return record;
    // The architecture test runs first, so an unsupported device never gets a trial queue.
    if (!is_supported_architecture(device) || !test_device(device, discard_sycl_errors)) return std::nullopt;
    return record;
}

}  // namespace adaptivecpp_family

}  // namespace velun
