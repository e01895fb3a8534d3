// The frame decoder alone: 64-byte notifications through processBleData with a no-op block
// consumer. Reports notifications per second and heap allocations per notification.
#include <benchmark/benchmark.h>

#include "AllocationCounter.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/sim/RecorderSimulator.h"

static void BM_DecodeNotifications(benchmark::State& state) {
    zq::sim::RecorderSimulator recorder({});
    auto frames = recorder.frames(60);  // 1000 distinct notifications, replayed
    zq::ZqBleProcessor processor(std::make_shared<zq::ZqBleQueues>());
    processor.setAnalysisEnabled(false);
    long blocks = 0;
    processor.setBlockObserver([&](const zq::ProcessingBlock& b) { blocks += b[0]; });
    for (const auto& f : frames) processor.processBleData(f);  // warm up the queues

    long allocsBefore = zq::bench::allocationCount();
    std::size_t i = 0;
    for (auto _ : state) {
        processor.processBleData(frames[i]);
        if (++i == frames.size()) i = 0;
    }
    long allocs = zq::bench::allocationCount() - allocsBefore;
    benchmark::DoNotOptimize(blocks);
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_notification"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecodeNotifications);
