// SimulationBase: the progress schedule, the cancel poll, what happens before each report, and
// the pinned pool of the run.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>
#include <thread>

#include "common/simulation_base.h"
#include "gpu_device/device_fixture.h"

namespace device_test {
namespace {

// Each test gets a simulated GPU with an in-order queue and a bridge whose calls land in recorder
// slot 0, so the recorder's slot list shows the calls in the order SimulationBase made them.
class Simulation : public DeviceLayerTest {
protected:
    void SetUp() override {
        DeviceLayerTest::SetUp();
        gpu_ = ht::add_device(simulated_gpu("GPU"));
        queue_ = std::make_unique<sycl::queue>(gpu_, velun::queue_async_handler,
                                               sycl::property_list{sycl::property::queue::in_order()});
        bridge_ = testing_bridge::make_bridge<0>();
    }
    void TearDown() override {
        queue_.reset();
        DeviceLayerTest::TearDown();
    }

    // Collects the value of every recorded "progress" call in call order, starting with the 0 that
    // construction reports.
    std::vector<double> progress_values() {
        std::vector<double> out;
        for (const auto& c : testing_bridge::recorder(0).of("progress")) out.push_back(c.value);
        return out;
    }

    sycl::device gpu_;
    std::unique_ptr<sycl::queue> queue_;
    InteropBridge bridge_{};
};

// The inner block ends the object's life before the checks. With 200 units a report is due each 10
// units: 20 reports at 5, 10, ..., 100, each followed by one poll, after the lone 0, giving 41
// slots.
TEST_F(Simulation, ReportsEveryFivePercentEachFollowedByTheCancelPoll) {
    {
        SimulationBase sim(bridge_, *queue_);
        // Right after construction only the 0 report has been made; nothing was polled.
        EXPECT_EQ(testing_bridge::recorder(0).slots(), std::vector<std::string>{"progress"});
        sim.add_work(200);
        for (int i = 0; i < 200; ++i) sim.advance(1);
        EXPECT_FALSE(sim.cancelled);
    }
    std::vector<std::string> expected_slots{"progress"};
    std::vector<double> expected_values{0.0};
    for (int k = 1; k <= 20; ++k) {
        expected_slots.insert(expected_slots.end(), {"progress", "is_cancelled"});
        expected_values.push_back(5.0 * k);
    }
    EXPECT_EQ(testing_bridge::recorder(0).slots(), expected_slots);
    EXPECT_EQ(progress_values(), expected_values);
}

TEST_F(Simulation, UnevenStepsReportTheShareDone) {
    SimulationBase sim(bridge_, *queue_);
    sim.add_work(1000);
    for (int i = 0; i < 30; ++i) sim.advance(7);  // 210 units: thresholds 50, 100, 150, 200
    // The report carries the share actually done, not the threshold: the 8th step reaches 56
    // units, past 50, and reports 5.6; then 105, 154 and 203 units give 10.5, 15.4 and 20.3.
    EXPECT_EQ(progress_values(), (std::vector<double>{0.0, 5.6, 10.5, 15.4, 20.3}));
}

// With 100 units a report comes every 5 steps, so the third answer is the poll after the 10 %
// report at step 10.
TEST_F(Simulation, CancelAnswerSetsTheFlag) {
    testing_bridge::recorder(0).cancel_after_progress = 3;  // the answer after the 2nd report
    SimulationBase sim(bridge_, *queue_);
    sim.add_work(100);
    int steps = 0;
    // The cap of 100 steps keeps the loop finite if the flag is never set.
    while (!sim.cancelled && steps < 100) {
        sim.advance(1);
        ++steps;
    }
    EXPECT_TRUE(sim.cancelled);
    EXPECT_EQ(steps, 10) << "the flag is set by the poll that follows the 10 % report";
    sim.advance(1);
    EXPECT_TRUE(sim.cancelled) << "cancelled never goes back";
}

// Between reports the host is asked alone, and only once the interval has passed since the
// last ask; the device catches up first, so the cancel does not wait behind queued work.
TEST_F(Simulation, BetweenReportsAsksOnlyAfterTheInterval) {
    SimulationBase sim(bridge_, *queue_);
    sim.add_work(1000);
    for (int i = 0; i < 3; ++i) sim.advance(1);
    // Three units of 1000 cross no 5 % threshold, and the interval has not passed, so there is no
    // poll.
    EXPECT_TRUE(testing_bridge::recorder(0).of("is_cancelled").empty()) << "a short run keeps its calls";

    // An empty kernel left pending shows whether advance drains the queue before it asks.
    queue_->single_task([] {});
    EXPECT_EQ(ht::pending_commands(gpu_), 1u);
    testing_bridge::recorder(0).cancel = true;
    // Sleeping past velun::cancel_ask_interval makes the next advance due for an ask without any
    // report.
    std::this_thread::sleep_for(velun::cancel_ask_interval + std::chrono::milliseconds(50));
    sim.advance(1);
    EXPECT_EQ(ht::pending_commands(gpu_), 0u);
    EXPECT_TRUE(sim.cancelled);
    EXPECT_EQ(testing_bridge::recorder(0).slots(), (std::vector<std::string>{"progress", "is_cancelled"}))
        << "progress 0 at construction, then the ask alone";
    // The ask just made restarts the interval, so this advance does not ask again.
    sim.advance(1);
    EXPECT_EQ(testing_bridge::recorder(0).of("is_cancelled").size(), 1u) << "the interval starts again";
}

TEST_F(Simulation, LaterAnnouncementMovesTheThreshold) {
    SimulationBase sim(bridge_, *queue_);
    sim.add_work(100);
    // 4 of 100 units is below the first threshold of 5, so only the 0 report exists.
    sim.advance(4);
    EXPECT_EQ(progress_values().size(), 1u);
    sim.add_work(10);  // next report at 5.5
    // 6 units pass the new threshold of 5.5, and the report gives the share of the new total, 100
    // * 6 / 110, about 5.45.
    sim.advance(2);
    const std::vector<double> values = progress_values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_DOUBLE_EQ(values[1], 100.0 * 6.0 / 110.0);
}

TEST_F(Simulation, NoReportBeforeAnyWorkIsAnnounced) {
    SimulationBase sim(bridge_, *queue_);
    // With no work announced the total is zero; advancing must neither divide by it into a NaN or
    // infinity nor report or poll.
    sim.advance(5);
    sim.advance(0);
    for (double v : progress_values()) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(progress_values(), std::vector<double>{0.0});
    EXPECT_TRUE(testing_bridge::recorder(0).of("is_cancelled").empty());
}

// Work on a simulated device runs only at synchronisation points, so a report that did not
// wait would show the kernel's result missing.
float* observed_cell = nullptr;
// A value of -1 means no report with a positive share has read the cell yet.
double seen_at_report = -1.0;
// Used as the progress callback: it skips the 0 report made at construction and reads the cell at
// a later report, showing whether the queued write had run by then.
void record_cell(double percent) {
    if (percent > 0.0) seen_at_report = *observed_cell;
}

TEST_F(Simulation, ReportWaitsForTheQueueAndDeliversErrorsFirst) {
    const InteropBridge device_bridge = testing_bridge::make_bridge<0>();
    velun::device_layer::unit_bridge.store(device_bridge);  // as CreateSyclQueue leaves it

    float* cell = sycl::malloc_host<float>(1, *queue_);
    ASSERT_NE(cell, nullptr);
    *cell = 0.0f;
    observed_cell = cell;
    seen_at_report = -1.0;
    InteropBridge bridge = bridge_;
    // Only the progress slot is replaced, so progress calls no longer reach the recorder and it
    // records just the error and the poll.
    bridge.progress = record_cell;
    {
        SimulationBase sim(bridge, *queue_);
        // With 20 units each unit is 5 %, so the first advance(1) reports.
        sim.add_work(20);
        queue_->single_task([=] { *cell = 42.0f; });
        ht::inject_kernel_fault(gpu_, 1, ht::kernel_fault::async_error);
        queue_->single_task([] {});
        // The write and the empty kernel are both still pending when advance is called.
        EXPECT_EQ(ht::pending_commands(gpu_), 2u);
        sim.advance(1);
        EXPECT_EQ(ht::pending_commands(gpu_), 0u);
        EXPECT_EQ(seen_at_report, 42.0);
    }
    const std::vector<std::string> slots = testing_bridge::recorder(0).slots();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0], "error") << "delivered before the host hears of progress";
    EXPECT_EQ(slots[1], "is_cancelled");
    EXPECT_TRUE(velun::async_error_occurred);
    sycl::free(cell, *queue_);
}

