// The device rules of Velun.oneAPI: every device type of every backend, availability, memory and
// kernel execution, the driver-age rule of Intel's OpenCL integrated GPUs, a trial that fails on
// an asynchronous error, and a search with no backend or kind restriction.
#include "device/oneapi/device_rules.h"
#include "device/selection.h"
#include "gpu_device/device_fixture.h"

namespace device_test {
namespace {

using OneApiScan = DeviceLayerTest;
using OneApiQueue = DeviceLayerTest;

// This builds an integrated OpenCL GPU with the Intel vendor text and vendor id 32902. The next
// two tests show it is the only combination whose driver version the rules read.
ht::simulated_device intel_opencl_igpu(const std::string& name, const std::string& driver) {
    ht::simulated_device gpu;
    gpu.kind = ht::device_kind::integrated_gpu;
    gpu.backend = sycl::backend::opencl;
    gpu.name = name;
    gpu.vendor = "Intel(R) Corporation";
    gpu.vendor_id = 32902;
    gpu.driver_version = driver;
    return gpu;
}

// Each case lists the device under test ahead of a twin that has the same name and a current
// driver. The twin shows whether a skipped device left its key unrejected.
TEST_F(OneApiScan, IntelOpenClIntegratedDriverAge) {
    struct Case {
        const char* driver;
        int outdated;  // -1: the driver cannot be read, the device is skipped
    };
    const Case cases[] = {{"31.0.101.4502", 0}, {"31.0.101.4313", 0}, {"31.0.101.4312", 1}, {"31.0.102.0", 0},
                          {"31.0.100.9999", 1}, {"31.0.101", -1},     {"31.0. 101.+4313", 0},
                          {"31.0.101.4313.7", 0}, {"31.0.x.1", -1},   {"31.0.101.99999999999", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        ht::reset();
        ht::clear_devices();
        const sycl::device d = ht::add_device(intel_opencl_igpu("Iris", c.driver));
        const sycl::device twin = ht::add_device(intel_opencl_igpu("Iris", "31.0.101.4502"));
        const std::vector<Listed> listed = list_devices();
        if (c.outdated < 0) {
            // Skipped without a trace: not rejected, so the twin with the same key is still examined.
            ASSERT_EQ(listed.size(), 1u);
            // The one listed record is the twin, which has a current driver.
            EXPECT_EQ(listed[0].driver_outdated, 0);
            EXPECT_EQ(ht::kernels_submitted(d), 0u);
            continue;
        }
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].driver_outdated, c.outdated);
        // Kind 3 is the integrated-GPU kind.
        EXPECT_EQ(listed[0].kind, 3);
        // An outdated driver lists the device without a trial kernel, while a current driver gets
        // exactly one.
        EXPECT_EQ(ht::kernels_submitted(d), c.outdated ? 0u : 1u) << "an outdated device is listed untested";
        EXPECT_EQ(ht::kernels_submitted(twin), 1u);
    }
}

// Every driver here is "n/a", which cannot be read as a version. All five being listed shows the
// driver is not read on Level Zero, for a discrete GPU, for another vendor, for a CPU or for an
// accelerator.
TEST_F(OneApiScan, DriverIsReadOnlyForIntelOpenClIntegratedGpus) {
    ht::clear_devices();
    auto level_zero = intel_opencl_igpu("Level Zero GPU", "n/a");
    level_zero.backend = sycl::backend::ext_oneapi_level_zero;
    level_zero.capabilities = {};  // Level Zero needs no kernel-execution capability
    ht::add_device(level_zero);
    auto discrete = intel_opencl_igpu("Arc", "n/a");
    discrete.kind = ht::device_kind::discrete_gpu;
    ht::add_device(discrete);
    auto other_vendor = intel_opencl_igpu("Radeon iGPU", "n/a");
    other_vendor.vendor = "Advanced Micro Devices, Inc.";
    ht::add_device(other_vendor);
    auto cpu = intel_opencl_igpu("OpenCL CPU", "n/a");
    cpu.kind = ht::device_kind::cpu;
    ht::add_device(cpu);
    auto accelerator = intel_opencl_igpu("FPGA emulator", "n/a");
    accelerator.kind = ht::device_kind::accelerator;
    ht::add_device(accelerator);

    const std::vector<Listed> listed = list_devices();
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"Level Zero GPU", "Arc", "Radeon iGPU", "OpenCL CPU",
                                                          "FPGA emulator"}));
    for (const Listed& l : listed) EXPECT_EQ(l.driver_outdated, 0) << l.name;
}

