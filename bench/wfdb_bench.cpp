// The real-data path: reading a WFDB record (header, format-212 signal file) and resampling one
// lead from 360 to 200 Hz with soxr, scaled to the recorder's units. Items are source samples
// of the imported lead.
#include <benchmark/benchmark.h>

#include <string>

#include "zqecg/interop/EcgImport.h"
#include "zqecg/interop/Resampler.h"
#include "zqecg/interop/WfdbRecord.h"

namespace {

const std::string kRecord = std::string(ZQ_SHARED_DATA_DIR) + "/mitdb/100";

void BM_ReadRecord(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        const auto rec = zq::interop::readWfdbRecord(kRecord);
        n = rec.length();
        benchmark::DoNotOptimize(rec.samples.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMillisecond);

void BM_Resample360To200(benchmark::State& state) {
    const auto mv = zq::interop::readWfdbRecord(kRecord).millivolts(0);
    for (auto _ : state) {
        const auto y = zq::interop::resample(mv, 360, 200);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mv.size()));
}
BENCHMARK(BM_Resample360To200)->Unit(benchmark::kMillisecond);

void BM_ReadAndImport(benchmark::State& state) {
    std::size_t n = 0;
    for (auto _ : state) {
        const auto ecg = zq::interop::importEcg(kRecord, 0);
        n = ecg.sourceLength;
        benchmark::DoNotOptimize(ecg.converter.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReadAndImport)->Unit(benchmark::kMillisecond);

}  // namespace
