// The device rules of Velun.AdaptiveCpp: CUDA GPUs from sm_60 with a 12.4 driver, every other
// backend but HIP, the OpenMP host device listed under the processor's name, HIP ids refused.
#include "device/device_info.h"
#include "device/selection.h"
#include "gpu_device/device_fixture.h"

namespace device_test {
namespace {

using Scan = DeviceLayerTest;
using Queue = DeviceLayerTest;

// One catalogue holding a device for every rule of the scan, in the runtime's order.
TEST_F(Scan, FilterRulesOverOneCatalogue) {
    // Empties the catalogue so that only the devices added below can be listed, and they are
    // listed in the order they are added.
    ht::clear_devices();

    auto old_driver = simulated_gpu("Old Driver GPU");
    old_driver.driver_version = "12039";
    old_driver.architecture = "sm_52";  // never checked: an outdated device is listed untested
    const sycl::device d_old_driver = ht::add_device(old_driver);

    auto current = simulated_gpu("Current GPU");
    current.driver_version = "12040";
    // Both values sit exactly on their thresholds, so this device passes every rule and is listed
    // after one trial kernel.
    current.architecture = "sm_60";
    const sycl::device d_current = ht::add_device(current);

    auto old_arch = simulated_gpu("Maxwell GPU");
    // sm_52 is below sm_60, so this device is dropped before any trial.
    old_arch.architecture = "sm_52";
    const sycl::device d_old_arch = ht::add_device(old_arch);
    auto old_arch_again = old_arch;  // the same device seen again through another entry
    old_arch_again.backend = sycl::backend::ocl;
    const sycl::device d_old_arch_again = ht::add_device(old_arch_again);

    auto too_small = simulated_gpu("Small GPU");
    too_small.global_mem_size = 1073741823;
    const sycl::device d_too_small = ht::add_device(too_small);
    auto just_enough = simulated_gpu("Exact GPU");
    just_enough.global_mem_size = 1073741824;
    ht::add_device(just_enough);

    auto hip = simulated_gpu("Radeon GPU");
    // The driver and gfx architecture given below would pass the HIP rules, yet the device is
    // skipped before its memory is queried, because of its backend alone.
    hip.backend = sycl::backend::hip;
    hip.driver_version = "60033231";
    hip.architecture = "gfx1030";
    const sycl::device d_hip = ht::add_device(hip);

    auto no_usm = simulated_gpu("No USM GPU");
    // A device offering only host USM allocations is not listed, so host allocations alone do not
    // meet the scan's USM requirement.
    no_usm.aspects = {sycl::aspect::usm_host_allocations};
    ht::add_device(no_usm);

    const sycl::device d_wrong = ht::add_device(simulated_gpu("Wrong Sum GPU"));
    ht::inject_kernel_fault(d_wrong, 1, ht::kernel_fault::wrong_value);
    const sycl::device d_flaky = ht::add_device(simulated_gpu("Flaky GPU"));
    // Only the first attempt throws, so the retry with a fresh queue succeeds and the device is
    // listed.
    ht::inject_kernel_fault(d_flaky, 1, ht::kernel_fault::throw_on_submit);
    const sycl::device d_broken = ht::add_device(simulated_gpu("Broken GPU"));
    ht::inject_kernel_fault(d_broken, 1, ht::kernel_fault::throw_on_submit);
    // Both attempts throw, so after two queues and no kernel run the device is left out.
    ht::inject_kernel_fault(d_broken, 2, ht::kernel_fault::throw_on_submit);

    // A SYCL error of the trial kernel is swallowed by the trial's own handler: the sum stays
    // unwritten, the answer is false, and nothing reaches the host.
    const sycl::device d_faulting = ht::add_device(simulated_gpu("Faulting GPU"));
    ht::inject_kernel_fault(d_faulting, 1, ht::kernel_fault::async_error);

    // Added last, so it is listed last, under the processor's brand string rather than its own
    // name.
    ht::add_host_device();

    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    EXPECT_EQ(CreateSyclQueue("no such device", &bridge), nullptr);
    const std::vector<Listed> listed = list_devices();
    EXPECT_TRUE(testing_bridge::recorder(0).of("error").empty());
    EXPECT_FALSE(velun::async_error_occurred);
    EXPECT_EQ(ht::queues_created(d_faulting), 1u);
    // Catalogue order with every rejected device removed: the five survivors are the outdated
    // driver, the two devices passing every rule, the retried one and the host.
    EXPECT_EQ(names_of(listed),
              (std::vector<std::string>{"Old Driver GPU", "Current GPU", "Exact GPU", "Flaky GPU",
                                        velun::cpu_brand_string()}));

    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0].driver_outdated, 1);
    EXPECT_EQ(listed[1].driver_outdated, 0);
    EXPECT_EQ(ht::kernels_submitted(d_old_driver), 0u) << "an outdated device is not trial-run";
    EXPECT_EQ(ht::kernels_run(d_current), 1u) << "12040 goes on to the trial kernel";

