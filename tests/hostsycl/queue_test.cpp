// Queue ordering, asynchronous error batches and their delivery points, concurrent submission.
#include "hostsycl/fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace hostsycl_test {
namespace {

using Queues = HostSycl;

TEST_F(Queues, InOrderQueueRunsEachKernelAfterThePrevious) {
    for (bool simulated : {false, true}) {
        hst::reset();
        sycl::queue q(simulated ? hst::add_device(gpu()) : sycl::device(sycl::cpu_selector_v),
                      sycl::property::queue::in_order{});
        EXPECT_TRUE(q.is_in_order());
        const std::size_t n = 4096;
        float* a = sycl::malloc_shared<float>(n, q);
        float* b = sycl::malloc_shared<float>(n, q);
        q.fill(a, 1.0f, n);
        // Each step reads neighbours the step before wrote: any overlap of the two changes the result.
        for (int step = 0; step < 20; ++step) {
            // The two arrays swap roles each step, so even steps write b and odd steps write a;
            // after 20 steps the last write (step 19) lands in a. With every cell starting at 1.0,
            // each step doubles it, giving 2^20 = 1048576.
            const float* src = step % 2 ? b : a;
            float* dst = step % 2 ? a : b;
            q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) { dst[i] = src[(i + 1) % n] + src[i]; });
        }
        std::vector<float> out(n);
        q.memcpy(out.data(), a, n * sizeof(float)).wait();
        // An exact comparison works because every value is a power of two up to 2^20, which float
        // holds exactly; any overlap of steps would leave a different sum.
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], 1048576.0f) << simulated << " " << i;
        sycl::free(b, q);
        sycl::free(a, q);
    }
}

TEST_F(Queues, ErrorsArriveAsOneBatchAtEachDeliveryPoint) {
    auto sim = gpu();
    sycl::device d = hst::add_device(sim);
    error_log log;
    {
        sycl::queue q(d, log.handler());
        // Two faults with different error codes are injected before the kernels are submitted.
        hst::inject_kernel_fault(d, 1, hst::kernel_fault::async_error, sycl::errc::runtime);
        hst::inject_kernel_fault(d, 2, hst::kernel_fault::async_error, sycl::errc::kernel);
        q.single_task([]() {});
        q.single_task([]() {});
        q.wait();  // waiting alone delivers nothing
        EXPECT_TRUE(log.batches.empty());
        EXPECT_EQ(hst::pending_async_errors(), 2u);
        q.throw_asynchronous();
        ASSERT_EQ(log.batches.size(), 1u);
        ASSERT_EQ(log.batches[0].size(), 2u);
        // The batch keeps the order the faults were injected in: runtime first, then kernel.
        EXPECT_EQ(code_of(log.batches[0][0]), sycl::errc::runtime);
        EXPECT_EQ(code_of(log.batches[0][1]), sycl::errc::kernel);
        q.throw_asynchronous();  // nothing pending: the handler is not called
        EXPECT_EQ(log.batches.size(), 1u);

        // A deferred failing kernel: wait_and_throw runs it and delivers its error.
        hst::inject_kernel_fault(d, 1, hst::kernel_fault::async_error);
        q.single_task([]() {});
        q.wait_and_throw();
        EXPECT_EQ(log.batches.size(), 2u);

        // Destruction runs deferred work and delivers what is pending.
        hst::inject_kernel_fault(d, 1, hst::kernel_fault::async_error);
        q.single_task([]() {});
    }
    // The third batch comes only from the queue's destruction at the closing brace, since nothing
    // waited on the last kernel.
    EXPECT_EQ(log.batches.size(), 3u);
    EXPECT_EQ(hst::pending_async_errors(), 0u);
}

TEST_F(Queues, HandlerExceptionsReachTheCallerButNotADestructor) {
    auto rethrowing = [](sycl::exception_list list) {
        // The handler rethrows the first exception of the list, so that exception leaves whichever
        // call delivered the batch.
        for (auto& e : list) std::rethrow_exception(e);
    };
    sycl::queue q(rethrowing);
    q.single_task([]() { throw std::logic_error("kernel"); });
    EXPECT_THROW(q.wait_and_throw(), std::logic_error);
    {
        sycl::queue copy = q;
        copy.single_task([]() { throw std::logic_error("kernel"); });
    }  // the copy's destruction delivers, and swallows what the handler throws
    // The copy's destruction still consumed the error, so nothing stays pending.
    EXPECT_EQ(hst::pending_async_errors(), 0u);
}

