// The record-file reader: bytes per second over an hour-long record (about 3.8 MB) of whole
// frames, and over the same record with a 45-byte notification every 30 s (the realigning
// path). Peak memory is bounded by the reader's read piece and what a disturbance needs; the
// heap allocations per frame are reported.
#include <benchmark/benchmark.h>

#include <sstream>

#include "AllocationCounter.h"
#include "zqecg/sim/RecorderSimulator.h"
#include "zqecg/storage/RecordFileReader.h"

namespace {

std::string hourRecord(bool withShortNotifications) {
    zq::sim::RecorderSimulator recorder({});
    const auto frames = recorder.frames(60);  // 1000 distinct frames, repeated for an hour
    std::string bytes;
    for (int i = 0; i < 60 * 1000 / 60 * 60; ++i) {
        const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
        bytes.append(reinterpret_cast<const char*>(f.data()), f.size());
        if (withShortNotifications && i % 500 == 499) bytes.append(45, static_cast<char>(0x5A + i % 7));
    }
    return bytes;
}

void readAll(benchmark::State& state, bool disturbed) {
    const std::string bytes = hourRecord(disturbed);
    std::uint64_t frames = 0;
    long allocs = 0;
    for (auto _ : state) {
        std::istringstream in(bytes);
        zq::RecordFileReader reader(in);
        zq::DeviceFrame f;
        const long before = zq::bench::allocationCount();
        while (reader.next(f)) benchmark::DoNotOptimize(f);
        allocs += zq::bench::allocationCount() - before;
        frames += reader.report().frames;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
    state.counters["allocs_per_frame"] = static_cast<double>(allocs) / static_cast<double>(frames);
}

void BM_ReadCleanRecord(benchmark::State& state) { readAll(state, false); }
void BM_ReadRecordWithShortNotifications(benchmark::State& state) { readAll(state, true); }

}  // namespace

BENCHMARK(BM_ReadCleanRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordWithShortNotifications)->Unit(benchmark::kMillisecond);
