// The device layer's per-call costs: SimulationBase::advance between reports beside a plain
// counter, pinned-pool rent and return beside malloc and free, and one device scan.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <hostsycl/testing.hpp>
#include <sycl/sycl.hpp>

#include <velun/bridge_copy.hpp>
#include <velun/devices.h>

#include "common/simulation_base.h"
#include "device/pinned_memory_pool.h"

namespace {

// 20 reports per run, each a queue wait: what advance adds on top of the counting itself.
void BM_SimulationBaseAdvance(benchmark::State& state) {
    sycl::queue queue(sycl::cpu_selector_v, sycl::property_list{sycl::property::queue::in_order()});
    const uint64_t units = uint64_t(state.range(0));
    for (auto _ : state) {
        SimulationBase sim(velun::do_nothing_bridge, queue);
        sim.add_work(units);
        for (uint64_t i = 0; i < units; ++i) sim.advance(1);
        benchmark::DoNotOptimize(sim.work_done);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SimulationBaseAdvance)->Arg(1 << 20);

void BM_PlainCounter(benchmark::State& state) {
    const uint64_t units = uint64_t(state.range(0));
    for (auto _ : state) {
        double done = 0.0;
        for (uint64_t i = 0; i < units; ++i) {
            done += 1.0;
            benchmark::DoNotOptimize(done);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PlainCounter)->Arg(1 << 20);

// Staging blocks of one host view size reused from the pool, as a simulation's host views do.
void BM_PinnedPoolRentReturn(benchmark::State& state) {
    hostsycl::testing::reset();
    hostsycl::testing::simulated_device gpu;
    sycl::queue queue(hostsycl::testing::add_device(gpu));
    HostPinnedMemoryPool pool(queue);
    const size_t bytes = size_t(state.range(0));
    for (auto _ : state) {
        void* p = pool.rent(bytes);
        benchmark::DoNotOptimize(p);
        HostPinnedMemoryPool::Deleter{&pool}(static_cast<float*>(p));
    }
}
BENCHMARK(BM_PinnedPoolRentReturn)->Arg(1 << 20);

void BM_MallocFree(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(bytes);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_MallocFree)->Arg(1 << 20);

// The default catalogue: the host device, examined and trial-run on every scan.
void BM_GetDevices(benchmark::State& state) {
    hostsycl::testing::reset();
    for (auto _ : state) {
        DeviceInfo* devices = nullptr;
        int32_t count = 0;
        GetDevices(&devices, &count);
        benchmark::DoNotOptimize(devices);
        FreeDevices(devices);
    }
}
BENCHMARK(BM_GetDevices);

}  // namespace

BENCHMARK_MAIN();
