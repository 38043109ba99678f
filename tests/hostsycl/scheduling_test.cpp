// How the engine runs work: workers from the affinity mask, groups without a barrier on the
// worker's own stack, groups with and without barriers side by side, errors while items wait.
#include "hostsycl/fixture.h"

#include <sched.h>

#include <cfenv>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace hostsycl_test {
namespace {

using Scheduling = HostSycl;

// Restores the calling thread's CPU mask however the test ends.
struct affinity_guard {
    cpu_set_t saved;
    affinity_guard() {
        CPU_ZERO(&saved);
        sched_getaffinity(0, sizeof saved, &saved);
    }
    ~affinity_guard() {
        sched_setaffinity(0, sizeof saved, &saved);
        hst::reset();
    }
};

// The pool and the host device's compute units both count the CPUs of the affinity mask, read when
// the catalogue is reset. No kernel runs under the narrowed mask: oneTBB would keep that mask's
// worker limit for the rest of the process.
TEST_F(Scheduling, WorkerCountAndComputeUnitsFollowTheAffinityMask) {
    affinity_guard guard;
    const int allowed = CPU_COUNT(&guard.saved);
    ASSERT_GT(allowed, 0);
    auto compute_units = [] {
        return std::size_t(sycl::device(sycl::cpu_selector_v).get_info<sycl::info::device::max_compute_units>());
    };
    hst::reset();
    EXPECT_EQ(hst::thread_count(), std::size_t(allowed));
    EXPECT_EQ(compute_units(), std::size_t(allowed));

    for (int wanted : {1, 2}) {
        if (wanted > allowed) continue;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu)
            if (CPU_ISSET(cpu, &guard.saved)) {
                CPU_SET(cpu, &fewer);
                ++taken;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0);
        hst::reset();
        EXPECT_EQ(hst::thread_count(), std::size_t(wanted));
        EXPECT_EQ(compute_units(), std::size_t(wanted));
        EXPECT_EQ(std::size_t(hst::add_host_device().get_info<sycl::info::device::max_compute_units>()), std::size_t(wanted))
            << "a host device added later counts the same CPUs";
    }
}

// Distance of each item's stack from the caller's, with one worker (the caller itself).
std::vector<std::uintptr_t> stack_distances(bool with_barrier) {
    hst::set_thread_count(1);
    sycl::queue q;
    const int here = 0;
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(&here);
    std::vector<std::uintptr_t> out(32, 0);
    {
        sycl::buffer<std::uintptr_t, 1> b(out.data(), sycl::range<1>(out.size()));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor a(b, cgh, sycl::write_only);
            cgh.parallel_for(sycl::nd_range<1>(32, 16), [=](sycl::nd_item<1> it) {
                volatile int mine = 0;
                const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(&mine);
                a[it.get_global_id()] = p > base ? p - base : base - p;
                if (with_barrier) it.barrier();
            });
        });
    }
    return out;
}

TEST_F(Scheduling, GroupsWithoutABarrierRunOnTheWorkersOwnStack) {
    // Fiber stacks are separate mappings, far beyond any kernel frame from the caller's stack.
    constexpr std::uintptr_t near = 256 * 1024;
    for (std::uintptr_t d : stack_distances(false)) EXPECT_LT(d, near);
    const auto fibers = stack_distances(true);
    for (std::size_t i = 0; i < fibers.size(); ++i) {
        if (i % 16 == 0)
            EXPECT_LT(fibers[i], near) << "item 0 of each group stays on the worker's stack";
        else
            EXPECT_GE(fibers[i], near) << i;
    }
}

