// The device catalogue, simulated device answers, selectors, faults and counters.
#include "hostsycl/fixture.h"

#include <algorithm>
#include <stdexcept>

namespace hostsycl_test {
namespace {

using Catalogue = HostSycl;
namespace info_d = sycl::info::device;

// Exercises the device catalogue of the host runtime. The catalogue starts with only the host
// device. Other flavours of that device are reached with reset(flavour), and reset() with no
// argument returns to the linked one. Simulated devices are added with add_device, and their
// configured fields come back through get_info, has, the device-type filters and the selectors.
// Injected faults are counted down per device or globally and fire on a chosen attempt: device
// listing, info queries, allocations, kernel submission and queue construction. Counters record
// queries, kernels and queues. The state persists across calls until reset(), which also drops
// pending commands and async errors.
TEST_F(Catalogue, DefaultCatalogueHoldsOnlyTheHostDevice) {
    auto all = sycl::device::get_devices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].get_info<info_d::name>(), "AdaptiveCpp OpenMP host device");
    EXPECT_FALSE(hst::is_simulated(all[0]));
    EXPECT_EQ(all[0].get_platform().get_backend(), sycl::backend::omp);
    EXPECT_EQ(sycl::platform::get_platforms().size(), 1u);
    // The legacy-name switch changes the host device's name and vendor answers on the device
    // object that already exists, not only on devices listed afterwards.
    hst::use_legacy_host_name(true);
    EXPECT_EQ(all[0].get_info<info_d::name>(), "hipSYCL OpenMP host device");
    EXPECT_EQ(all[0].get_info<info_d::vendor>(), "the hipSYCL project");
    hst::use_legacy_host_name(false);
    EXPECT_EQ(all[0].get_info<info_d::name>(), "AdaptiveCpp OpenMP host device");
}

// This binary links the adaptivecpp flavour; the other flavours are reached through reset(f) and
// left again by reset().
TEST_F(Catalogue, FlavoursOfTheHostDevice) {
    EXPECT_EQ(hst::linked_flavour(), hst::flavour::adaptivecpp);

    // reset with a flavour replaces the catalogue with that flavour's host device, which reports
    // an OpenCL backend and different vendor answers.
    hst::reset(hst::flavour::oneapi);
    auto all = sycl::device::get_devices();
    ASSERT_EQ(all.size(), 1u);
    const sycl::device cpu = all[0];
    EXPECT_TRUE(cpu.is_cpu());
    EXPECT_EQ(cpu.get_platform().get_backend(), sycl::backend::opencl);
    EXPECT_EQ(cpu.get_info<info_d::vendor>(), "Intel(R) Corporation");
    EXPECT_EQ(cpu.get_info<info_d::vendor_id>(), 32902u);
    EXPECT_EQ(cpu.get_info<info_d::driver_version>(), "2024.18.0.0");
    EXPECT_TRUE(cpu.get_info<info_d::host_unified_memory>());
    EXPECT_TRUE(cpu.has(sycl::aspect::usm_device_allocations));
    const auto capabilities = cpu.get_info<info_d::execution_capabilities>();
    EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), sycl::info::execution_capability::exec_kernel),
              capabilities.end());
    EXPECT_NE(cpu.get_info<info_d::name>(), "AdaptiveCpp OpenMP host device");
    EXPECT_FALSE(cpu.get_info<info_d::name>().empty());
    // add_host_device follows the flavour now in force, not the linked one.
    EXPECT_EQ(hst::add_host_device().get_platform().get_backend(), sycl::backend::opencl)
        << "the host device added is the current flavour's";

    // Under the hip flavour the host device keeps the linked name, but its thread count stays at 1
    // whatever is set.
    hst::reset(hst::flavour::hip);
    EXPECT_EQ(sycl::device::get_devices().at(0).get_info<info_d::name>(), "AdaptiveCpp OpenMP host device");
    EXPECT_EQ(hst::thread_count(), 1u);
    hst::set_thread_count(4);
    EXPECT_EQ(hst::thread_count(), 1u) << "the hip flavour has no worker threads";

    // reset() with no argument returns to the linked flavour, where the thread count can be set
    // again.
    hst::reset();
    EXPECT_EQ(sycl::device::get_devices().at(0).get_platform().get_backend(), sycl::backend::omp);
    hst::set_thread_count(3);
    EXPECT_EQ(hst::thread_count(), 3u);
}

