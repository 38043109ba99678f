// A host cancels a long CPU erosion from another thread: the export returns false well within
// a second or so, with the memory reports balanced.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "erosion_fixture.h"
#include "support/recording_bridge.h"

namespace {

namespace ef = erosion_fixture;
namespace tb = testing_bridge;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr double return_bound_seconds = 10.0;
#else
constexpr double return_bound_seconds = 5.0;
#endif

TEST(ErosionCancel, CancelFromAnotherThreadEndsALongRunWithinTheBound) {
    const int n = 256;
    // Hundreds of thousands of rounds: hours without the cancel.
    ParallelErosionParameters p = ef::parameters(n, n, 4.0f);
    p.rounds_factor = 100000.0f;
    erosion_twin::Grids g = ef::bumpy_cone(n, n, 40.0f, 5u);
    tb::reset();
    auto& recorder = tb::recorder(0);

    Clock::time_point cancelled_at;
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard lock(recorder.mutex);
        cancelled_at = Clock::now();
        recorder.cancel = true;
    });
    const bool finished = ef::call_export(p, g, tb::make_bridge<0>());
    const Clock::time_point returned_at = Clock::now();
    host.join();

    EXPECT_FALSE(finished);
    EXPECT_FALSE(recorder.of("is_cancelled").empty());
    EXPECT_LT(std::chrono::duration<double>(returned_at - cancelled_at).count(), return_bound_seconds);
    const auto allocated = recorder.of("allocated"), released = recorder.of("released");
    ASSERT_EQ(allocated.size(), 1u);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].value, allocated[0].value);
}

}  // namespace