TEST_F(Queues, QueueWithoutHandlerNeverAborts) {
    sycl::queue q;
    q.single_task([]() { throw std::runtime_error("dropped"); });
    // With no handler, the kernel's exception is dropped here instead of terminating, and it is
    // not left pending.
    q.wait_and_throw();
    EXPECT_EQ(hst::pending_async_errors(), 0u);
}

TEST_F(Queues, TwoHostThreadsSubmitToOneQueue) {
    for (bool simulated : {false, true}) {
        hst::reset();
        sycl::queue q(simulated ? hst::add_device(gpu()) : sycl::device(sycl::cpu_selector_v),
                      sycl::property::queue::in_order{});
        const std::size_t n = 1024;
        unsigned* counts = sycl::malloc_shared<unsigned>(2 * n, q);
        q.memset(counts, 0, 2 * n * sizeof(unsigned)).wait();
        // Each thread adds only to its own half of counts, so items never write the same cell; the
        // expected count of 50 per cell checks that no submission from either thread is lost.
        auto work = [&](std::size_t half) {
            for (int k = 0; k < 50; ++k) {
                q.parallel_for(sycl::range<1>(n), [=](sycl::id<1> i) { counts[half * n + i] += 1; });
                // One thread waits every tenth submission while the other keeps submitting, so
                // waits overlap with concurrent submits.
                if (k % 10 == 0) q.wait();
            }
        };
        std::thread a(work, 0), b(work, 1);
        a.join();
        b.join();
        q.wait();
        for (std::size_t i = 0; i < 2 * n; ++i) ASSERT_EQ(counts[i], 50u) << simulated << " " << i;
        sycl::free(counts, q);
    }
}

TEST_F(Queues, WaitFromAnotherThreadCoversARunningKernel) {
    sycl::queue q(sycl::property::queue::in_order{});
    int* value = sycl::malloc_shared<int>(1, q);
    *value = 0;
    std::atomic<bool> started{false};
    std::thread submitter([&] {
        q.single_task([=, &started]() {
            // The kernel flags that it has started before it sleeps, so the main thread's wait
            // begins while the kernel is running, and must still see value set to 1.
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            *value = 1;
        });
    });
    while (!started) std::this_thread::yield();
    q.wait();
    EXPECT_EQ(*value, 1);
    submitter.join();
    sycl::free(value, q);
}

TEST_F(Queues, EventWaitAndThrowDeliversToItsQueue) {
    sycl::device d = hst::add_device(gpu());
    error_log log;
    sycl::queue q(d, log.handler());
    hst::inject_kernel_fault(d, 1, hst::kernel_fault::async_error);
    sycl::event e = q.single_task([]() {});
    // The error is not delivered at submission; only the event's wait_and_throw hands it to the
    // queue's handler.
    EXPECT_EQ(log.total(), 0u);
    e.wait_and_throw();
    EXPECT_EQ(log.total(), 1u);
}

TEST_F(Queues, EventWaitRunsDeferredWork) {
    sycl::queue q(hst::add_device(gpu()));
    int* p = sycl::malloc_shared<int>(1, q);
    *p = 0;
    sycl::event e = q.single_task([=]() { *p = 9; });
    // On the simulated device the kernel is deferred, so p stays 0 until the event is waited on.
    EXPECT_EQ(*p, 0);
    e.wait();
    EXPECT_EQ(*p, 9);
    sycl::event e2 = q.submit([&](sycl::handler& h) { h.single_task([=]() { *p = 10; }); });
    q.submit([&](sycl::handler& h) {
        h.depends_on(e2);
        h.single_task([=]() { *p += 1; });
    });
    // The kernel that depends on e2 runs after it: 10 + 1 = 11.
    q.wait();
    EXPECT_EQ(*p, 11);
    sycl::event e3 = q.parallel_for(sycl::range<1>(1), e2, [=](sycl::id<1>) { *p *= 2; });
    // This kernel depends on e3, which doubles 11 to 22; adding 3 gives 25. Both the single-event
    // and the vector-of-events overloads are exercised.
    q.parallel_for(sycl::nd_range<1>(1, 1), std::vector<sycl::event>{e3}, [=](sycl::nd_item<1>) { *p += 3; });
    q.wait();
    EXPECT_EQ(*p, 25);
    sycl::free(p, q);
}

}  // namespace
}  // namespace hostsycl_test