    EXPECT_EQ(ht::kernels_submitted(d_old_arch), 0u) << "sm_52 is rejected before the trial";
    EXPECT_EQ(ht::query_count(d_old_arch_again, ht::query::global_mem_size), 0u)
        << "a rejected key is skipped right after it is built";
    EXPECT_EQ(ht::query_count(d_old_arch_again, ht::query::driver_version), 0u);
    EXPECT_EQ(ht::kernels_submitted(d_old_arch_again), 0u);

    EXPECT_EQ(ht::query_count(d_too_small, ht::query::driver_version), 0u) << "no record for a small device";
    EXPECT_EQ(ht::query_count(d_hip, ht::query::global_mem_size), 0u) << "HIP devices are skipped first";
    EXPECT_EQ(ht::kernels_submitted(d_hip), 0u);

    // Each attempt makes its own queue.
    EXPECT_EQ(ht::queues_created(d_old_driver), 0u);
    EXPECT_EQ(ht::queues_created(d_current), 1u);
    // The flaky device gets two queues but only one kernel run, because the first submit threw
    // before anything ran.
    EXPECT_EQ(ht::queues_created(d_flaky), 2u) << "a failed first attempt is retried once";
    EXPECT_EQ(ht::kernels_run(d_flaky), 1u);
    EXPECT_EQ(ht::queues_created(d_broken), 2u) << "never more than two attempts";
    EXPECT_EQ(ht::kernels_run(d_broken), 0u);
    EXPECT_EQ(ht::queues_created(d_wrong), 1u) << "a wrong sum is not retried";
}

TEST_F(Scan, RecordsOfEveryKind) {
    ht::clear_devices();
    // Added first here, so the host record comes first in the expected table below.
    ht::add_host_device();

    auto discrete = simulated_gpu("GeForce RTX 4090");
    ht::add_device(discrete);

    auto shared_memory = simulated_gpu("Shared Memory GPU");
    shared_memory.kind = ht::device_kind::integrated_gpu;
    shared_memory.backend = sycl::backend::level_zero;
    shared_memory.vendor = "Intel(R) Corporation";
    shared_memory.vendor_id = 32902;
    shared_memory.driver_version = "1.3.26516";
    shared_memory.architecture = "";
    ht::add_device(shared_memory);

    // Reports separate memory but its name gives it away as integrated.
    auto graphics = shared_memory;
    graphics.name = "Intel(R) Iris(R) Xe Graphics";
    graphics.host_unified_memory = 0;
    graphics.kind = ht::device_kind::discrete_gpu;
    ht::add_device(graphics);

    auto opencl_cpu = simulated_gpu("OpenCL CPU");
    opencl_cpu.kind = ht::device_kind::cpu;
    opencl_cpu.backend = sycl::backend::ocl;
    opencl_cpu.vendor = "Some CPU Vendor";
    opencl_cpu.vendor_id = 0;
    opencl_cpu.driver_version = "2024.18";
    ht::add_device(opencl_cpu);

    auto accelerator = simulated_gpu("FPGA Card");
    accelerator.kind = ht::device_kind::accelerator;
    accelerator.backend = sycl::backend::ocl;
    accelerator.vendor_id = 4098;
    accelerator.driver_version = "abc";  // only CUDA and HIP drivers are read as numbers
    ht::add_device(accelerator);

    const std::vector<Listed> listed = list_devices();
    ASSERT_EQ(listed.size(), 6u);
    struct Expected {
        int32_t kind;
        const char* backend;
        const char* name;
        const char* vendor_id;
    };
    const Expected expected[] = {
        {1, "Native", nullptr, "4294967295"},
        {4, "CUDA", "GeForce RTX 4090", "4318"},
        {3, "Level Zero", "Shared Memory GPU", "32902"},
        {3, "Level Zero", "Intel(R) Iris(R) Xe Graphics", "32902"},
        {2, "OpenCL", "OpenCL CPU", "0"},
        {5, "OpenCL", "FPGA Card", "4098"},
    };
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i].name);
        EXPECT_EQ(listed[i].kind, expected[i].kind);
        EXPECT_EQ(listed[i].backend, expected[i].backend);
        // The host entry leaves its name unchecked here, since the name comes from the processor
        // and differs per machine.
        if (expected[i].name) {
            EXPECT_EQ(listed[i].name, expected[i].name);
        }
        EXPECT_EQ(listed[i].vendor_id, expected[i].vendor_id);
        EXPECT_EQ(listed[i].label, "");
        EXPECT_EQ(listed[i].reserved, 0);
        EXPECT_EQ(listed[i].driver_outdated, 0);
    }
    EXPECT_EQ(listed[2].vendor, "Intel(R) Corporation");
}