// The kind number depends on device type and backend. An OpenCL CPU is 2 and a native CPU is 1. An
// integrated GPU is 3, and so is a discrete GPU that reports host-unified memory; otherwise a
// discrete GPU is 4. An accelerator is 5 and a custom device is 0.
TEST_F(OneApiScan, KindsAndBackendNames) {
    ht::clear_devices();
    struct Case {
        ht::device_kind kind;
        sycl::backend backend;
        int host_unified;
        int32_t expected_kind;
        const char* expected_backend;
    };
    const Case cases[] = {
        {ht::device_kind::cpu, sycl::backend::opencl, -1, 2, "OpenCL"},
        {ht::device_kind::cpu, sycl::backend::ext_oneapi_native_cpu, -1, 1, "Native"},
        {ht::device_kind::integrated_gpu, sycl::backend::ext_oneapi_level_zero, -1, 3, "Level Zero"},
        {ht::device_kind::discrete_gpu, sycl::backend::ext_oneapi_cuda, -1, 4, "CUDA"},
        {ht::device_kind::discrete_gpu, sycl::backend::ext_oneapi_hip, 1, 3, "HIP"},
        {ht::device_kind::accelerator, sycl::backend::opencl, -1, 5, "OpenCL"},
        {ht::device_kind::custom, sycl::backend::opencl, -1, 0, "OpenCL"},
        {ht::device_kind::discrete_gpu, sycl::backend::all, -1, 4, "Unknown"},
        {ht::device_kind::discrete_gpu, sycl::backend::ext_intel_esimd_emulator, -1, 4, "Unknown"},
    };
    // The counter gives each device a distinct name, which the trace below reports.
    int n = 0;
    for (const Case& c : cases) {
        ht::simulated_device spec;
        spec.name = "Device " + std::to_string(n++);
        spec.kind = c.kind;
        spec.backend = c.backend;
        spec.host_unified_memory = c.host_unified;
        ht::add_device(spec);
    }
    const std::vector<Listed> listed = list_devices();
    // Records come back in catalogue order, so record i belongs to case i. Clearing the catalogue
    // removed the host device.
    ASSERT_EQ(listed.size(), std::size(cases));
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i].name);
        EXPECT_EQ(listed[i].kind, cases[i].expected_kind);
        EXPECT_EQ(listed[i].backend, cases[i].expected_backend);
    }
}

// Each device fails one check, and the checks run in this order: availability, memory, OpenCL
// kernel-execution capability, then device USM. A rejected device is never asked the later
// questions.
TEST_F(OneApiScan, UsabilityChecksInOrder) {
    ht::clear_devices();
    auto unavailable = gpu_build::listable_gpu("Unavailable");
    unavailable.available = false;
    const sycl::device d_unavailable = ht::add_device(unavailable);
    auto exact = gpu_build::listable_gpu("Exact");
    exact.global_mem_size = 1073741824;
    ht::add_device(exact);
    auto small = gpu_build::listable_gpu("Small");
    small.global_mem_size = 1073741823;
    const sycl::device d_small = ht::add_device(small);
    auto no_exec = gpu_build::listable_gpu("No kernels");
    no_exec.backend = sycl::backend::opencl;
    // Native-kernel execution alone does not satisfy the OpenCL kernel-execution check.
    no_exec.capabilities = {sycl::info::execution_capability::exec_native_kernel};
    const sycl::device d_no_exec = ht::add_device(no_exec);
    auto no_usm = gpu_build::listable_gpu("No USM");
    no_usm.aspects = {sycl::aspect::usm_host_allocations};
    const sycl::device d_no_usm = ht::add_device(no_usm);

    EXPECT_EQ(names_of(list_devices()), std::vector<std::string>{"Exact"});
    EXPECT_EQ(ht::query_count(d_unavailable, ht::query::global_mem_size), 0u) << "unavailable: memory not asked";
    EXPECT_EQ(ht::query_count(d_small, ht::query::execution_capabilities), 0u);
    EXPECT_EQ(ht::query_count(d_no_exec, ht::query::aspect), 0u) << "no kernels: USM not asked";
    // No rejected device reaches the driver read, which happens only when its record is built.
    for (const sycl::device& d : {d_unavailable, d_small, d_no_exec, d_no_usm})
        EXPECT_EQ(ht::query_count(d, ht::query::driver_version), 0u) << "rejected before its record";
}