// Even groups exchange values through global memory across a barrier, odd groups take no
// barrier; the sizes leave a partial row of groups for every chunk split. Barrier-free groups run
// along whole grid rows, by shifts for power-of-two widths and by counting otherwise: their items
// must still see matching group, local and global ids.
TEST_F(Scheduling, GroupsWithAndWithoutBarriersInOneLaunch) {
    const std::size_t rows = 24, cols = 112;
    const std::size_t shapes[][2] = {{4, 8}, {3, 7}, {1, 16}};
    for (const auto& shape : shapes) {
        const std::size_t lr0 = shape[0], lr1 = shape[1];
        for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
            hst::set_thread_count(threads);
            sycl::queue q;
            std::vector<int> scratch(rows * cols, -1), out(rows * cols, -1);
            {
                sycl::buffer<int, 2> s(scratch.data(), sycl::range<2>(rows, cols));
                sycl::buffer<int, 2> o(out.data(), sycl::range<2>(rows, cols));
                q.submit([&](sycl::handler& cgh) {
                    sycl::accessor sa(s, cgh, sycl::read_write);
                    sycl::accessor oa(o, cgh, sycl::write_only);
                    cgh.parallel_for(sycl::nd_range<2>({rows, cols}, {lr0, lr1}), [=](sycl::nd_item<2> it) {
                        const std::size_t y = it.get_global_id(0), x = it.get_global_id(1);
                        const bool exchange = it.get_group_linear_id() % 2 == 0;
                        if (!exchange) {
                            const bool ids_agree = it.get_group(0) * lr0 + it.get_local_id(0) == y &&
                                                   it.get_group(1) * lr1 + it.get_local_id(1) == x &&
                                                   it.get_local_id(0) < lr0 && it.get_local_id(1) < lr1;
                            oa[y][x] = ids_agree ? int(y * cols + x) : -2;
                            return;
                        }
                        sa[y][x] = int(y * cols + x);
                        it.barrier(sycl::access::fence_space::global_space);
                        // The mirror item of the group wrote its cell before the barrier.
                        const std::size_t my = it.get_group(0) * lr0 + (lr0 - 1 - it.get_local_id(0));
                        const std::size_t mx = it.get_group(1) * lr1 + (lr1 - 1 - it.get_local_id(1));
                        oa[y][x] = sa[my][mx];
                    });
                });
            }
            const std::size_t groups_per_row = cols / lr1;
            for (std::size_t y = 0; y < rows; ++y)
                for (std::size_t x = 0; x < cols; ++x) {
                    const std::size_t g = (y / lr0) * groups_per_row + x / lr1;
                    const std::size_t sy = g % 2 == 0 ? (y / lr0) * lr0 + (lr0 - 1 - y % lr0) : y;
                    const std::size_t sx = g % 2 == 0 ? (x / lr1) * lr1 + (lr1 - 1 - x % lr1) : x;
                    ASSERT_EQ(out[y * cols + x], int(sy * cols + sx))
                        << lr0 << " x " << lr1 << " groups, " << threads << " threads, cell " << y << ", " << x;
                }
        }
    }
}

// An item failing between two barriers: the group unwinds the items still waiting and the error
// reaches the queue's handler, whether the failing item is item 0 (on the worker's stack) or not.
TEST_F(Scheduling, FailureBetweenBarriersUnwindsTheGroup) {
    for (std::size_t thrower : {std::size_t(0), std::size_t(5)}) {
        error_log log;
        sycl::queue q(log.handler());
        std::vector<int> after(64, 0);
        {
            sycl::buffer<int, 1> b(after.data(), sycl::range<1>(after.size()));
            q.submit([&](sycl::handler& cgh) {
                sycl::accessor a(b, cgh, sycl::read_write);
                cgh.parallel_for(sycl::nd_range<1>(64, 16), [=](sycl::nd_item<1> it) {
                    it.barrier();
                    if (it.get_group(0) == 1 && it.get_local_id(0) == thrower) throw std::runtime_error("item fails");
                    it.barrier();
                    a[it.get_global_id()] = 1;
                });
            });
        }
        q.wait_and_throw();
        ASSERT_EQ(log.total(), 1u) << thrower;
        EXPECT_THROW(std::rethrow_exception(log.batches[0][0]), std::runtime_error);
        // No item of the failed group passed its second barrier.
        for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(after[i], 0) << thrower << ", item " << i;
    }
}

