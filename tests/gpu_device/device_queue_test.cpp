// CreateSyclQueue / DestroySyclQueue / GetDeviceInfo in every build: finding a listed device
// again from its id string, the refusals, and the standard error stream.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "device/device_id.h"
#include "device/device_info.h"
#include "gpu_device/device_fixture.h"

namespace device_test {
namespace {

using Queue = DeviceLayerTest;

std::string name_of(VelunSyclQueue* q) { return q->get_device().get_info<sycl::info::device::name>(); }

TEST_F(Queue, CpuWordOpensTheHostDevice) {
    ht::add_device(gpu_build::listable_gpu("GPU"));
    VelunSyclQueue* q = open("cpu");
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->get_device().is_cpu());
    EXPECT_EQ(name_of(q), build().host_device_name);
    EXPECT_TRUE(q->is_in_order());
    DestroySyclQueue(q);

    // Only the exact lowercase word "cpu" opens the host device. Other cases, surrounding spaces,
    // a slash or an empty text are refused.
    for (const char* not_the_word : {"CPU", "Cpu", "cpu ", " cpu", "cpu/", ""}) EXPECT_EQ(open(not_the_word), nullptr) << not_the_word;
}

TEST_F(Queue, CpuWordWithoutAnyCpuGivesNull) {
    ht::clear_devices();
    ht::add_device(gpu_build::listable_gpu("GPU"));
    // After clearing, the catalogue holds only a GPU, so "cpu" has no device to open.
    EXPECT_EQ(open("cpu"), nullptr);
}

// Every listed record, turned into an id, opens exactly its own device, and GetDeviceInfo on
// that queue gives the same record back.
TEST_F(Queue, EveryListedRecordOpensItsDevice) {
    ht::clear_devices();
    // Mirrors the listing order so listed[i] can be compared with listable[i]. The host device is
    // included only in builds that list it, and the HIP build keeps its own backend with no OpenCL
    // devices.
    std::vector<sycl::device> listable;
    const sycl::device host = ht::add_host_device();
    if (build().host_listed) listable.push_back(host);
    listable.push_back(ht::add_device(gpu_build::listable_gpu("Discrete A")));
    auto integrated = gpu_build::listable_gpu("Integrated B");
    integrated.kind = ht::device_kind::integrated_gpu;
    if (build().id != gpu_build::build::hip) integrated.backend = sycl::backend::level_zero;
    listable.push_back(ht::add_device(integrated));
    if (build().id != gpu_build::build::hip) {
        auto cpu = simulated_gpu("OpenCL CPU C");
        cpu.kind = ht::device_kind::cpu;
        cpu.backend = sycl::backend::ocl;
        listable.push_back(ht::add_device(cpu));
        auto accelerator = simulated_gpu("Accelerator D");
        accelerator.kind = ht::device_kind::accelerator;
        accelerator.backend = sycl::backend::ocl;
        listable.push_back(ht::add_device(accelerator));
    }

    const std::vector<Listed> listed = list_devices();
    ASSERT_EQ(listed.size(), listable.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(device_id(listed[i]));
        VelunSyclQueue* q = open(device_id(listed[i]));
        ASSERT_NE(q, nullptr);
        EXPECT_TRUE(q->get_device() == listable[i]);
        EXPECT_TRUE(q->is_in_order());

        DeviceInfo* info = GetDeviceInfo(q);
        ASSERT_NE(info, nullptr);
        const Listed described = copy_record(*info);
        // The id rebuilt from GetDeviceInfo's record must equal the listed one, so listing and
        // queue lookup produce the same record.
        EXPECT_EQ(device_id(described), device_id(listed[i]));
        EXPECT_EQ(described.label, "");
        EXPECT_EQ(described.reserved, 0);
        EXPECT_EQ(described.driver_outdated, 0);
        FreeDeviceInfo(info);
        DestroySyclQueue(q);
    }
}

TEST_F(Queue, ChangingAnyFieldGivesNull) {
    ht::add_device(gpu_build::listable_gpu("GeForce"));
    const Listed gpu = list_devices().back();
    ASSERT_EQ(gpu.kind, 4);

    VelunSyclQueue* q = open(device_id(gpu));
    EXPECT_NE(q, nullptr);
    DestroySyclQueue(q);

    struct Change {
        const char* what;
        std::string id;
    };
    const std::string backend = "/" + gpu.backend;
    const std::string tail = "/" + gpu.vendor + "/" + gpu.name + "/" + gpu.vendor_id;
    // Matching is exact text per field. The kind word is case-sensitive, a shorter vendor, a
    // trailing space in the name or a leading zero on the vendor id each fail, and the vendor id
    // is compared as text, not as a number.
    const Change changes[] = {
        {"kind word of another kind", kind_word(3) + backend + tail},
        {"kind word in other letters", "gpudiscrete" + backend + tail},
        {"empty kind word", backend + tail},
        {"backend", kind_word(4) + "/Level Zero" + tail},
        {"vendor", kind_word(4) + backend + "/NVIDIA/" + gpu.name + "/" + gpu.vendor_id},
        {"name", kind_word(4) + backend + "/" + gpu.vendor + "/GeForce /" + gpu.vendor_id},
        {"vendor id", kind_word(4) + backend + "/" + gpu.vendor + "/" + gpu.name + "/0" + gpu.vendor_id},
    };
    for (const Change& c : changes) EXPECT_EQ(open(c.id), nullptr) << c.what << ": " << c.id;
}

TEST_F(Queue, MalformedIdsGiveNull) {
    ht::add_device(gpu_build::listable_gpu("GeForce"));
    const Listed gpu = list_devices().back();
    const std::string id = device_id(gpu);

    // Dropping the vendor id leaves four fields, too few to search with.
    EXPECT_EQ(open(id.substr(0, id.rfind('/'))), nullptr) << "four fields";
    EXPECT_EQ(open("GpuDiscrete"), nullptr) << "one field";
    EXPECT_EQ(open(""), nullptr);
    const InteropBridge bridge = testing_bridge::make_bridge<0>();
    EXPECT_EQ(CreateSyclQueue(nullptr, &bridge), nullptr);

    // The five real fields still match, so the two extra fields are ignored.
    VelunSyclQueue* extra = open(id + "/anything/else");
    EXPECT_NE(extra, nullptr) << "fields after the fifth are ignored";
    DestroySyclQueue(extra);
}

TEST_F(Queue, OutdatedDriverGivesNull) {
    ht::add_device(gpu_build::outdated_driver_gpu("Old Driver GPU"));
    const Listed listed = list_devices().back();
    ASSERT_EQ(listed.driver_outdated, 1);
    // An outdated device is listed but cannot be opened.
    EXPECT_EQ(open(device_id(listed)), nullptr);
}

TEST_F(Queue, FirstOfTwoIdenticalDevicesIsChosen) {
    auto first = gpu_build::listable_gpu("Twin");
    first.global_mem_size = 4ull << 30;
    auto second = first;
    second.global_mem_size = 6ull << 30;
    ht::add_device(first);
    ht::add_device(second);
    const std::vector<Listed> listed = list_devices();
    ASSERT_EQ(listed.size(), build().host_listed ? 3u : 2u);
    // The two records give identical ids, differing only in memory, which no record field carries.
    ASSERT_EQ(device_id(listed[listed.size() - 2]), device_id(listed.back()));
    VelunSyclQueue* q = open(device_id(listed.back()));
    ASSERT_NE(q, nullptr);
    // The lookup stops at the first match in catalogue order, here the 4 GiB twin.
    EXPECT_EQ(q->get_device().get_info<sycl::info::device::global_mem_size>(), 4ull << 30);
    DestroySyclQueue(q);
}

TEST_F(Queue, NameWithSlashCannotBeSelected) {
    ht::add_device(gpu_build::listable_gpu("GPU 1/2"));
    const Listed listed = list_devices().back();
    EXPECT_EQ(listed.name, "GPU 1/2");
    // The slash splits the name, so the fourth field becomes "GPU 1" and the fifth "2", and no
    // device can match these fields.
    EXPECT_EQ(open(device_id(listed)), nullptr);
}

// A device whose record cannot be built is not the one asked for: the search goes on past it,
// so it cannot hide the devices after it.
TEST_F(Queue, UnreadableDriverDuringTheSearchIsPassedOver) {
    // "n/a" cannot be read as a driver, so no record is built for this device. The lookup passes
    // over it to "Fine" instead of failing.
    ht::add_device(gpu_build::unreadable_driver_gpu("Garbled"));
    const sycl::device fine = ht::add_device(gpu_build::listable_gpu("Fine"));
    const std::vector<Listed> listed = list_devices();
    ASSERT_EQ(names_of(listed).back(), "Fine");
    VelunSyclQueue* q = open(device_id(listed.back()));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->get_device() == fine);
    DestroySyclQueue(q);
}

