// The real-data path: reading a WFDB record (header, format-212 signal file) and resampling one
// lead from 360 to 200 Hz (soxr, or the ECG filter beside it), scaled to the recorder's units, and the parts of
// `zqecg eval-qrs` one at a time: streaming the signal file, resampling, the engine on the
// imported lead, scoring against the reference annotations, and the whole evaluation of a record.
// Items are source samples of the imported lead (beats for the matching). These need MIT-BIH
// record 100 (see the README's reference data); without it they report themselves skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ReferenceData.h"
#include "zqecg/interop/wfdb/EcgImport.h"
#include "zqecg/interop/evaluation/QrsEvaluation.h"
#include "zqecg/interop/wfdb/Resampler.h"
#include "zqecg/interop/wfdb/WfdbAnnotations.h"
#include "zqecg/interop/wfdb/WfdbRecord.h"
#include "zqecg/ecg/DataProcessing.h"
#include "zqecg/ecg/qrsdet2.h"
#include "zqecg/ecg/qrsfilt.h"
#include "zqecg/pipeline/EngineContext.h"
#include "zqecg/pipeline/zqyl.h"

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
        const auto rec = zq::interop::readWfdbRecord(*kRecord).value();
        n = rec.length();
        benchmark::DoNotOptimize(rec.samples.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond);

void resampleRecord(benchmark::State& state, zq::interop::ResamplerKind kind) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    const auto mv = zq::interop::readWfdbRecord(*kRecord).value().millivolts(0);
    for (auto _ : state) {
        const auto y = zq::interop::resample(mv, 360, 200, kind);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mv.size()));
}
void BM_Resample360To200(benchmark::State& state) { resampleRecord(state, zq::interop::ResamplerKind::Exact); }
BENCHMARK(BM_Resample360To200)->Unit(benchmark::kMillisecond);
void BM_Resample360To200Ecg(benchmark::State& state) { resampleRecord(state, zq::interop::ResamplerKind::Ecg); }
BENCHMARK(BM_Resample360To200Ecg)->Unit(benchmark::kMillisecond);