// Several items of a group fail before their first barrier: the lowest one's error is reported,
// and the next launch on the same parked fibers runs clean, with no error left over.
TEST_F(Scheduling, FailedItemsReportTheLowestAndLeaveNoErrorBehind) {
    error_log log;
    sycl::queue q(log.handler());
    std::vector<int> out(64, 0);
    {
        sycl::buffer<int, 1> b(out.data(), sycl::range<1>(out.size()));
        q.submit([&](sycl::handler& cgh) {
            sycl::accessor a(b, cgh, sycl::read_write);
            cgh.parallel_for(sycl::nd_range<1>(64, 16), [=](sycl::nd_item<1> it) {
                const std::size_t l = it.get_local_id(0);
                if (it.get_group(0) == 2 && (l == 12 || l == 5 || l == 9))
                    throw std::runtime_error("item " + std::to_string(l));
                it.barrier();
                a[it.get_global_id()] = 1;
            });
        });
        q.wait_and_throw();
        ASSERT_EQ(log.total(), 1u);
        try {
            std::rethrow_exception(log.batches[0][0]);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "item 5");
        }
        for (std::size_t i = 32; i < 48; ++i) EXPECT_EQ(out[i], 0) << i;

        q.submit([&](sycl::handler& cgh) {
            sycl::accessor a(b, cgh, sycl::read_write);
            cgh.parallel_for(sycl::nd_range<1>(64, 16), [=](sycl::nd_item<1> it) {
                it.barrier();
                a[it.get_global_id()] = 2;
            });
        });
        q.wait_and_throw();
    }
    EXPECT_EQ(log.total(), 1u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 2) << i;
}

// Fibers outlive their groups: each worker keeps its items' fibers parked between groups and
// launches. Local memory rotates through three barriers; launches with growing and shrinking
// groups, one of them failing in a group between barriers, must each match a plain computation.
TEST_F(Scheduling, ParkedFibersServeLaterGroupsAndLaunches) {
    const std::size_t rows = 48, cols = 64;
    std::vector<int> in(rows * cols);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = int((i * 2654435761u) % 1000);
    auto launch = [&](sycl::queue& q, std::size_t side, bool fail) {
        std::vector<int> out(rows * cols, -1);
        {
            sycl::buffer<int, 2> ib(in.data(), sycl::range<2>(rows, cols));
            sycl::buffer<int, 2> ob(out.data(), sycl::range<2>(rows, cols));
            q.submit([&](sycl::handler& cgh) {
                sycl::accessor ia(ib, cgh, sycl::read_only);
                sycl::accessor oa(ob, cgh, sycl::write_only);
                sycl::local_accessor<int, 1> tile(sycl::range<1>(side * side), cgh);
                cgh.parallel_for(sycl::nd_range<2>({rows, cols}, {side, side}), [=](sycl::nd_item<2> it) {
                    const std::size_t l = it.get_local_linear_id(), n = side * side;
                    tile[l] = ia[it.get_global_id()];
                    it.barrier(sycl::access::fence_space::local_space);
                    const int mirrored = tile[n - 1 - l];
                    it.barrier(sycl::access::fence_space::local_space);
                    if (fail && it.get_group_linear_id() == 2 && l == n / 2) throw std::runtime_error("item fails");
                    tile[l] = mirrored + 1;
                    it.barrier(sycl::access::fence_space::local_space);
                    oa[it.get_global_id()] = tile[(l + 1) % n];
                });
            });
        }
        q.wait_and_throw();
        return out;
    };
    auto expected = [&](std::size_t side) {
        std::vector<int> out(rows * cols);
        const std::size_t n = side * side;
        for (std::size_t y = 0; y < rows; ++y)
            for (std::size_t x = 0; x < cols; ++x) {
                const std::size_t gy = y / side * side, gx = x / side * side;
                const std::size_t next = ((y - gy) * side + (x - gx) + 1) % n;  // the item read last
                const std::size_t mirror = n - 1 - next;                           // what that item read first
                out[y * cols + x] = in[(gy + mirror / side) * cols + gx + mirror % side] + 1;
            }
        return out;
    };
    for (std::size_t threads : {std::size_t(1), std::size_t(8)}) {
        hst::set_thread_count(threads);
        error_log log;
        sycl::queue q(log.handler());
        for (std::size_t side : {std::size_t(4), std::size_t(8), std::size_t(16), std::size_t(4)}) {
            EXPECT_EQ(launch(q, side, false), expected(side)) << threads << " threads, side " << side;
            const std::vector<int> failed = launch(q, side, true);
            ASSERT_EQ(log.total(), 1u) << threads << " threads, side " << side;
            EXPECT_THROW(std::rethrow_exception(log.batches[0][0]), std::runtime_error);
            log.batches.clear();
            // Groups after the failure may be skipped, but none runs wrong; the failed group writes nothing.
            const std::vector<int> want = expected(side);
            const std::size_t groups_per_row = cols / side;
            for (std::size_t i = 0; i < failed.size(); ++i) {
                const std::size_t g = (i / cols / side) * groups_per_row + (i % cols) / side;
                if (g == 2) {
                    ASSERT_EQ(failed[i], -1) << "no item of the failed group passes its third barrier";
                } else if (failed[i] != -1) {
                    ASSERT_EQ(failed[i], want[i]) << threads << " threads, side " << side << ", cell " << i;
                }
            }
        }
    }
}