TEST_F(Catalogue, CustomDevicesAreTheirOwnType) {
    // Starts from the gpu() helper and overrides only the kind, so the device reports no CPU, GPU
    // or accelerator type.
    hst::simulated_device s = gpu("Custom");
    s.kind = hst::device_kind::custom;
    const sycl::device d = hst::add_device(s);
    EXPECT_EQ(d.get_info<info_d::device_type>(), sycl::info::device_type::custom);
    EXPECT_FALSE(d.is_cpu() || d.is_gpu() || d.is_accelerator());
    EXPECT_TRUE(d.has(sycl::aspect::custom));
    ASSERT_EQ(sycl::device::get_devices(sycl::info::device_type::custom).size(), 1u);
    EXPECT_TRUE(sycl::device::get_devices(sycl::info::device_type::accelerator).empty());
}

TEST_F(Catalogue, SimulatedDeviceReportsEveryField) {
    hst::simulated_device s;
    s.kind = hst::device_kind::integrated_gpu;
    s.backend = sycl::backend::level_zero;
    s.name = "Iris Xe Graphics";
    s.vendor = "Intel(R) Corporation";
    s.vendor_id = 32902;
    s.driver_version = "1.3.26516";
    s.architecture = "intel_gpu_tgllp";
    s.global_mem_size = 3ull << 30;
    s.aspects = {sycl::aspect::usm_host_allocations};
    s.available = false;
    s.capabilities = {sycl::info::execution_capability::exec_kernel, sycl::info::execution_capability::exec_native_kernel};
    s.sub_group_sizes = {8, 16, 32};
    sycl::device d = hst::add_device(s);
    EXPECT_TRUE(d.is_gpu());
    EXPECT_FALSE(d.is_cpu());
    EXPECT_FALSE(d.is_accelerator());
    EXPECT_EQ(d.get_backend(), sycl::backend::level_zero);
    EXPECT_EQ(d.get_info<info_d::name>(), "Iris Xe Graphics");
    EXPECT_EQ(d.get_info<info_d::vendor>(), "Intel(R) Corporation");
    EXPECT_EQ(d.get_info<info_d::vendor_id>(), 32902u);
    EXPECT_EQ(d.get_info<info_d::driver_version>(), "1.3.26516");
    // The version query answers with the architecture field.
    EXPECT_EQ(d.get_info<info_d::version>(), "intel_gpu_tgllp");
    EXPECT_EQ(d.get_info<info_d::global_mem_size>(), 3ull << 30);
    EXPECT_EQ(d.get_info<info_d::device_type>(), sycl::info::device_type::gpu);
    EXPECT_TRUE(d.get_info<info_d::host_unified_memory>());  // integrated by default
    EXPECT_EQ(d.get_info<info_d::sub_group_sizes>(), (std::vector<std::size_t>{8, 16, 32}));
    EXPECT_FALSE(d.get_info<info_d::is_available>());
    EXPECT_EQ(d.get_info<info_d::execution_capabilities>().size(), 2u);
    EXPECT_TRUE(d.has(sycl::aspect::gpu));
    EXPECT_TRUE(d.has(sycl::aspect::usm_host_allocations));
    EXPECT_FALSE(d.has(sycl::aspect::usm_device_allocations));

    struct kind_row {
        hst::device_kind kind;
        bool cpu, gpu, accelerator, unified;
    };
    // Of these three kinds, only cpu reports host-unified memory; the integrated GPU above reports
    // it as well.
    const kind_row kinds[] = {{hst::device_kind::cpu, true, false, false, true},
                              {hst::device_kind::discrete_gpu, false, true, false, false},
                              {hst::device_kind::accelerator, false, false, true, false}};
    for (const auto& k : kinds) {
        hst::simulated_device sim;
        sim.kind = k.kind;
        sycl::device dev = hst::add_device(sim);
        EXPECT_EQ(dev.is_cpu(), k.cpu);
        EXPECT_EQ(dev.is_gpu(), k.gpu);
        EXPECT_EQ(dev.is_accelerator(), k.accelerator);
        EXPECT_EQ(dev.get_info<info_d::host_unified_memory>(), k.unified);
    }
    // Five devices: the host device, the integrated GPU and the three from the loop. Two are GPUs
    // (integrated and discrete) and two are CPUs (the host device and the simulated cpu).
    EXPECT_EQ(sycl::device::get_devices().size(), 5u);
    EXPECT_EQ(sycl::device::get_devices(sycl::info::device_type::gpu).size(), 2u);
    EXPECT_EQ(sycl::device::get_devices(sycl::info::device_type::cpu).size(), 2u);
}