void BM_ReadAndImport(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto ecg = zq::interop::importEcg(*kRecord, 0).value();
        n = ecg.sourceLength;
        benchmark::DoNotOptimize(ecg.converter.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReadAndImport)->Unit(benchmark::kMillisecond);

// The signal file read in pieces as streamEcg reads it (every signal decoded, nothing kept).
void BM_StreamRead(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    std::uint64_t n = 0;
    std::vector<int> frames(8192 * 2);
    for (auto _ : state) {
        zq::interop::WfdbSignalReader reader(*kRecord);
        n = reader.length();
        while (reader.read(frames)) benchmark::DoNotOptimize(frames.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond);

// Resampling alone in the pieces streamEcg hands it (8192 source samples).
void streamResampleRecord(benchmark::State& state, zq::interop::ResamplerKind kind) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    const auto mv = zq::interop::readWfdbRecord(*kRecord).value().millivolts(0);
    std::vector<double> out;
    out.reserve(mv.size());
    for (auto _ : state) {
        out.clear();
        zq::interop::StreamResampler r(360, 200, zq::interop::ResampleFormat::Float64, kind);
        for (std::size_t i = 0; i < mv.size(); i += 8192)
            r.process(std::span<const double>(mv).subspan(i, std::min<std::size_t>(8192, mv.size() - i)), out);
        r.finish(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mv.size()));
}
void BM_StreamResample(benchmark::State& state) { streamResampleRecord(state, zq::interop::ResamplerKind::Exact); }
BENCHMARK(BM_StreamResample)->Unit(benchmark::kMillisecond);
void BM_StreamResampleEcg(benchmark::State& state) { streamResampleRecord(state, zq::interop::ResamplerKind::Ecg); }
BENCHMARK(BM_StreamResampleEcg)->Unit(benchmark::kMillisecond);

// Reading, resampling and conversion to raw units, as import-wfdb and eval-qrs run them.
void BM_StreamEcg(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    std::uint64_t n = 0;
    for (auto _ : state) {
        std::int64_t sum = 0;
        n = zq::interop::streamEcg(*kRecord, 0, [&](std::span<const std::int16_t> raw) { sum += raw.back(); }).value()
                .sourceLength;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StreamEcg)->Unit(benchmark::kMillisecond);

// The ECG engine on the imported lead (fresh engines in a context of their own each time).
void BM_EngineOnRecord(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    const auto ecg = zq::interop::importEcg(*kRecord, 0).value();
    for (auto _ : state) {
        zq::EngineContext context;
        zq::EngineScope scope(context);
        const auto beats = zq::interop::runEcgEngine(ecg.converter);
        benchmark::DoNotOptimize(beats.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ecg.sourceLength));
}
BENCHMARK(BM_EngineOnRecord)->Unit(benchmark::kMillisecond);

// Reading the reference annotations and scoring the record's detections against them.
void BM_ScoreRecord(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    const auto detections = [&] {
        zq::EngineContext context;
        zq::EngineScope scope(context);
        return zq::interop::evaluateRecord(*kRecord).value().detections;
    }();
    for (auto _ : state) {
        const auto reference = zq::interop::readWfdbAnnotations(*kRecord, "atr").value();
        const auto c = zq::interop::scoreAnnotations(reference, detections, 54, 108000);
        benchmark::DoNotOptimize(c.tp);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 650000));
}
BENCHMARK(BM_ScoreRecord)->Unit(benchmark::kMillisecond);

// One record of eval-qrs: all of the above together.
void BM_EvaluateRecord(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    for (auto _ : state) {
        zq::EngineContext context;
        zq::EngineScope scope(context);
        const auto ev = zq::interop::evaluateRecord(*kRecord).value();
        benchmark::DoNotOptimize(ev.counts.tp);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 650000));
}
BENCHMARK(BM_EvaluateRecord)->Unit(benchmark::kMillisecond);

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

// Parts of the engine on the imported lead: a fresh context alone, the detector alone (filters
// and decisions), and the filters alone.
void BM_EngineContextOnly(benchmark::State& state) {
    for (auto _ : state) {
        zq::EngineContext context;
        zq::EngineScope scope(context);
        zq::zqyl facade;
        benchmark::DoNotOptimize(&facade);
    }
}
BENCHMARK(BM_EngineContextOnly)->Unit(benchmark::kMillisecond);

// Argument 0: the detector's filters alone; 1: the whole detector (filters and decisions).
void BM_DetectorOnRecord(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    const auto ecg = zq::interop::importEcg(*kRecord, 0).value();
    const int n = static_cast<int>(ecg.converter.size());
    std::vector<int> out(ecg.converter.size()), slope(ecg.converter.size());
    const bool decisions = state.range(0) != 0;
    for (auto _ : state) {
        zq::QrsDetectorState det;
        zq::QrsFilterState filt;
        if (decisions)
            zq::qrsDetectRun(det, filt, ecg.converter.data(), n, out.data());
        else
            zq::qrsFilterRun(filt, ecg.converter.data(), n, out.data(), slope.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DetectorOnRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DataProcessingOnRecord(benchmark::State& state) {
    const auto kRecord = record(state);
    if (!kRecord) return;
    const auto ecg = zq::interop::importEcg(*kRecord, 0).value();
    std::vector<zq::EcgEngineOutput> each(64);
    const bool trace = state.range(0) != 0;
    for (auto _ : state) {
        zq::EngineContext context;
        zq::EngineScope scope(context);
        zq::DataProcessing dp;
        zq::EcgEngineOutput out{};
        const int n = static_cast<int>(ecg.converter.size());
        for (int off = 0; off < n; off += 64)
            dp.ecgProcessing(ecg.converter.data() + off, std::min(64, n - off), out, trace ? each.data() : nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DataProcessingOnRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