TEST_F(Queue, RuntimeErrorsWhileOpeningGiveNull) {
    const sycl::device gpu = ht::add_device(gpu_build::listable_gpu("GPU"));
    const Listed listed = list_devices().back();
    ht::fail_queue_construction(gpu);
    // Each injected fault is used once. This open fails while constructing the queue, the next
    // fails while listing devices, and the third succeeds.
    EXPECT_EQ(open(device_id(listed)), nullptr);

    ht::fail_device_listing(1, ht::error_type::standard_error);
    EXPECT_EQ(open(device_id(listed)), nullptr);

    VelunSyclQueue* q = open(device_id(listed));
    EXPECT_NE(q, nullptr) << "faults used up";
    DestroySyclQueue(q);
}

TEST_F(Queue, NullHandlesAreIgnored) {
    DestroySyclQueue(nullptr);
    FreeDeviceInfo(nullptr);
    FreeDevices(nullptr);
    EXPECT_EQ(GetDeviceInfo(nullptr), nullptr);
    // A missing bridge is refused even for the "cpu" word.
    EXPECT_EQ(CreateSyclQueue("cpu", nullptr), nullptr);
}

TEST_F(Queue, GetDeviceInfoFailureIsReported) {
    const sycl::device gpu = ht::add_device(gpu_build::listable_gpu("GPU"));
    const Listed listed = list_devices().back();
    VelunSyclQueue* q = open(device_id(listed), 1);
    ASSERT_NE(q, nullptr);

    ht::fail_query(gpu, ht::query::vendor, ht::error_type::sycl_error);
    EXPECT_EQ(GetDeviceInfo(q), nullptr);
    const auto errors = testing_bridge::recorder(1).of("error");
    // The messages go to recorder 1, the bridge of the latest open: first the fixed text, then the
    // exception's own text as a separate message.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].text, "Exception caught while getting device info: ");
    EXPECT_FALSE(errors[1].text.empty());
    EXPECT_TRUE(testing_bridge::recorder(0).of("error").empty());
    DestroySyclQueue(q);
}