// One asynchronous error on the first attempt costs a second queue, after which the device passes.
// Errors on both attempts reject it, so each device gets at most two queues.
TEST_F(OneApiScan, AsynchronousErrorFailsATrialAttempt) {
    ht::clear_devices();
    const sycl::device once = ht::add_device(gpu_build::listable_gpu("Once"));
    ht::inject_kernel_fault(once, 1, ht::kernel_fault::async_error);
    const sycl::device twice = ht::add_device(gpu_build::listable_gpu("Twice"));
    ht::inject_kernel_fault(twice, 1, ht::kernel_fault::async_error);
    ht::inject_kernel_fault(twice, 2, ht::kernel_fault::async_error);

    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    // The failed open hands over bridge 0, so any error message would be recorded there.
    EXPECT_EQ(CreateSyclQueue("no such device", &bridge), nullptr);
    EXPECT_EQ(names_of(list_devices()), std::vector<std::string>{"Once"});
    EXPECT_EQ(ht::queues_created(once), 2u);
    EXPECT_EQ(ht::queues_created(twice), 2u);
    // The trial's asynchronous errors reach neither the bridge's error messages nor the global
    // async_error_occurred flag.
    EXPECT_TRUE(testing_bridge::recorder(0).of("error").empty()) << "the trial's errors stay in the trial";
    EXPECT_FALSE(velun::async_error_occurred);
}

// The lowercase "cpu" word picks the catalogue's CPU through the CPU selector and opens an
// in-order queue. The word is case-sensitive, and with only a GPU present it opens nothing.
TEST_F(OneApiQueue, CpuWordUsesTheCpuSelector) {
    VelunSyclQueue* q = open("cpu");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->get_device().get_backend(), sycl::backend::opencl);
    EXPECT_TRUE(q->is_in_order());
    DestroySyclQueue(q);
    for (const char* id : {"CPU", ""}) EXPECT_EQ(open(id), nullptr) << id;

    ht::clear_devices();
    ht::add_device(gpu_build::listable_gpu("GPU only"));
    EXPECT_EQ(open("cpu"), nullptr);
}

// Both devices fail scan rules, one through a wrong trial result and one through unavailability.
// Yet each opens from an id built straight from make_device_info; only an outdated driver blocks
// opening.
TEST_F(OneApiQueue, RejectedDevicesStillOpenByIdButOutdatedOnesDoNot) {
    ht::clear_devices();
    const sycl::device wrong = ht::add_device(gpu_build::listable_gpu("Wrong Sum"));
    ht::inject_kernel_fault(wrong, 1, ht::kernel_fault::wrong_value);
    auto unavailable_spec = gpu_build::listable_gpu("Unavailable");
    unavailable_spec.available = false;
    const sycl::device unavailable = ht::add_device(unavailable_spec);
    EXPECT_TRUE(list_devices().empty());

    for (const sycl::device& d : {wrong, unavailable}) {
        const Listed record = copy_record(velun::make_device_info(d).info());
        VelunSyclQueue* q = open(device_id(record));
        ASSERT_NE(q, nullptr) << record.name;
        EXPECT_TRUE(q->get_device() == d);
        DestroySyclQueue(q);
    }

    const sycl::device old = ht::add_device(gpu_build::outdated_driver_gpu("Old Iris"));
    const Listed record = copy_record(velun::make_device_info(old).info());
    ASSERT_EQ(record.driver_outdated, 1);
    EXPECT_EQ(open(device_id(record)), nullptr);
}

// A custom device (kind 0) and a native CPU (kind 1) both open from their ids.
TEST_F(OneApiQueue, EveryKindOpens) {
    ht::clear_devices();
    ht::simulated_device custom;
    custom.kind = ht::device_kind::custom;
    custom.name = "Custom";
    custom.backend = sycl::backend::opencl;
    const sycl::device d_custom = ht::add_device(custom);
    ht::simulated_device native;
    native.kind = ht::device_kind::cpu;
    native.name = "Native CPU";
    native.backend = sycl::backend::ext_oneapi_native_cpu;
    const sycl::device d_native = ht::add_device(native);
    for (const sycl::device& d : {d_custom, d_native}) {
        const Listed record = copy_record(velun::make_device_info(d).info());
        VelunSyclQueue* q = open(device_id(record));
        ASSERT_NE(q, nullptr) << record.name << " kind " << record.kind;
        EXPECT_TRUE(q->get_device() == d);
        DestroySyclQueue(q);
    }
}

}  // namespace
}  // namespace device_test