TEST_F(Catalogue, SelectorsPickTheFirstBestDevice) {
    sycl::device g1 = hst::add_device(gpu("first"));
    hst::add_device(gpu("second"));
    // When two GPUs score the same, the selector picks the one added first. The default selector
    // also prefers a GPU over the host CPU.
    EXPECT_EQ(sycl::device(sycl::gpu_selector_v), g1);
    EXPECT_EQ(sycl::device(sycl::default_selector_v), g1);
    EXPECT_TRUE(sycl::queue(sycl::cpu_selector_v).get_device().is_cpu());

    // clear_devices removes the host device as well, so the CPU selector finds nothing.
    hst::clear_devices();
    hst::add_device(gpu());
    try {
        sycl::queue q(sycl::cpu_selector_v);
        ADD_FAILURE() << "a queue without a CPU device";
    } catch (const sycl::exception& e) {
        EXPECT_EQ(e.code(), sycl::errc::runtime);
        EXPECT_STREQ(e.what(), "No matching device");
    }
}

TEST_F(Catalogue, ResetRestoresTheStartState) {
    sycl::device d = hst::add_device(gpu());
    hst::use_legacy_host_name(true);
    hst::fail_device_listing(5);
    hst::fail_nth_allocation(1);
    hst::set_thread_count(2);
    sycl::queue q(d, [](sycl::exception_list) {});
    hst::inject_kernel_fault(d, 1, hst::kernel_fault::async_error);
    q.single_task([]() {});
    q.wait();
    EXPECT_EQ(hst::pending_async_errors(), 1u);
    // Deferred work a test leaves behind is dropped, never run into memory the test has released.
    int target = 0;
    const int source = 5;
    q.memcpy(&target, &source, sizeof target);
    // The copy is deferred on the simulated device and still pending here.
    EXPECT_EQ(hst::pending_commands(d), 1u);
    hst::reset();
    EXPECT_EQ(hst::pending_commands(d), 0u);
    // After reset the queue has nothing left to run, so target keeps its 0.
    q.wait();
    EXPECT_EQ(target, 0);
    EXPECT_EQ(hst::pending_async_errors(), 0u);
    auto all = sycl::device::get_devices();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].get_info<info_d::name>(), "AdaptiveCpp OpenMP host device");
    // This count is 1, not more, so reset also clears the query counters; the one query counted is
    // the name query made just above.
    EXPECT_EQ(hst::query_count(all[0], hst::query::name), 1u);
    sycl::queue q2;
    void* p = sycl::malloc_host(16, q2);
    EXPECT_NE(p, nullptr);  // the allocation fault is gone
    sycl::free(p, q2);
    EXPECT_GT(hst::thread_count(), 0u);
}

TEST_F(Catalogue, ListingFaults) {
    struct row {
        hst::error_type type;
        bool sycl_error;
    };
    for (const row r : {row{hst::error_type::sycl_error, true}, row{hst::error_type::standard_error, false}}) {
        // The fault fires on the next listing only, throwing the chosen error type.
        // sycl::exception is caught first because it also derives from std::exception.
        hst::fail_device_listing(1, r.type);
        try {
            sycl::device::get_devices();
            ADD_FAILURE() << "listing succeeded";
        } catch (const sycl::exception&) {
            EXPECT_TRUE(r.sycl_error);
        } catch (const std::exception&) {
            EXPECT_FALSE(r.sycl_error);
        }
        EXPECT_EQ(sycl::device::get_devices().size(), 1u);  // one failure only
    }
    // Two listing failures are used up, one by platform listing and one by the selector inside
    // queue construction. The third listing succeeds.
    hst::fail_device_listing(2);
    EXPECT_THROW(sycl::platform::get_platforms(), sycl::exception);
    EXPECT_THROW(sycl::queue(sycl::cpu_selector_v), sycl::exception);
    EXPECT_NO_THROW(sycl::queue(sycl::cpu_selector_v));
}

