// The whole pipeline over a simulated day: notifications to delivered results, and the share of
// each stage (ECG engine, motion engine, MET batches, statistics; the rest is decoding, packets
// and results). One simulated hour of mixed activity is replayed 24 times.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <vector>

#include "zqecg/motion/MotionAnalyser.h"
#include "zqecg/pipeline/BlockUnpack.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/pipeline/zqyl.h"
#include "zqecg/sim/SessionSimulator.h"
#include "zqecg/stats/ZQHRMotionstatistics.h"
#include "zqecg/storage/RecordReplay.h"

namespace {

constexpr int kHours = 24;

// Built on the first call and kept, so the benchmarks share one input. The segments add up to 3600
// s, which the x_real_time counter relies on when it counts each replay as an hour.
const std::vector<zq::Frame>& hourOfFrames() {
    static const std::vector<zq::Frame> frames = [] {
        zq::sim::SessionOptions o;
        o.motion.segments =
            zq::sim::parseScenario("stand:300,walk:600@105,sit:600,walk:300@120,lie:1200,stand:600");
        o.motion.turnEveryMetres = 20;
        // The copy below takes only as many bytes as the notification has, so a short one would
        // leave the end of f unset.
        o.shortNotificationEvery = 0;
        zq::sim::SessionSimulator s(o);
        std::vector<zq::Frame> out;
        // An empty notification marks the end of the session.
        for (auto n = s.nextNotification(); !n.empty(); n = s.nextNotification()) {
            zq::Frame f;
            std::copy(n.begin(), n.end(), f.begin());
            out.push_back(f);
        }
        return out;
    }();
    return frames;
}

// The hour's processing blocks, unpacked as the pipeline does.
const std::vector<zq::UnpackedBlock>& hourOfBlocks() {
    static const std::vector<zq::UnpackedBlock> blocks = [] {
        std::vector<zq::UnpackedBlock> out;
        // With analysis off the replay serves only to decode the frames into blocks. The observer
        // has to be in place before the first feed, or the early blocks would be missed.
        zq::RecordReplay replay({.analysis = false});
        int index = 0;
        replay.processor().setBlockObserver([&](const zq::ProcessingBlock& b) { out.push_back(zq::unpackBlock(b, index)); });
        for (const auto& f : hourOfFrames()) replay.feed(f);
        return out;
    }();
    return blocks;
}

// The peak resident size of the process so far, which Linux gives in kilobytes. It never falls, so
// it also holds the peak of benchmarks run earlier in the same process; the growth between two
// readings tells more than either value.
long maxRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Seconds of signal per second of processing.
void reportDay(benchmark::State& state) {
    // kIsRate divides by the measured time, which is wall time under UseRealTime: a day of 86400 s
    // done in 10 s gives 8640. As all stages report the same day, a stage's share is the
    // pipeline's figure over its own: 2000 against 8000 is a quarter.
    state.counters["x_real_time"] = benchmark::Counter(kHours * 3600.0 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

// A processor in its own engine context (as every processor runs by default), or in the default
// one (the facade's): the difference is what switching contexts around each call costs.
void pipelineDay(benchmark::State& state, zq::EngineContext* context) {
    // Fetched before the timed loop, so that simulating the hour isn't measured.
    const auto& frames = hourOfFrames();
    long results = 0;
    long rssAfterHour = 0;
    for (auto _ : state) {
        zq::RecordReplay replay({.context = context});
        replay.onResult([&](const zq::ZQResult& r) { results += r.heartRate >= 0; });
        for (int h = 0; h < kHours; ++h) {
            for (const auto& f : frames) replay.feed(f);
            // Taken once the first hour is through, as the base for the reading after the last:
            // memory that grows with the length of the record shows as a gap between the two.
            if (h == 0) rssAfterHour = maxRssKb();
        }
    }
    benchmark::DoNotOptimize(results);
    reportDay(state);
    state.counters["max_rss_kb_after_1h"] = static_cast<double>(rssAfterHour);
    state.counters["max_rss_kb_after_24h"] = static_cast<double>(maxRssKb());
}
void BM_PipelineDay(benchmark::State& state) { pipelineDay(state, nullptr); }
BENCHMARK(BM_PipelineDay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
void BM_PipelineDayDefaultContext(benchmark::State& state) { pipelineDay(state, &zq::EngineContext::defaultContext()); }
BENCHMARK(BM_PipelineDayDefaultContext)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_StageEcgDay(benchmark::State& state) {
    const auto& blocks = hourOfBlocks();
    for (auto _ : state) {
        // One facade takes all 24 hours, so its state carries over from each replay of the hour to
        // the next.
        zq::zqyl z;
        int out[3] = {};
        for (int h = 0; h < kHours; ++h)
            for (const auto& b : blocks) z.ecgProcessing(b.ecgInput, 64, out);
        benchmark::DoNotOptimize(out);
    }
    reportDay(state);
}
BENCHMARK(BM_StageEcgDay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_StageMotionDay(benchmark::State& state) {
    const auto& blocks = hourOfBlocks();
    for (auto _ : state) {
        zq::zqyl z;
        double out[6] = {};
        for (int h = 0; h < kHours; ++h)
            for (const auto& b : blocks) {
                int acc[48];
                // The engine gets a copy, so the call can't change the cached blocks that the
                // other stages and the later hours read.
                std::copy(std::begin(b.accInput), std::end(b.accInput), acc);
                z.accProcessing(acc, 48, out);
            }
        benchmark::DoNotOptimize(out);
    }
    reportDay(state);
}
BENCHMARK(BM_StageMotionDay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_StageMetBatchesDay(benchmark::State& state) {
    const auto& blocks = hourOfBlocks();
    for (auto _ : state) {
        zq::MotionAnalyser a(false, 20, 50, 0);
        a.SetPersonInfo(160, 60);
        a.Reset();
        a.SetAge(20);
        std::vector<int> idx(64);
        std::vector<double> ax(64), ay(64), az(64), gx(64), gy(64), gz(64);
        int offset = 0;
        for (int h = 0; h < kHours; ++h) {
            // Four blocks of 16 motion records fill one batch of 64; one to three blocks left at
            // the end of the hour are skipped. Sample k = 37 comes from block i + 2, record 5.
            for (std::size_t i = 0; i + 4 <= blocks.size(); i += 4) {
                for (int k = 0; k < 64; ++k) {
                    const auto& r = blocks[i + static_cast<std::size_t>(k / 16)].records[static_cast<std::size_t>(k % 16)];
                    idx[static_cast<std::size_t>(k)] = r.indexPos + offset;
                    ax[static_cast<std::size_t>(k)] = r.accX;
                    ay[static_cast<std::size_t>(k)] = r.accY;
                    az[static_cast<std::size_t>(k)] = r.accZ;
                    gx[static_cast<std::size_t>(k)] = r.gryX;
                    gy[static_cast<std::size_t>(k)] = r.gryY;
                    gz[static_cast<std::size_t>(k)] = r.gryZ;
                }
                a.SetEquipInfo(1);
                a.CalcMETs(idx.data(), ax.data(), ay.data(), az.data(), gx.data(), gy.data(), gz.data(), 64);
            }
            // Each block holds 16 records, so this moves the next replay's indices past those of
            // the hour just done; without it they would start over every hour.
            offset += static_cast<int>(blocks.size()) * 16;
        }
        benchmark::DoNotOptimize(a.getTotalStep());
    }
    reportDay(state);
}
BENCHMARK(BM_StageMetBatchesDay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_StageStatisticsDay(benchmark::State& state) {
    const auto& blocks = hourOfBlocks();
    for (auto _ : state) {
        zq::ZQHRMotionstatistics s;
        zq::TrainingZoneReader zone(std::make_shared<zq::MemoryKeyValueStore>());  // read per block, as the pipeline does
        zq::ZQCalcResult c;
        for (int h = 0; h < kHours; ++h)
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                // Made-up inputs that vary from block to block: the step total rises by one every
                // third block and the heart rate cycles through 70 to 89. Both start again with
                // each hour, while s gathers over the whole day.
                c.totalStep = static_cast<int>(i / 3);
                s.HRMotionStatiWithHeartRate(70 + static_cast<int>(i % 20), 90, 1.5, i * 0.001, 1 + i % 4, 0, false, c,
                                             zone.read());
            }
        benchmark::DoNotOptimize(s.totalMET);
    }
    reportDay(state);
}
BENCHMARK(BM_StageStatisticsDay)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
