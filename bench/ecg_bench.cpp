// The whole ECG path as the pipeline drives it: zqyl::ecgProcessing on 64-sample blocks of a
// real recording (MIT-BIH record 100, lead II, imported to the recorder's 200 Hz and units).
// Reports samples per second and the heap allocations made per sample (must be 0). Without the
// record (see the README's reference data) it runs on a synthetic trace and says so in its label.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/pipeline/zqyl.h"
#include "tests/support/ReferenceData.h"
#include "zqecg/interop/wfdb/EcgImport.h"

namespace {

struct Recording {
    std::vector<int> samples;
    std::string label;  // what the samples are
};

const Recording& loadRecording() {
    static const Recording rec = []() -> Recording {
        if (const auto dir = zq::test::referenceDataDir())
            return {zq::interop::importEcg((*dir / "mitdb/100").string(), 0).value().converter, "mitdb/100"};
        // Without the data: a synthetic 75 bpm trace on the same scale.
        std::vector<int> x(360000);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const int p = static_cast<int>(i % 160);
            x[i] = 2048 + (p >= 20 && p < 26 ? 150 * (p - 19) : 0) + static_cast<int>(20 * std::sin(i * 0.01));
        }
        return {std::move(x), std::string("synthetic trace: ") + zq::test::kReferenceDataMissing};
    }();
    return rec;
}

const std::vector<int>& recording(benchmark::State& state) {
    state.SetLabel(loadRecording().label);
    return loadRecording().samples;
}

void BM_ZqylEcgBlocks(benchmark::State& state) {
    const auto& x = recording(state);
    zq::zqyl facade;
    int result[3] = {0, 0, 0};
    long allocations = 0;
    for (auto _ : state) {
        const long before = zq::bench::allocationCount();
        for (std::size_t off = 0; off + 64 <= x.size(); off += 64) facade.ecgProcessing(x.data() + off, 64, result);
        allocations += zq::bench::allocationCount() - before;
        benchmark::DoNotOptimize(result);
    }
    const auto samples = static_cast<double>(state.iterations()) * static_cast<double>(x.size() / 64 * 64);
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
    state.counters["allocs_per_sample"] = static_cast<double>(allocations) / samples;
}
BENCHMARK(BM_ZqylEcgBlocks)->Unit(benchmark::kMillisecond);

void BM_DataProcessingPerSample(benchmark::State& state) {
    const auto& x = recording(state);
    zq::DataProcessing engine;
    zq::EcgEngineOutput out{};
    for (auto _ : state) {
        for (int s : x) engine.ecgProcessing(s, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(x.size()));
}
BENCHMARK(BM_DataProcessingPerSample)->Unit(benchmark::kMillisecond);

}  // namespace