TEST_F(Catalogue, QueryFaultsAndCounters) {
    sycl::device d = hst::add_device(gpu());
    hst::fail_query(d, hst::query::driver_version, hst::error_type::sycl_error);
    hst::fail_query(d, hst::query::version, hst::error_type::standard_error);
    EXPECT_THROW(d.get_info<info_d::driver_version>(), sycl::exception);
    try {
        // The standard-error fault throws a std::runtime_error that is not a sycl::exception.
        d.get_info<info_d::version>();
        ADD_FAILURE() << "no error";
    } catch (const sycl::exception&) {
        ADD_FAILURE() << "a SYCL error where a standard error was asked for";
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(d.get_info<info_d::name>(), "Test GPU");
    d.get_info<info_d::global_mem_size>();
    d.get_info<info_d::global_mem_size>();
    d.has(sycl::aspect::usm_device_allocations);
    // Queries are counted even when they throw. has() counts as one aspect query, and vendor_id
    // was never asked.
    EXPECT_EQ(hst::query_count(d, hst::query::driver_version), 1u);
    EXPECT_EQ(hst::query_count(d, hst::query::version), 1u);
    EXPECT_EQ(hst::query_count(d, hst::query::global_mem_size), 2u);
    EXPECT_EQ(hst::query_count(d, hst::query::aspect), 1u);
    EXPECT_EQ(hst::query_count(d, hst::query::vendor_id), 0u);
}

TEST_F(Catalogue, NthAllocationFails) {
    sycl::queue q;
    // The count starts at the next allocation. The second malloc fails by returning nullptr, and
    // the count does not fire again for the third.
    hst::fail_nth_allocation(2);
    void* a = sycl::malloc_device(64, q);
    void* b = sycl::malloc_device(64, q);
    void* c = sycl::malloc_host(64, q);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    sycl::free(a, q);
    sycl::free(c, q);

    // Buffer storage on a simulated device counts as an allocation too.
    sycl::queue s(hst::add_device(gpu()));
    hst::fail_nth_allocation(1);
    // Buffer storage is allocated on the simulated device at submit, so the fault turns into a
    // sycl::exception with errc::memory_allocation.
    sycl::buffer<int, 1> buf{sycl::range<1>(4)};
    try {
        s.submit([&](sycl::handler& h) {
            sycl::accessor acc(buf, h, sycl::write_only, sycl::no_init);
            h.single_task([=]() { acc[0] = 1; });
        });
        ADD_FAILURE() << "no error";
    } catch (const sycl::exception& e) {
        EXPECT_EQ(e.code(), sycl::errc::memory_allocation);
    }
}

// The trial kernel of a device check: c = a + b over one element, read back through a buffer.
int trial(sycl::queue& q) {
    // Gives 1 + 2 = 3 unless a fault changes it. wait_and_throw passes async errors to the queue's
    // handler, and c is read only after the buffers go out of scope and write back.
    int a = 1, b = 2, c = 0;
    {
        sycl::buffer<int, 1> ba(&a, sycl::range<1>(1)), bb(&b, sycl::range<1>(1)), bc(&c, sycl::range<1>(1));
        q.submit([&](sycl::handler& h) {
            sycl::accessor x(ba, h, sycl::read_only), y(bb, h, sycl::read_only);
            sycl::accessor z(bc, h, sycl::write_only, sycl::no_init);
            h.parallel_for(sycl::range<1>(1), [=](sycl::id<1> i) { z[i] = x[i] + y[i]; });
        });
        q.wait_and_throw();
    }
    return c;
}

TEST_F(Catalogue, KernelFaultsHitTheChosenAttempt) {
    sycl::device d = hst::add_device(gpu());
    error_log log;
    sycl::queue q(d, log.handler());
    // Faults are keyed to the device's submission count. Attempt 1 runs normally, 2 gives a wrong
    // value, 3 throws synchronously at submit, 4 raises an async error, and 5 runs normally.
    hst::inject_kernel_fault(d, 2, hst::kernel_fault::wrong_value);
    hst::inject_kernel_fault(d, 3, hst::kernel_fault::throw_on_submit, sycl::errc::runtime);
    hst::inject_kernel_fault(d, 4, hst::kernel_fault::async_error);
    EXPECT_EQ(trial(q), 3);
    EXPECT_NE(trial(q), 3);
    EXPECT_THROW(trial(q), sycl::exception);
    // A throw at submit goes straight to the caller, not to the async handler.
    EXPECT_EQ(log.total(), 0u);
    trial(q);
    // The async error reaches the handler through wait_and_throw inside trial.
    EXPECT_EQ(log.total(), 1u);
    EXPECT_EQ(trial(q), 3);
    EXPECT_EQ(hst::kernels_submitted(d), 5u);
    EXPECT_EQ(hst::kernels_run(d), 4u);  // the one that threw at submit never ran
}

TEST_F(Catalogue, QueueConstructionFaults) {
    sycl::device d = hst::add_device(gpu());
    hst::fail_queue_construction(d, 1);
    // The first construction on d fails, and the failed attempt is not counted in queues_created.
    EXPECT_THROW(sycl::queue q(d), sycl::exception);
    sycl::queue ok(d);
    EXPECT_EQ(hst::queues_created(d), 1u);
    sycl::queue copy = ok;  // copies are not constructions
    EXPECT_EQ(hst::queues_created(d), 1u);
}

}  // namespace
}  // namespace hostsycl_test
