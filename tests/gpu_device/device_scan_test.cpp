// GetDevices / FreeDevices over simulated catalogues, in every build: the array, the messages,
// the host device's record and the failures every build shares. Each build's own filter rules are
// in <build>_rules_test.cpp.
#include <algorithm>
#include <cstring>

#include "device/device_info.h"
#include "gpu_device/device_fixture.h"

namespace device_test {
namespace {

using Scan = DeviceLayerTest;

// The default catalogue holds only the host device. A build that does not list it must return
// nothing. Any other build must match its expected record field by field, naming the device after
// the processor's brand string rather than the runtime's generic host-device name and vendor.
TEST_F(Scan, HostDeviceShowsTheProcessor) {
    const std::vector<Listed> listed = list_devices();  // default catalogue: the host device only
    if (!build().host_listed) {
        EXPECT_TRUE(listed.empty()) << "this build lists no host device";
        return;
    }
    ASSERT_EQ(listed.size(), 1u);
    const Listed& host = listed[0];
    EXPECT_EQ(host.kind, build().host_record.kind);
    EXPECT_EQ(host.backend, build().host_record.backend);
    EXPECT_EQ(host.name, build().host_record.name);
    EXPECT_EQ(host.vendor, build().host_record.vendor);
    EXPECT_EQ(host.name, velun::cpu_brand_string());
    EXPECT_NE(host.name, "AdaptiveCpp OpenMP host device");
    EXPECT_NE(host.vendor, "the AdaptiveCpp project");
#if defined(__x86_64__) || defined(__i386__)
    // What CPUID defines, whichever processor or hypervisor answers: a brand string of at most
    // 48 printable characters and a 12-character vendor string.
    const std::string brand = velun::cpu_brand_string();
    EXPECT_LE(brand.size(), 48u);
    EXPECT_TRUE(std::all_of(brand.begin(), brand.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << brand;
    EXPECT_EQ(velun::cpu_vendor_string().size(), 12u);
#endif
}

// After clearing the catalogue, only a 512 MiB GPU remains, which is below the 1073741824 bytes
// the rules tests accept. The scan therefore finds nothing usable, yet it must still return a real
// allocation that carries a zero count.
TEST_F(Scan, NoUsableDeviceGivesAnEmptyArrayWithItsCount) {
    ht::clear_devices();
    auto small = gpu_build::listable_gpu("Small GPU");
    small.global_mem_size = 512u << 20;
    ht::add_device(small);

    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    // The id matches no device, so the queue handed to DestroySyclQueue is null. The call still
    // hands over bridge 0, whose recorder later holds the scan's info messages.
    DestroySyclQueue(CreateSyclQueue("no such device", &bridge));

    DeviceInfo* array = nullptr;
    int32_t count = -1;
    GetDevices(&array, &count);
    EXPECT_EQ(count, 0);
    ASSERT_NE(array, nullptr);
    int64_t stored_count = -1;
    // The count sits as a 64-bit integer in the 8 bytes just before the first record. memcpy reads
    // it without assuming those bytes are aligned for int64_t.
    std::memcpy(&stored_count, reinterpret_cast<const char*>(array) - 8, 8);
    EXPECT_EQ(stored_count, 0);
    FreeDevices(array);

    const auto info = testing_bridge::recorder(0).of("info");
    // A finished scan logs exactly two info messages: the start text, then the finish text.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].text, scan_started());
    EXPECT_EQ(info[1].text, "Device scan finished");
}

// Three listable GPUs must give a count of 3, both in the out-parameter and in the header in front
// of the array.
TEST_F(Scan, CountIsStoredInFrontOfTheArray) {
    ht::clear_devices();
    ht::add_device(gpu_build::listable_gpu("GPU A"));
    ht::add_device(gpu_build::listable_gpu("GPU B"));
    ht::add_device(gpu_build::listable_gpu("GPU C"));
    DeviceInfo* array = nullptr;
    int32_t count = -1;
    GetDevices(&array, &count);
    ASSERT_EQ(count, 3);
    int64_t stored_count = -1;
    std::memcpy(&stored_count, reinterpret_cast<const char*>(array) - 8, 8);
    EXPECT_EQ(stored_count, 3);
    // Every text is its own allocation: two records never share one.
    EXPECT_NE(array[1].label, array[2].label);
    EXPECT_NE(array[1].vendor, array[2].vendor);
    FreeDevices(array);
}

// The bridge is handed over once. Each error type then gets a cleared recorder and a listing that
// fails on its first call.
TEST_F(Scan, ListingFailureLeavesNullAndZero) {
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    DestroySyclQueue(CreateSyclQueue("cpu", &bridge));

    for (ht::error_type type : {ht::error_type::sycl_error, ht::error_type::standard_error}) {
        testing_bridge::reset();
        ht::fail_device_listing(1, type);
        // The array pointer starts non-null and the count starts at 7, so the checks prove
        // GetDevices overwrites both on failure.
        DeviceInfo dummy{};
        DeviceInfo* array = &dummy;
        int32_t count = 7;
        GetDevices(&array, &count);
        EXPECT_EQ(array, nullptr);
        EXPECT_EQ(count, 0);
        const auto info = testing_bridge::recorder(0).of("info");
        ASSERT_EQ(info.size(), 1u) << "no \"finished\" message after a listing failure";
        EXPECT_EQ(info[0].text, scan_started());
    }
}

// With either out-pointer null, GetDevices writes nothing through the other one, and FreeDevices
// accepts null.
TEST_F(Scan, NullArgumentsAreIgnored) {
    int32_t count = 5;
    DeviceInfo* array = nullptr;
    GetDevices(nullptr, &count);
    GetDevices(&array, nullptr);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(array, nullptr);
    FreeDevices(nullptr);
}

// A device that cannot be examined is left out silently and not remembered as rejected, so
// another entry of the same device is still examined.
TEST_F(Scan, DeviceWhoseExaminationFailsIsLeftOut) {
    // All four entries carry the same name. The first three fail during examination: a driver text
    // that is no version, version fields beyond 32 bits, and a memory query that throws. Only the
    // fourth is listed.
    ht::clear_devices();
    auto garbled = gpu_build::unreadable_driver_gpu("Twin GPU");
    garbled.driver_version = "version unknown";
    ht::add_device(garbled);
    auto huge = gpu_build::unreadable_driver_gpu("Twin GPU");
    huge.driver_version = "99999999999.0.99999999999.99999999999";  // beyond 32 bits in every field
    ht::add_device(huge);
    const sycl::device failing_query = ht::add_device(gpu_build::listable_gpu("Twin GPU"));
    ht::fail_query(failing_query, ht::query::global_mem_size, ht::error_type::standard_error);
    ht::add_device(gpu_build::listable_gpu("Twin GPU"));

    const std::vector<Listed> listed = list_devices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Twin GPU");
}

// The older enumerators and their ext_oneapi or opencl counterparts must map to the same text. An
// enumerator outside both families, such as all, gives "Unknown".
TEST_F(Scan, BackendNamesOfBothEnumeratorFamilies) {
    struct Case {
        sycl::backend backend;
        const char* text;
    };
    const Case cases[] = {
        {sycl::backend::cuda, "CUDA"},
        {sycl::backend::hip, "HIP"},
        {sycl::backend::level_zero, "Level Zero"},
        {sycl::backend::ocl, "OpenCL"},
        {sycl::backend::omp, "Native"},
        {sycl::backend::ext_oneapi_cuda, "CUDA"},
        {sycl::backend::ext_oneapi_hip, "HIP"},
        {sycl::backend::ext_oneapi_level_zero, "Level Zero"},
        {sycl::backend::opencl, "OpenCL"},
        {sycl::backend::ext_oneapi_native_cpu, "Native"},
        {sycl::backend::all, "Unknown"},
    };
    for (const Case& c : cases) {
        // Each case adds a fresh catalogue entry that differs only in its backend.
        auto spec = simulated_gpu("GPU");
        spec.backend = c.backend;
        EXPECT_EQ(velun::backend_name(ht::add_device(spec)), c.text);
    }
}

// The empty name yields the starting value. One byte multiplies that value by 33 and then adds the
// byte, as the last check spells out.
TEST(NameHash, FixedValues) {
    EXPECT_EQ(velun::name_hash("Native"), 0xF8D70BF0u);
    EXPECT_EQ(velun::name_hash(""), 5385u);
    // Bytes count as signed: 0xE9 adds -23, not 233.
    EXPECT_EQ(velun::name_hash("\xE9"), 5385u * 33u - 23u);
}

}  // namespace
}  // namespace device_test