// Runtimes up to v24.06 name the host device and its vendor after the older project name; the
// record still shows the processor.
TEST_F(Scan, OlderHostDeviceNamesAreReplaced) {
    // No device is added, so the single record is the host device that the reset catalogue
    // provides, checked under the older naming.
    ht::use_legacy_host_name(true);
    const std::vector<Listed> listed = list_devices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, velun::cpu_brand_string());
    EXPECT_EQ(listed[0].vendor, velun::cpu_vendor_string());
    EXPECT_EQ(listed[0].kind, 1);
}

TEST_F(Scan, DriverVersionReadLikeStoi) {
    struct Case {
        const char* driver;
        int outdated;
    };
    // Reading follows std::stoi. Leading spaces and '+' are accepted, and reading stops at the
    // first non-digit, so "12040.5" reads as 12040 and "12039abc" as 12039. "-1" counts as
    // outdated.
    const Case cases[] = {{"12039", 1}, {"12040", 0}, {"  12039", 1}, {"+12040", 0}, {"12040.5", 0},
                          {"12039abc", 1}, {"-1", 1}};
    for (const Case& c : cases) {
        // Resetting each case keeps counters and naming switches from leaking between cases.
        // Clearing leaves the one GPU as the only listed record.
        ht::reset();
        ht::clear_devices();
        auto gpu = simulated_gpu("GPU");
        gpu.driver_version = c.driver;
        ht::add_device(gpu);
        const std::vector<Listed> listed = list_devices();
        ASSERT_EQ(listed.size(), 1u) << c.driver;
        EXPECT_EQ(listed[0].driver_outdated, c.outdated) << c.driver;
    }
}

TEST_F(Scan, HipDriverThresholdOnRecords) {
    // The scan of this build never lists HIP devices, but their records (GetDeviceInfo, and the
    // HIP build) carry the HIP threshold.
    ht::clear_devices();
    auto hip = simulated_gpu("Radeon");
    hip.backend = sycl::backend::hip;
    hip.driver_version = "60033230";
    const sycl::device old_hip = ht::add_device(hip);
    hip.driver_version = "60033231";
    const sycl::device new_hip = ht::add_device(hip);
    // make_device_info builds records for devices the scan itself skips. 60033230 is one below the
    // first current HIP driver, 60033231.
    EXPECT_EQ(velun::make_device_info(old_hip).info().driver_outdated, 1);
    EXPECT_EQ(velun::make_device_info(new_hip).info().driver_outdated, 0);
    EXPECT_STREQ(velun::make_device_info(new_hip).info().backend, "HIP");
}

TEST_F(Scan, ArchitectureRule) {
    struct Case {
        const char* arch;
        bool listed;
    };
    // Only "sm_" followed by a number of 60 or more is accepted, and trailing letters after the
    // number are allowed ("sm_90a"). A "compute_" prefix, an empty text, or a missing or
    // non-numeric number is refused.
    const Case cases[] = {{"sm_60", true}, {"sm_59", false}, {"sm_90a", true}, {"compute_86", false},
                          {"", false}, {"sm_", false}, {"sm_x", false}};
    for (const Case& c : cases) {
        ht::reset();
        ht::clear_devices();
        auto gpu = simulated_gpu("GPU");
        gpu.architecture = c.arch;
        ht::add_device(gpu);
        EXPECT_EQ(list_devices().size(), c.listed ? 1u : 0u) << c.arch;
    }
}

TEST_F(Queue, HipBackendIsRefused) {
    auto hip = simulated_gpu("Radeon");
    hip.backend = sycl::backend::hip;
    hip.driver_version = "60033231";
    const sycl::device d = ht::add_device(hip);
    const Listed record = copy_record(velun::make_device_info(d).info());
    ASSERT_EQ(record.backend, "HIP");
    EXPECT_EQ(open(device_id(record)), nullptr);
    EXPECT_EQ(ht::queues_created(d), 0u);
}

}  // namespace
}  // namespace device_test