// Older runtimes name the host device after the older project; the record shows the processor
// all the same.
TEST_F(Queue, GetDeviceInfoOnTheHostDevice) {
    for (bool older_names : {false, true}) {
        SCOPED_TRACE(older_names ? "older names" : "current names");
        ht::use_legacy_host_name(older_names);
        VelunSyclQueue* q = open("cpu");
        DeviceInfo* info = GetDeviceInfo(q);
        ASSERT_NE(info, nullptr);
        // Kind, backend and vendor come from the build's host record, while the name is always the
        // processor's brand string, in both naming modes.
        EXPECT_EQ(static_cast<int32_t>(info->kind), build().host_record.kind);
        EXPECT_EQ(std::string(info->backend), build().host_record.backend);
        EXPECT_EQ(std::string(info->name), velun::cpu_brand_string());
        EXPECT_EQ(std::string(info->vendor), build().host_record.vendor);
        FreeDeviceInfo(info);
        DestroySyclQueue(q);
    }
    // Restores current naming so later tests see the host device's usual names.
    ht::use_legacy_host_name(false);
}

// Scan messages follow the bridge of the latest CreateSyclQueue, whatever its outcome.
TEST_F(Queue, ScanMessagesFollowTheLatestBridge) {
    // Before any CreateSyclQueue the message bridge does nothing, so a scan reaches neither
    // recorder.
    EXPECT_EQ(list_devices().size(), build().host_listed ? 1u : 0u);
    EXPECT_TRUE(testing_bridge::recorder(0).calls.empty());
    EXPECT_TRUE(testing_bridge::recorder(1).calls.empty());

    DestroySyclQueue(open("cpu", 0));
    list_devices();
    // After an open on bridge 0, a scan sends its two info messages, start and finish, to recorder
    // 0.
    EXPECT_EQ(testing_bridge::recorder(0).of("info").size(), 2u);

    // A refused open still moves the bridge, so the next scan reports only to recorder 1.
    EXPECT_EQ(open("no such device", 1), nullptr);
    list_devices();
    EXPECT_EQ(testing_bridge::recorder(0).of("info").size(), 2u);
    const auto info = testing_bridge::recorder(1).of("info");
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].text, scan_started());
    EXPECT_EQ(info[1].text, "Device scan finished");
}

