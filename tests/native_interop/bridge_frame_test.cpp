/*
 * Tests the host bridge record, the store that swaps which record the library calls, the progress
 * reporter and the export frame that reports memory around a native run. The recording bridge logs
 * each callback by slot in recorders picked by index, and each test calls tb::reset first so the
 * counts it reads back belong to it alone. Progress tests drive add_work and advance and read the
 * recorded values. Frame tests check memory_figure's sizes and that run_native_export pairs each
 * allocated call with one released call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "interop/native_bridge.h"
#include "interop/native_frame.h"
#include "interop/progress_reporter.h"
#include "support/recording_bridge.h"

namespace tb = testing_bridge;

// Every callback slot is invoked once to show that none of them is empty. Cancellation reading
// false is the only answer the test checks.
TEST(NativeBridge, DoNothingRecordAnswersNotCancelledAndIgnoresCalls) {
    InteropBridge b = velun::do_nothing_bridge;
    EXPECT_FALSE(b.is_cancelled());
    b.progress(50.0);
    b.log_info("x");
    b.log_memory_error("x");
    b.log_error("x");
    b.memory_allocated(1);
    b.memory_released(1);
    EXPECT_EQ(b.reserved, nullptr);
}

// The load before any store is logged by neither recorder. Each later load reaches whichever
// record was stored last, so each recorder holds exactly one line.
TEST(NativeBridge, StoredRecordIsReplacedOnlyByTheNextStore) {
    tb::reset();
    velun::BridgeCopy copy;
    copy.load().log_info("before any store");
    copy.store(tb::make_bridge<0>());
    copy.load().log_info("to A");
    copy.store(tb::make_bridge<1>());
    copy.load().log_info("to B");
    ASSERT_EQ(tb::recorder(0).of("info").size(), 1u);
    EXPECT_EQ(tb::recorder(0).of("info")[0].text, "to A");
    ASSERT_EQ(tb::recorder(1).of("info").size(), 1u);
    EXPECT_EQ(tb::recorder(1).of("info")[0].text, "to B");
}

// Construction reports 0 and also stores its bridge into the global native_bridge. That is why a
// log through native_bridge reaches recorder 0, even though native_bridge was set to do nothing
// just before.
TEST(ProgressReporter, ReportsZeroOnConstructionAndStoresTheBridge) {
    tb::reset();
    velun::native_bridge.store(velun::do_nothing_bridge);
    ProgressReporter reporter(tb::make_bridge<0>());
    auto p = tb::recorder(0).of("progress");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].value, 0.0);
    velun::native_bridge.load().log_info("routed");
    EXPECT_EQ(tb::recorder(0).of("info").size(), 1u);
}

// With no work announced there is no total to measure progress against, so advancing adds no
// report.
TEST(ProgressReporter, NoReportBeforeWorkIsAnnounced) {
    tb::reset();
    ProgressReporter reporter(tb::make_bridge<0>());
    reporter.advance(10);
    EXPECT_EQ(tb::recorder(0).of("progress").size(), 1u);  // only the construction's 0
}

// 100 units in steps of 1 cross a 2 % threshold every second unit. That gives 50 reports of 2, 4,
// … 100, plus the construction's 0, for 51 in all, and report i carries 2 × i.
TEST(ProgressReporter, ReportsAtEveryTwoPercent) {
    tb::reset();
    ProgressReporter reporter(tb::make_bridge<0>());
    reporter.add_work(100);
    for (int i = 0; i < 100; ++i) reporter.advance(1);
    auto p = tb::recorder(0).of("progress");
    ASSERT_EQ(p.size(), 51u);
    for (size_t i = 1; i < p.size(); ++i) EXPECT_DOUBLE_EQ(p[i].value, 2.0 * double(i)) << i;
}

TEST(ProgressReporter, LargeStepReportsOncePerCallUntilCaughtUp) {
    tb::reset();
    ProgressReporter reporter(tb::make_bridge<0>());
    reporter.add_work(100);
    reporter.advance(10);  // passes five thresholds, one report
    // Each call moves next_report up by only one 2-unit threshold. advance(10) takes it from 2 to
    // 4, and the two zero steps take it to 6 and then 8. Each time the 10 units done are still
    // past it, so each call reports: the construction's 0 plus three reports make 4.
    reporter.advance(0);
    reporter.advance(0);
    auto p = tb::recorder(0).of("progress");
    ASSERT_EQ(p.size(), 4u);
    EXPECT_DOUBLE_EQ(p[1].value, 10.0);
    EXPECT_DOUBLE_EQ(reporter.next_report, 8.0);
}

// The threshold is 2 % of the total announced so far. Two calls give a total of 200, which puts it
// at 4, where a lone add_work(100) gives 2.
TEST(ProgressReporter, AddWorkRecomputesThresholdFromNewTotal) {
    tb::reset();
    ProgressReporter reporter(tb::make_bridge<0>());
    reporter.add_work(100);
    reporter.add_work(100);
    EXPECT_DOUBLE_EQ(reporter.next_report, 4.0);
}

// Reports keep coming past the total but are capped. The first 100 units give 51 reports ending at
// index 50 with 100, and the 10 extra units add 5 more, each at most 100.
TEST(ProgressReporter, WorkBeyondTheAnnouncedTotalReportsAtMostHundred) {
    tb::reset();
    ProgressReporter reporter(tb::make_bridge<0>());
    reporter.add_work(100);
    for (int i = 0; i < 110; ++i) reporter.advance(1);
    auto p = tb::recorder(0).of("progress");
    ASSERT_EQ(p.size(), 56u);
    EXPECT_DOUBLE_EQ(p[50].value, 100.0);
    for (const auto& c : p) EXPECT_LE(c.value, 100.0);
}

// Each poll asks the host and keeps its answer in cancelled.
TEST(ProgressReporter, PollStoresTheHostAnswer) {
    tb::reset();
    ProgressReporter reporter(tb::make_bridge<0>());
    EXPECT_FALSE(reporter.poll_cancelled());
    tb::recorder(0).cancel = true;
    EXPECT_TRUE(reporter.poll_cancelled());
    EXPECT_TRUE(reporter.cancelled);
}

// Inside a long step the host is asked only once the interval has passed since the last ask;
// otherwise the stored answer comes back without a call.
TEST(ProgressReporter, AskWhenDueWaitsForTheInterval) {
    tb::reset();
    ProgressReporter reporter(tb::make_bridge<0>());
    tb::recorder(0).cancel = true;
    // So soon after construction the interval has not passed. The stored false comes back even
    // though the host now answers true, and is_cancelled is never called.
    EXPECT_FALSE(reporter.poll_cancelled_when_due());
    EXPECT_TRUE(tb::recorder(0).of("is_cancelled").empty());
    std::this_thread::sleep_for(velun::cancel_ask_interval + std::chrono::milliseconds(50));
    EXPECT_TRUE(reporter.poll_cancelled_when_due());
    EXPECT_EQ(tb::recorder(0).of("is_cancelled").size(), 1u);
    tb::recorder(0).cancel = false;
    EXPECT_TRUE(reporter.poll_cancelled_when_due()) << "the stored answer, not a new ask";
    EXPECT_EQ(tb::recorder(0).of("is_cancelled").size(), 1u);
}

struct FigureCase {
    int32_t w, h;
    int64_t k, expected;
};

// The figure is w × h × k bytes, raised to at least 67108864. So 100 × 100 × 80 = 800000 gives
// that floor, while 1024 × 1024 × 80 is exactly 83886080.
TEST(NativeFrame, MemoryFigures) {
    const FigureCase cases[] = {
        {100, 100, 80, 67108864}, {1024, 1024, 80, 83886080}, {1, 1, 13, 67108864},
        {65536, 65536, 13, int64_t(65536) * 65536 * 13},  // no 32-bit wrap
    };
    for (auto c : cases) EXPECT_EQ(velun::memory_figure(c.w, c.h, c.k), c.expected) << c.w << "x" << c.h;
}

// Sizes no tool can run on have no figure, so the export refuses them before any report.
TEST(NativeFrame, NoMemoryFigureForEmptyOrOverflowingSizes) {
    const int32_t max = INT32_MAX;
    const FigureCase cases[] = {{0, 10, 80, 0}, {10, 0, 13, 0}, {-5, 10, 80, 0},
                                {max, max, 80, 0}, {max, max, 13, 0}, {max, max, 3, 0}};
    for (auto c : cases) EXPECT_FALSE(velun::memory_figure(c.w, c.h, c.k).has_value()) << c.w << "x" << c.h;
    // INT32_MAX² × 2 is 2^63 − 2^33 + 2, which still fits in int64. Times 3 it overflows, which is
    // why k = 3 already has no figure.
    EXPECT_EQ(velun::memory_figure(max, max, 2), int64_t(max) * max * 2);
}

// Whether the work returns or throws, exactly one allocation and one release of the same figure
// are reported, and the release comes last. A throw turns into the fallback code passed as the
// third argument.
TEST(NativeFrame, ReleasesExactlyOnceOnEveryPath) {
    for (bool throws : {false, true}) {
        tb::reset();
        InteropBridge b = tb::make_bridge<0>();
        int result = velun::run_native_export(b, int64_t(83886080), 3, [&] {
            if (throws) throw std::runtime_error("boom");
            return 0;
        });
        EXPECT_EQ(result, throws ? 3 : 0);
        auto& r = tb::recorder(0);
        ASSERT_EQ(r.of("allocated").size(), 1u);
        ASSERT_EQ(r.of("released").size(), 1u);
        EXPECT_EQ(r.of("released")[0].value, 83886080.0);
        EXPECT_EQ(r.slots().back(), "released");
    }
}

// The host may have counted the figure before its callback threw: the release follows.
TEST(NativeFrame, ThrowingAllocationCallbackIsFollowedByTheRelease) {
    // memory_allocated throws before the work starts, so the work never runs and the fallback 3 is
    // returned. The release is still reported.
    tb::reset();
    InteropBridge b = tb::make_bridge<0>();
    b.memory_allocated = [](int64_t) { throw std::runtime_error("host"); };
    bool ran = false;
    int result = velun::run_native_export(b, int64_t(83886080), 3, [&] {
        ran = true;
        return 0;
    });
    EXPECT_EQ(result, 3);
    EXPECT_FALSE(ran);
    const auto released = tb::recorder(0).of("released");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].value, 83886080.0);
}

// With no figure the work's own result comes back and the bridge sees no call at all.
TEST(NativeFrame, ExportWithoutFigureReportsNoMemory) {
    tb::reset();
    InteropBridge b = tb::make_bridge<0>();
    int result = velun::run_native_export(b, std::nullopt, 3, [] { return 0; });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(tb::recorder(0).calls.empty());
}
