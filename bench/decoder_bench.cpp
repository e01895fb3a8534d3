// The frame decoder alone: 64-byte notifications through processBleData with a no-op block
// consumer. Reports notifications per second and heap allocations per notification.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace {
std::atomic<long> g_allocations{0};
}

// Counting replacements of the global allocation functions (malloc-backed on both sides).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

static void BM_DecodeNotifications(benchmark::State& state) {
    zq::sim::RecorderSimulator recorder({});
    auto frames = recorder.frames(60);  // 1000 distinct notifications, replayed
    zq::ZqBleProcessor processor(std::make_shared<zq::ZqBleQueues>());
    processor.setAnalysisEnabled(false);
    long blocks = 0;
    processor.setBlockObserver([&](const zq::ProcessingBlock& b) { blocks += b[0]; });
    for (const auto& f : frames) processor.processBleData(f);  // warm up the queues

    long allocsBefore = g_allocations.load();
    std::size_t i = 0;
    for (auto _ : state) {
        processor.processBleData(frames[i]);
        if (++i == frames.size()) i = 0;
    }
    long allocs = g_allocations.load() - allocsBefore;
    benchmark::DoNotOptimize(blocks);
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_notification"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DecodeNotifications);