TEST_F(Simulation, InstallsAndRemovesThePinnedPool) {
    // No pool exists outside a run.
    EXPECT_EQ(pinned_memory_pool, nullptr);
    {
        SimulationBase sim(bridge_, *queue_);
        ASSERT_NE(pinned_memory_pool, nullptr);
        EXPECT_TRUE(pinned_memory_pool->enabled());
        // A block returned through the Deleter goes onto the pool's free list, which the next
        // check counts.
        void* block = pinned_memory_pool->rent(4096);
        HostPinnedMemoryPool::Deleter{pinned_memory_pool.get()}(static_cast<float*>(block));
        EXPECT_EQ(pinned_memory_pool->free_blocks().size(), 1u);
    }
    EXPECT_EQ(pinned_memory_pool, nullptr) << "no pool between runs";
}

TEST_F(Simulation, NewObjectReplacesThePoolAndTheOldOneLeavesItAlone) {
    auto first = std::make_unique<SimulationBase>(bridge_, *queue_);
    HostPinnedMemoryPool* first_pool = pinned_memory_pool.get();
    void* block = first_pool->rent(1024);
    HostPinnedMemoryPool::Deleter{first_pool}(static_cast<float*>(block));

    // A second object built on a CPU queue installs its own pool, which reports itself disabled
    // for that queue.
    sycl::queue cpu_queue(sycl::cpu_selector_v);
    auto second = std::make_unique<SimulationBase>(bridge_, cpu_queue);
    ASSERT_NE(pinned_memory_pool, nullptr);
    EXPECT_FALSE(pinned_memory_pool->enabled()) << "a fresh pool for the second object's queue";
    HostPinnedMemoryPool* second_pool = pinned_memory_pool.get();

    // Destroying the older object leaves in place the pool it did not install.
    first.reset();
    EXPECT_EQ(pinned_memory_pool.get(), second_pool) << "the older object does not free the newer pool";
    second.reset();
    EXPECT_EQ(pinned_memory_pool, nullptr);
}

// The pool pointer is per thread: another thread's run installs and removes its own pool without
// touching this thread's pool or its rented block.
TEST_F(Simulation, EachHostThreadHasItsOwnPool) {
    SimulationBase sim(bridge_, *queue_);
    HostPinnedMemoryPool* mine = pinned_memory_pool.get();
    void* block = mine->rent(512);

    std::thread other([&] {
        sycl::queue q(gpu_);
        SimulationBase concurrent(velun::do_nothing_bridge, q);
        EXPECT_NE(pinned_memory_pool.get(), mine);
    });
    other.join();

    EXPECT_EQ(pinned_memory_pool.get(), mine);
    ASSERT_EQ(mine->blocks_in_use().size(), 1u) << "the other run did not free this run's block";
    // Writing the whole block shows that the memory is still usable after the other run ended.
    std::memset(block, 0, 512);
    HostPinnedMemoryPool::Deleter{mine}(static_cast<char*>(block));
}

}  // namespace
}  // namespace device_test
