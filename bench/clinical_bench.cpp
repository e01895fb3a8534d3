// The clinical layer's cost beside the engine's: the ECG engine alone on 64-sample blocks of a
// real recording (MIT-BIH record 100, imported to 200 Hz), and the same engine with the clinical
// analyzer reading its detections (signal quality, false-beat guard, beat classes). The
// analyzer's own cost is the difference; the aim is at most the engine's again (the second run
// at most twice the first). Also reports the heap allocations per sample of the analyzer
// (0 after its construction). Without the record it runs on a synthetic trace and says so.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "tests/support/ReferenceData.h"
#include "zqecg/clinical/ClinicalAnalyzer.h"
#include "zqecg/pipeline/zqyl.h"
#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/sim/EcgSynth.h"

namespace {

struct Recording {
    std::vector<int> samples;
    std::string label;
};

const Recording& loadRecording() {
    static const Recording rec = []() -> Recording {
        if (const auto dir = zq::test::referenceDataDir())
            return {zq::interop::importEcg((*dir / "mitdb/100").string(), 0).value().converter, "mitdb/100"};
        zq::sim::EcgSynth synth({.pvcProbability = 0.05});
        std::vector<int> x(360000);
        for (auto& v : x) v = zq::converterValue(synth.next());
        return {std::move(x), std::string("synthetic trace: ") + zq::test::kReferenceDataMissing};
    }();
    return rec;
}

void BM_EngineAlone(benchmark::State& state) {
    const auto& x = loadRecording().samples;
    state.SetLabel(loadRecording().label);
    for (auto _ : state) {
        zq::zqyl facade;
        zq::EcgEngineOutput each[64];
        int result[3] = {0, 0, 0};
        for (std::size_t off = 0; off + 64 <= x.size(); off += 64) {
            facade.ecgProcessing(x.data() + off, 64, result, each);
            benchmark::DoNotOptimize(each);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(x.size() / 64 * 64));
}
BENCHMARK(BM_EngineAlone)->Unit(benchmark::kMillisecond);

void BM_EngineWithClinical(benchmark::State& state) {
    const auto& x = loadRecording().samples;
    state.SetLabel(loadRecording().label);
    long allocations = 0, beats = 0;
    for (auto _ : state) {
        zq::zqyl facade;
        zq::clinical::ClinicalAnalyzer analyzer([&](const zq::clinical::ClinicalBeat& b) {
            beats += b.cls != zq::clinical::BeatClass::Artefact;
        });
        zq::EcgEngineOutput each[64];
        int result[3] = {0, 0, 0};
        const long before = zq::bench::allocationCount();
        for (std::size_t off = 0; off + 64 <= x.size(); off += 64) {
            facade.ecgProcessing(x.data() + off, 64, result, each);
            analyzer.push(std::span<const int>(x.data() + off, 64));
            for (int i = 0; i < 64; ++i)
                if (each[i][zq::kOutRRInterval] > 0)
                    analyzer.addDetection({static_cast<std::int64_t>(off) + i - each[i][zq::kOutDetectionDelay],
                                           each[i][zq::kOutQrsWidth], each[i][zq::kOutBeatClass]});
        }
        allocations += zq::bench::allocationCount() - before;
        analyzer.finish();
    }
    const auto samples = static_cast<double>(state.iterations()) * static_cast<double>(x.size() / 64 * 64);
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
    state.counters["allocs_per_sample"] = static_cast<double>(allocations) / samples;
    state.counters["beats"] = static_cast<double>(beats) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EngineWithClinical)->Unit(benchmark::kMillisecond);

}  // namespace
