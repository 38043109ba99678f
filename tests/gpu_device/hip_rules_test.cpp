// The device rules of Velun.AdaptiveCpp.HIP: only HIP GPUs of six exact architectures are listed,
// only GPU ids are searched (on any backend), and the host device opens only as "cpu", running
// kernels on the calling thread.
#include <thread>

#include "device/selection.h"
#include "gpu_device/device_fixture.h"

namespace device_test {
namespace {

using HipScan = DeviceLayerTest;
using HipQueue = DeviceLayerTest;

// This is the fixture's listable GPU for this build, which passes every HIP rule unless a test
// changes one of its fields.
ht::simulated_device hip_gpu(const std::string& name) { return gpu_build::listable_gpu(name); }

// Architecture strings are compared exactly. A feature suffix, upper case, a missing digit, an
// empty string or a CUDA architecture all fail, and so do gfx1033 and gfx90a, which are outside
// the six.
TEST_F(HipScan, OnlyTheSixArchitecturesExactly) {
    struct Case {
        const char* arch;
        bool listed;
    };
    const Case cases[] = {{"gfx1030", true},        {"gfx1031", true},  {"gfx1032", true},  {"gfx1100", true},
                          {"gfx1101", true},        {"gfx1102", true},  {"gfx1030:xnack-", false},
                          {"gfx1033", false},       {"gfx90a", false},  {"GFX1030", false}, {"gfx103", false},
                          {"", false},              {"sm_86", false}};
    for (const Case& c : cases) {
        // Resetting before each case zeroes the kernel counters, so each case counts only its own
        // trial.
        ht::reset();
        ht::clear_devices();
        auto gpu = hip_gpu("Radeon");
        gpu.architecture = c.arch;
        const sycl::device d = ht::add_device(gpu);
        EXPECT_EQ(list_devices().size(), c.listed ? 1u : 0u) << c.arch;
        // An unlisted architecture sees no trial kernel, which shows that the architecture check
        // runs before the trial.
        EXPECT_EQ(ht::kernels_submitted(d), c.listed ? 1u : 0u) << c.arch << ": the trial runs only after the name";
    }
}

// Entry 0 of the default catalogue is the host device. Beside it the test adds a default simulated
// GPU on another backend, a HIP device of CPU kind and one ordinary HIP GPU.
TEST_F(HipScan, OtherBackendsAndTheHostDeviceAreNeverLookedAt) {
    const sycl::device host = ht::catalogue().at(0);
    const sycl::device cuda = ht::add_device(simulated_gpu("GeForce"));
    auto hip_cpu = hip_gpu("HIP CPU");
    hip_cpu.kind = ht::device_kind::cpu;
    const sycl::device not_a_gpu = ht::add_device(hip_cpu);
    ht::add_device(hip_gpu("Radeon"));

    EXPECT_EQ(names_of(list_devices()), std::vector<std::string>{"Radeon"});
    for (const sycl::device& d : {host, cuda, not_a_gpu}) {
        // These three devices see no memory or name query at all, so they are dropped on backend
        // and kind alone, before any name-based key exists.
        EXPECT_EQ(ht::query_count(d, ht::query::global_mem_size), 0u);
        EXPECT_EQ(ht::query_count(d, ht::query::name), 0u) << "passed over before its key is formed";
    }

    // The scan skips the host device, but the "cpu" word still reaches it.
    VelunSyclQueue* q = open("cpu");
    ASSERT_NE(q, nullptr) << "the host device still opens as \"cpu\"";
    EXPECT_TRUE(q->get_device() == host);
    DestroySyclQueue(q);
}

// Exactly 1073741824 bytes passes, while one byte fewer fails. A device offering only host USM
// allocations also fails, and neither failed device has its driver version read.
TEST_F(HipScan, MemoryIsAskedFirstAndOneGibibytePasses) {
    ht::clear_devices();
    auto exact = hip_gpu("Exact");
    exact.global_mem_size = 1073741824;
    ht::add_device(exact);
    auto short_by_one = hip_gpu("Short");
    short_by_one.global_mem_size = 1073741823;
    const sycl::device small = ht::add_device(short_by_one);
    auto no_usm = hip_gpu("No USM");
    no_usm.aspects = {sycl::aspect::usm_host_allocations};
    const sycl::device without_usm = ht::add_device(no_usm);

    EXPECT_EQ(names_of(list_devices()), std::vector<std::string>{"Exact"});
    EXPECT_EQ(ht::query_count(small, ht::query::driver_version), 0u) << "rejected before its record is built";
    EXPECT_EQ(ht::query_count(without_usm, ht::query::driver_version), 0u);
}

// Driver "60033230" counts as outdated, while "60033231" does not. An outdated GPU is listed even
// with an architecture outside the six, never gets a trial kernel, and opening its id is refused
// without creating a queue.
TEST_F(HipScan, OutdatedDriverIsListedUntestedAndRefused) {
    ht::clear_devices();
    auto old = hip_gpu("Old Radeon");
    old.driver_version = "60033230";
    old.architecture = "gfx906";  // not one of the six, and still listed
    const sycl::device d = ht::add_device(old);
    auto current = hip_gpu("Current Radeon");
    current.driver_version = "60033231";
    ht::add_device(current);

    const std::vector<Listed> listed = list_devices();
    ASSERT_EQ(names_of(listed), (std::vector<std::string>{"Old Radeon", "Current Radeon"}));
    EXPECT_EQ(listed[0].driver_outdated, 1);
    EXPECT_EQ(listed[0].backend, "HIP");
    EXPECT_EQ(listed[1].driver_outdated, 0);
    EXPECT_EQ(ht::kernels_submitted(d), 0u);
    EXPECT_EQ(open(device_id(listed[0])), nullptr);
    EXPECT_EQ(ht::queues_created(d), 0u);
}

// Two equal GPUs give both records one id. That id opens the first device in catalogue order, even
// when it is taken from the second record.
TEST_F(HipScan, IdenticalGpusAreBothListedUnlessTheFirstFailsItsTrial) {
    ht::clear_devices();
    const sycl::device first = ht::add_device(hip_gpu("Twin"));
    const sycl::device second = ht::add_device(hip_gpu("Twin"));
    const std::vector<Listed> listed = list_devices();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(device_id(listed[0]), device_id(listed[1]));
    VelunSyclQueue* q = open(device_id(listed[1]));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->get_device() == first) << "the id opens the first of equal records";
    DestroySyclQueue(q);