// Fibers outlive launches. Each item of a later launch must still divide under the rounding mode
// item 0 runs with, not under the mode its fiber last ran with. On one thread the kernel runs on
// the calling thread, so that mode is the caller's.
TEST_F(Scheduling, BarrierItemsFollowTheCallersRoundingMode) {
    hst::set_thread_count(1);
    struct rounding_guard {
        ~rounding_guard() { std::fesetround(FE_TONEAREST); }
    } guard;
    sycl::queue q;
    std::vector<float> operands = {1.0f, 3.0f};
    auto launch = [&] {
        std::vector<float> before(64, 0.0f), after(64, 0.0f);
        {
            sycl::buffer<float, 1> ob(operands.data(), sycl::range<1>(2));
            sycl::buffer<float, 1> bb(before.data(), sycl::range<1>(before.size()));
            sycl::buffer<float, 1> ab(after.data(), sycl::range<1>(after.size()));
            q.submit([&](sycl::handler& cgh) {
                sycl::accessor o(ob, cgh, sycl::read_only);
                sycl::accessor b(bb, cgh, sycl::write_only);
                sycl::accessor a(ab, cgh, sycl::write_only);
                cgh.parallel_for(sycl::nd_range<1>(64, 16), [=](sycl::nd_item<1> it) {
                    b[it.get_global_id()] = o[0] / o[1];
                    it.barrier();
                    a[it.get_global_id()] = o[0] / o[1];
                });
            });
        }
        q.wait_and_throw();
        return std::make_pair(before, after);
    };
    for (int mode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TONEAREST}) {
        ASSERT_EQ(std::fesetround(mode), 0);
        volatile float one = operands[0], three = operands[1];
        const float want = one / three;
        const auto [before, after] = launch();
        for (std::size_t i = 0; i < before.size(); ++i) {
            ASSERT_EQ(before[i], want) << "mode " << mode << ", item " << i << " before the barrier";
            ASSERT_EQ(after[i], want) << "mode " << mode << ", item " << i << " after the barrier";
        }
    }
    // The modes differ on 1/3, so a stale mode cannot pass unseen.
    std::fesetround(FE_DOWNWARD);
    volatile float one = 1.0f, three = 3.0f;
    const float down = one / three;
    std::fesetround(FE_TONEAREST);
    EXPECT_NE(down, one / three);
}

}  // namespace
}  // namespace hostsycl_test
