// The real-data path: reading a WFDB record (header, format-212 signal file) and resampling one
// lead from 360 to 200 Hz with soxr, scaled to the recorder's units. Items are source samples
// of the imported lead. These need MIT-BIH record 100 (see the README's reference data); without
// it they report themselves skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ReferenceData.h"
#include "zqecg/interop/EcgImport.h"
#include "zqecg/interop/QrsEvaluation.h"
#include "zqecg/interop/Resampler.h"
#include "zqecg/interop/WfdbRecord.h"

namespace {

// Record 100, or empty (and the benchmark marked skipped with the reason) without the data.
std::optional<std::string> record(benchmark::State& state) {
    if (const auto dir = zq::test::referenceDataDir()) return (*dir / "mitdb/100").string();
    state.SkipWithError((std::string("skipped: ") + zq::test::kReferenceDataMissing).c_str());
    return std::nullopt;
}

void BM_ReadRecord(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto rec = zq::interop::readWfdbRecord(*kRecord);
        n = rec.length();
        benchmark::DoNotOptimize(rec.samples.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond);

void BM_Resample360To200(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    const auto mv = zq::interop::readWfdbRecord(*kRecord).millivolts(0);
    for (auto _ : state) {
        const auto y = zq::interop::resample(mv, 360, 200);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mv.size()));
}
BENCHMARK(BM_Resample360To200)->Unit(benchmark::kMillisecond);

void BM_ReadAndImport(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto ecg = zq::interop::importEcg(*kRecord, 0);
        n = ecg.sourceLength;
        benchmark::DoNotOptimize(ecg.converter.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReadAndImport)->Unit(benchmark::kMillisecond);

// Beat pairing: a record's worth of beats (30 min at 75 bpm) with the standard 150 ms window and
// with a window of a whole record; the walk is linear, so both cost the same. Items are beats.
void BM_MatchBeats(benchmark::State& state) {
    std::vector<std::int64_t> ref, det;
    for (std::int64_t i = 0; i < 2250; ++i) {
        ref.push_back(288 * i + (i % 7) * 3);
        if (i % 50 != 0) det.push_back(288 * i + 4);
        if (i % 40 == 0) det.push_back(288 * i + 150);
    }
    std::sort(det.begin(), det.end());
    for (auto _ : state) {
        const auto c = zq::interop::matchBeats(ref, det, state.range(0), 0);
        benchmark::DoNotOptimize(c.tp);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ref.size()));
}
BENCHMARK(BM_MatchBeats)->Arg(54)->Arg(36000000);

}  // namespace