    // Once the first twin fails its trial, its key is rejected. The second twin, sharing that key,
    // is then skipped before any memory query or kernel.
    ht::reset();
    ht::clear_devices();
    const sycl::device failing = ht::add_device(hip_gpu("Twin"));
    ht::inject_kernel_fault(failing, 1, ht::kernel_fault::wrong_value);
    const sycl::device skipped = ht::add_device(hip_gpu("Twin"));
    EXPECT_TRUE(list_devices().empty());
    EXPECT_EQ(ht::kernels_submitted(skipped), 0u) << "the rejected key skips the second untested";
    EXPECT_EQ(ht::query_count(skipped, ht::query::global_mem_size), 0u);
}

// Kind 4 is the GPU kind. After the kind word, the id joins backend, vendor, name and vendor id
// with slashes.
TEST_F(HipQueue, OnlyGpuKindsAreSearched) {
    const sycl::device gpu = ht::add_device(hip_gpu("Radeon"));
    const Listed listed = list_devices().at(0);
    ASSERT_EQ(listed.kind, 4);
    const std::string tail = "/" + listed.backend + "/" + listed.vendor + "/" + listed.name + "/" + listed.vendor_id;
    const size_t names_before = ht::query_count(gpu, ht::query::name);
    // Kinds 0, 1, 2 and 5, and an unknown kind word, are all refused before the catalogue is read,
    // so the name-query count stays unchanged.
    for (int32_t kind : {0, 1, 2, 5}) {
        EXPECT_EQ(open(kind_word(kind) + tail), nullptr) << kind;
        EXPECT_EQ(open("NoSuchKind" + tail), nullptr);
    }
    EXPECT_EQ(ht::query_count(gpu, ht::query::name), names_before) << "refused before any device is asked";

    // The next listing is armed to fail. The refused kind-1 open never lists, so the fault is
    // spent by the following GPU search, and only the third open succeeds.
    ht::fail_device_listing(1);
    EXPECT_EQ(open(kind_word(1) + tail), nullptr);
    VelunSyclQueue* still_armed = open(device_id(listed));
    EXPECT_EQ(still_armed, nullptr) << "the listing fault was left for the first search";
    VelunSyclQueue* q = open(device_id(listed));
    EXPECT_NE(q, nullptr);
    DestroySyclQueue(q);
}

// A GPU id is searched on every backend, so the CUDA GPU that this build never lists still opens
// from its id.
TEST_F(HipQueue, GpuIdsOpenOnAnyBackend) {
    const sycl::device cuda = ht::add_device(simulated_gpu("GeForce"));
    EXPECT_TRUE(list_devices().empty()) << "never listed by this build";
    VelunSyclQueue* q = open(kind_word(4) + "/CUDA/NVIDIA Corporation/GeForce/4318");
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->get_device() == cuda);
    DestroySyclQueue(q);

    // The HIP device is added after the CUDA one, and the HIP backend word opens it as well.
    const sycl::device radeon = ht::add_device(hip_gpu("Radeon"));
    const Listed listed = list_devices().at(0);
    ASSERT_EQ(listed.backend, "HIP");
    q = open(device_id(listed));
    ASSERT_NE(q, nullptr) << "the HIP backend word is not refused";
    EXPECT_TRUE(q->get_device() == radeon);
    DestroySyclQueue(q);
}

// Every work item of a host-device kernel must run on the thread that submitted it.
TEST_F(HipQueue, HostKernelsRunOnTheCallingThread) {
    VelunSyclQueue* q = open("cpu");
    ASSERT_NE(q, nullptr);
    constexpr size_t n = 4096;
    std::vector<std::thread::id> ran_on(n);
    {
        sycl::buffer<std::thread::id, 1> ids(ran_on.data(), sycl::range<1>(n));
        q->submit([&](sycl::handler& h) {
            sycl::accessor out(ids, h, sycl::write_only);
            h.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) { out[i] = std::this_thread::get_id(); });
        });
        q->wait();
    }
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(ran_on[i], std::this_thread::get_id()) << i;

    // Asking for eight threads changes nothing: the reported count stays at one.
    ht::set_thread_count(8);
    EXPECT_EQ(ht::thread_count(), 1u) << "this build has no worker threads to ask for";
    DestroySyclQueue(q);
}

}  // namespace
}  // namespace device_test
