// queue_async_handler and the two process-wide flags, through queues made by CreateSyclQueue.
#include <stdexcept>

#include "gpu_device/device_fixture.h"

namespace device_test {
namespace {

class AsyncErrors : public DeviceLayerTest {
protected:
    // Opens the GPU through its listed id with bridge 0, then clears the recorders so each test
    // counts only its own messages.
    void SetUp() override {
        DeviceLayerTest::SetUp();
        gpu_ = ht::add_device(gpu_build::listable_gpu("GPU"));
        // The GPU is added after the reset catalogue's devices, so its record is the last one
        // listed.
        const Listed listed = list_devices().back();
        queue_ = open(device_id(listed), 0);
        ASSERT_NE(queue_, nullptr);
        testing_bridge::reset();
    }
    void TearDown() override {
        DestroySyclQueue(queue_);
        DeviceLayerTest::TearDown();
    }

    // Submits a kernel that the simulated device turns into an asynchronous error.
    void failing_kernel(sycl::errc code = sycl::errc::kernel) {
        // The error stays pending on the queue until throw_asynchronous or wait_and_throw hands it
        // to the handler.
        ht::inject_kernel_fault(gpu_, 1, ht::kernel_fault::async_error, code);
        queue_->single_task([] {});
        queue_->wait();
    }

    std::vector<std::string> error_texts(int recorder = 0) {
        std::vector<std::string> texts;
        for (const auto& call : testing_bridge::recorder(recorder).of("error")) texts.push_back(call.text);
        return texts;
    }

    sycl::device gpu_;
    VelunSyclQueue* queue_ = nullptr;
};

// Every reported error is this prefix followed by the exception's own text.
const std::string prefix = "Caught asynchronous SYCL exception: ";

TEST_F(AsyncErrors, InjectedErrorIsReportedAndFlagged) {
    failing_kernel();
    // wait alone does not deliver errors, so the flag stays clear until throw_asynchronous.
    EXPECT_FALSE(velun::async_error_occurred) << "nothing is reported before delivery";
    queue_->throw_asynchronous();
    const auto texts = error_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(prefix, 0), 0u) << texts[0];
    EXPECT_GT(texts[0].size(), prefix.size()) << "the error's own text follows";
    EXPECT_TRUE(velun::async_error_occurred);
}

TEST_F(AsyncErrors, EveryErrorOfABatchIsReported) {
    ht::inject_kernel_fault(gpu_, 1, ht::kernel_fault::async_error);
    ht::inject_kernel_fault(gpu_, 2, ht::kernel_fault::async_error, sycl::errc::runtime);
    queue_->single_task([] {});
    queue_->single_task([] {});
    // The two errors arrive as one batch, and each gets its own message.
    queue_->wait_and_throw();
    EXPECT_EQ(error_texts().size(), 2u);
}

TEST_F(AsyncErrors, MessagesGoToTheLatestCreateSyclQueue) {
    // The queue was made with bridge 0; a later CreateSyclQueue (even a refused one) moves the
    // messages to its bridge.
    EXPECT_EQ(open("no such device", 1), nullptr);
    failing_kernel();
    queue_->throw_asynchronous();
    EXPECT_TRUE(error_texts(0).empty());
    EXPECT_EQ(error_texts(1).size(), 1u);
}

TEST_F(AsyncErrors, DropFlagDiscardsOneWholeBatch) {
    // The flag covers every error delivered in one handler call, not just one error.
    velun::drop_next_async_errors = true;
    ht::inject_kernel_fault(gpu_, 1, ht::kernel_fault::async_error);
    ht::inject_kernel_fault(gpu_, 2, ht::kernel_fault::async_error);
    queue_->single_task([] {});
    queue_->single_task([] {});
    queue_->wait_and_throw();
    EXPECT_TRUE(error_texts().empty());
    EXPECT_FALSE(velun::async_error_occurred);
    EXPECT_FALSE(velun::drop_next_async_errors) << "the handler clears the flag it used";

    failing_kernel();
    queue_->throw_asynchronous();
    EXPECT_EQ(error_texts().size(), 1u) << "only one batch is dropped";
}

// A memory probe that finds nothing to drop must not leave the flag set for a later, unrelated
// error.
TEST_F(AsyncErrors, ProbeScopeDoesNotSwallowALaterError) {
    {
        velun::dropping_async_errors probe;
        void* p = sycl::malloc_device(1024, *queue_);
        queue_->throw_asynchronous();
        ASSERT_NE(p, nullptr);
        sycl::free(p, *queue_);
    }
    EXPECT_FALSE(velun::drop_next_async_errors);
    failing_kernel();
    queue_->throw_asynchronous();
    EXPECT_EQ(error_texts().size(), 1u);
    EXPECT_TRUE(velun::async_error_occurred);
}

TEST_F(AsyncErrors, ProbeScopeDropsTheFailedAllocationsOwnError) {
    ht::simulated_device small = simulated_gpu("Small GPU");
    small.global_mem_size = 2ull << 30;
    small.async_error_on_failed_allocation = true;
    const sycl::device d = ht::add_device(small);
    // A queue made directly with the handler, not through CreateSyclQueue. Its messages still go
    // to the bridge installed in SetUp.
    sycl::queue q(d, velun::queue_async_handler);
    {
        velun::dropping_async_errors probe;
        void* p = sycl::malloc_device(3ull << 30, q);
        EXPECT_EQ(p, nullptr);
        q.throw_asynchronous();
    }
    EXPECT_TRUE(error_texts().empty());
    EXPECT_FALSE(velun::async_error_occurred);
    EXPECT_EQ(ht::pending_async_errors(), 0u);
}

TEST_F(AsyncErrors, ErrorOfAnotherTypeLeavesTheHandler) {
    queue_->single_task([] { throw std::runtime_error("not a SYCL error"); });
    // Only SYCL exceptions are reported, so this one propagates out of wait_and_throw untouched.
    EXPECT_THROW(queue_->wait_and_throw(), std::runtime_error);
    EXPECT_TRUE(error_texts().empty());
    EXPECT_FALSE(velun::async_error_occurred);
}

TEST_F(AsyncErrors, DestroySyclQueueDeliversPendingErrors) {
    failing_kernel();
    // Destroying the queue delivers its pending error to the handler before the queue is gone.
    DestroySyclQueue(queue_);
    queue_ = nullptr;
    EXPECT_EQ(error_texts().size(), 1u);
    EXPECT_TRUE(velun::async_error_occurred);
}

TEST_F(AsyncErrors, DestroySyclQueueSurvivesAnErrorOfAnotherType) {
    queue_->single_task([] { throw std::logic_error("not a SYCL error"); });
    queue_->wait();
    DestroySyclQueue(queue_);  // must neither throw into the host nor end the process
    queue_ = nullptr;
    EXPECT_EQ(ht::pending_async_errors(), 0u);
}

}  // namespace
}  // namespace device_test
