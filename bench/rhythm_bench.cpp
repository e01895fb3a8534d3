// The rhythm analyses of the clinical layer, per hour of record: HRV (5-minute windows and the
// record's row) and the RR-irregularity AF detector on the reference beats of MIT-BIH record 203
// (AF throughout, the detector's dearest case: every window goes through the spread, entropy and
// atrial tests) and 100 (sinus rhythm), the atrial consistency of those beats from the lead at
// 200 Hz, and the engine's own AF analysis fed once per sample. The counter
// "s_per_hour" is the cost per hour of record. Without the data they report themselves skipped.
#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ReferenceData.h"
#include "zqecg/clinical/AfDetector.h"
#include "zqecg/clinical/AtrialActivity.h"
#include "zqecg/clinical/EngineAf.h"
#include "zqecg/clinical/Hrv.h"
#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/interop/wfdb/RhythmRecord.h"
#include "zqecg/pipeline/EngineContext.h"

namespace {

std::optional<zq::interop::RhythmRecord> rhythmRecord(benchmark::State& state, const char* name,
                                                      zq::interop::BeatSource source, bool atrial = false) {
    const auto dir = zq::test::referenceDataDir();
    if (!dir) {
        state.SkipWithError((std::string("skipped: ") + zq::test::kReferenceDataMissing).c_str());
        return std::nullopt;
    }
    zq::interop::RhythmRecordOptions o;
    o.source = source;
    o.atrial = atrial;
    return zq::interop::loadWfdbRhythmRecord(*dir / "mitdb" / name, o);
}

void perHour(benchmark::State& state, double seconds) {
    state.counters["s_per_hour"] = benchmark::Counter(static_cast<double>(state.iterations()) * seconds / 3600.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Hrv(benchmark::State& state, const char* name) {
    const auto r = rhythmRecord(state, name, zq::interop::BeatSource::Atr);
    if (!r) return;
    for (auto _ : state) benchmark::DoNotOptimize(zq::clinical::hrvAnalysis(r->beats, 300.0, r->seconds()));
    perHour(state, r->seconds());
}
BENCHMARK_CAPTURE(BM_Hrv, record100, "100")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Hrv, record203, "203")->Unit(benchmark::kMillisecond);

void BM_AfDetector(benchmark::State& state, const char* name) {
    const auto r = rhythmRecord(state, name, zq::interop::BeatSource::Atr, true);
    if (!r) return;
    for (auto _ : state) benchmark::DoNotOptimize(zq::clinical::detectAfEpisodes(r->beats, r->rate));
    perHour(state, r->seconds());
}
BENCHMARK_CAPTURE(BM_AfDetector, record100, "100")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AfDetector, record203, "203")->Unit(benchmark::kMillisecond);

void BM_AtrialActivity(benchmark::State& state, const char* name) {
    const auto r = rhythmRecord(state, name, zq::interop::BeatSource::Atr);
    if (!r) return;
    const auto lead = zq::interop::importEcg(*zq::test::referenceDataDir() / "mitdb" / name, 0);
    if (!lead.ok()) {
        state.SkipWithError(lead.status().message().c_str());
        return;
    }
    std::vector<std::int64_t> at;
    std::vector<char> normal;
    for (const auto& b : r->beats) {
        at.push_back(std::llround(b.time * 200.0));
        normal.push_back(b.cls == zq::clinical::BeatClass::N);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(zq::clinical::atrialConsistency(lead->converter, 200.0, at, normal));
    perHour(state, r->seconds());
}
BENCHMARK_CAPTURE(BM_AtrialActivity, record100, "100")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AtrialActivity, record203, "203")->Unit(benchmark::kMillisecond);

void BM_EngineAf(benchmark::State& state) {
    zq::EngineContext context;
    zq::EngineScope scope(context);
    const auto r = rhythmRecord(state, "203", zq::interop::BeatSource::Engine);
    if (!r) return;
    for (auto _ : state) benchmark::DoNotOptimize(zq::clinical::engineAfEpisodes(r->engineBeats, r->engineLength));
    perHour(state, r->seconds());
}
BENCHMARK(BM_EngineAf)->Unit(benchmark::kMillisecond);

}  // namespace