TEST_F(Queue, StandardErrorGoesToTheNullDevice) {
    namespace fs = std::filesystem;
    DestroySyclQueue(open("cpu"));  // the library now knows the process's own error buffer
    std::streambuf* before = std::cerr.rdbuf();
    std::stringbuf capture;
    std::cerr.rdbuf(&capture);

    VelunSyclQueue* q = open("cpu");
    ASSERT_NE(q, nullptr);
    // Every CreateSyclQueue points std::cerr at the null device again, even after the test
    // redirected it.
    EXPECT_NE(std::cerr.rdbuf(), &capture) << "pointed at the null device on every call";
    std::cerr << "discarded" << std::endl;
    EXPECT_TRUE(std::cerr.good());
    EXPECT_EQ(capture.str(), "");
    EXPECT_FALSE(fs::exists("nul")) << "the null device is not a file in the working directory";
    DestroySyclQueue(q);
    std::cerr.rdbuf(before);
}

// At exit (as at unload) std::cerr gets its own buffer back before the null stream closes, so
// a later write neither crashes nor vanishes.
void check_error_stream_after_unload();
// The buffer std::cerr had before the library touched it, compared at exit.
std::streambuf* original_error_buffer = nullptr;

void check_error_stream_after_unload() {
    // Exit code 3 means std::cerr was not given its own buffer back, and 4 means the write failed.
    // Only 0, together with the printed line, satisfies EXPECT_EXIT.
    if (std::cerr.rdbuf() != original_error_buffer) std::_Exit(3);
    std::cerr << "error stream restored" << std::endl;
    std::_Exit(std::cerr.good() ? 0 : 4);
}

TEST_F(Queue, ErrorStreamIsRestoredAtUnload) {
    // Threadsafe death tests re-run the test binary for the child, so it starts without earlier
    // changes to std::cerr.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            original_error_buffer = std::cerr.rdbuf();
            // Registered before the null stream exists, so it runs after the stream is gone.
            std::atexit(check_error_stream_after_unload);
            const InteropBridge bridge = velun::do_nothing_bridge;
            DestroySyclQueue(CreateSyclQueue("cpu", &bridge));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "error stream restored");
}

TEST(DeviceId, SplitKeepsEmptyFields) {
    using velun::split_device_id;
    EXPECT_EQ(split_device_id("a/b/c/d/e"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // Empty fields are kept, and a trailing slash adds one more empty field.
    EXPECT_EQ(split_device_id("a//c/"), (std::vector<std::string>{"a", "", "c", ""}));
    EXPECT_EQ(split_device_id("cpu"), (std::vector<std::string>{"cpu"}));
    // An empty id still gives one empty field, not an empty list.
    EXPECT_EQ(split_device_id(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_device_id("/"), (std::vector<std::string>{"", ""}));
}

TEST(DeviceId, KindWordsByHash) {
    for (int32_t kind = 1; kind <= 5; ++kind)
        EXPECT_EQ(static_cast<int32_t>(velun::kind_from_word(kind_word(kind))), kind) << kind_word(kind);
    EXPECT_EQ(velun::kind_from_word(""), DeviceKind::None);
    // Words are matched by hash, so lowercase "cpu" maps to no kind even though "Cpu" maps to kind
    // 1.
    EXPECT_EQ(velun::kind_from_word("cpu"), DeviceKind::None);
    // Pins one hash value so that any change to name_hash shows up here.
    EXPECT_EQ(velun::name_hash("Accelerator"), 3412120110u);
}

}  // namespace
}  // namespace device_test
