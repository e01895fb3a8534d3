// Motion engines: the cost of a MET batch over a day without reset (first hour against last hour,
// and the analyser's memory), the analyser's memory over a week of keeping still, and the motion
// path of one 0.32 s block against real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "zqecg/motion/Main.h"
#include "zqecg/motion/MotionAnalyser.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/sim/MotionSimulator.h"

namespace {

using zq::MotionAnalyser;

// One hour of an active day, repeated: walks with corridor turns, sitting, a run, lying.
zq::sim::MotionScenario dayScenario(int hours) {
    const auto hour = zq::sim::parseScenario(
        "walk:600@100,stand:300,walk:600@115,sit:600,run:300@165,walk:600@90,lie:600");
    zq::sim::MotionScenario s;
    for (int h = 0; h < hours; ++h) s.segments.insert(s.segments.end(), hour.begin(), hour.end());
    s.turnEveryMetres = 20;
    s.seed = 2024;
    return s;
}

// Batches of 64 through one analyser without Reset, as the pipeline feeds it. Only CalcMETs is
// timed. Counters: time per batch in the first and the last hour, the bytes the analyser's lists
// hold (after hour 1, 24 and 168 where the stream is that long, at the end and at most), and
// heap allocations per batch in the last hour.
struct StreamOptions {
    bool bounded = true;
    bool timedWalk = false;  // StartWalk with step-length measurement between turns
};

void runStream(benchmark::State& state, const zq::sim::MotionScenario& scenario, StreamOptions options) {
    for (auto _ : state) {
        zq::motionAnalyserState() = zq::MotionAnalyserState{};
        zq::motionAnalyserState().boundedHistory = options.bounded;
        MotionAnalyser analyser(options.timedWalk, 20, 50, 0);
        analyser.SetPersonInfo(160, 60);
        analyser.Reset();
        analyser.SetAge(20);
        if (options.timedWalk) analyser.StartWalk();
        zq::sim::MotionSimulator sim(scenario);
        constexpr int kBatch = 64;
        std::vector<int> index(kBatch);
        std::vector<double> ax(kBatch), ay(kBatch), az(kBatch), gx(kBatch), gy(kBatch), gz(kBatch);
        const long long batchesPerHour = 3600LL * 50 / kBatch;
        const long long totalBatches = (sim.totalSamples() + kBatch - 1) / kBatch;
        const auto hours = static_cast<std::size_t>(std::max<long long>(1, totalBatches / batchesPerHour));
        std::vector<double> hourSeconds(hours + 1, 0.0);
        std::vector<long long> hourBatches(hours + 1, 0);
        std::map<long long, std::size_t> heldAfterHour;
        std::size_t heldPeak = 0;
        long allocationsLastHour = 0;
        long long batchesLastHour = 0;
        long long batch = 0;
        int next = 0;
        while (!sim.done()) {
            int n = 0;
            for (; n < kBatch && !sim.done(); ++n) {
                auto w = sim.next();
                index[n] = next++;
                ax[n] = zq::motionCount(w.accX);
                ay[n] = zq::motionCount(w.accY);
                az[n] = zq::motionCount(w.accZ);
                gx[n] = w.gyroX;
                gy[n] = w.gyroY;
                gz[n] = w.gyroZ;
            }
            analyser.SetEquipInfo(1);
            const long allocationsBefore = zq::bench::allocationCount();
            auto t0 = std::chrono::steady_clock::now();
            analyser.CalcMETs(index.data(), ax.data(), ay.data(), az.data(), gx.data(), gy.data(), gz.data(), n);
            auto t1 = std::chrono::steady_clock::now();
            const auto h = static_cast<std::size_t>(std::min<long long>(batch / batchesPerHour, static_cast<long long>(hours)));
            hourSeconds[h] += std::chrono::duration<double>(t1 - t0).count();
            ++hourBatches[h];
            if (h + 1 == hours) {
                allocationsLastHour += zq::bench::allocationCount() - allocationsBefore;
                ++batchesLastHour;
            }
            ++batch;
            const std::size_t held = zq::motionAnalyserState().heldBytes();
            heldPeak = std::max(heldPeak, held);
            if (batch % batchesPerHour == 0) heldAfterHour[batch / batchesPerHour] = held;
        }
        const double first = hourSeconds[0] / static_cast<double>(std::max<long long>(1, hourBatches[0]));
        const double last = hourSeconds[hours - 1] / static_cast<double>(std::max<long long>(1, hourBatches[hours - 1]));
        state.counters["first_hour_us_per_batch"] = first * 1e6;
        state.counters["last_hour_us_per_batch"] = last * 1e6;
        state.counters["last_over_first"] = last / first;
        for (long long hour : {1LL, 24LL, 168LL}) {
            if (auto it = heldAfterHour.find(hour); it != heldAfterHour.end())
                state.counters["held_bytes_after_h" + std::to_string(hour)] = static_cast<double>(it->second);
        }
        state.counters["held_bytes_end"] = static_cast<double>(zq::motionAnalyserState().heldBytes());
        state.counters["held_bytes_peak"] = static_cast<double>(heldPeak);
        state.counters["allocs_per_batch_last_hour"] =
            static_cast<double>(allocationsLastHour) / static_cast<double>(std::max<long long>(1, batchesLastHour));
        state.counters["steps"] = analyser.getTotalStep();
        state.counters["true_steps"] = sim.truth().steps;
        state.counters["minutes"] = MotionAnalyser::minuteResultCount();
    }
}

zq::sim::MotionScenario repeated(const char* unit, int times) {
    const auto segments = zq::sim::parseScenario(unit);
    zq::sim::MotionScenario s;
    for (int k = 0; k < times; ++k) s.segments.insert(s.segments.end(), segments.begin(), segments.end());
    s.turnEveryMetres = 20;
    s.seed = 2024;
    return s;
}

// Hours of an active day (one hour repeated).
void BM_MetBatchOverADay(benchmark::State& state) {
    runStream(state, dayScenario(static_cast<int>(state.range(0))), {});
}
// The form that keeps every point, for contrast (six hours are enough to show the growth).
void BM_MetBatchOverADayStraightforward(benchmark::State& state) {
    runStream(state, dayScenario(static_cast<int>(state.range(0))), {.bounded = false});
}
BENCHMARK(BM_MetBatchOverADay)->Arg(24)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MetBatchOverADayStraightforward)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond);

// A week keeping still from the start: standing, sitting or lying (no valley is ever found).
void BM_MetBatchKeepingStillForAWeek(benchmark::State& state) {
    static const char* const postures[] = {"stand", "sit", "lie"};
    const char* posture = postures[state.range(0)];
    state.SetLabel(posture);
    runStream(state, repeated((std::string(posture) + ":3600").c_str(), 168), {});
}
BENCHMARK(BM_MetBatchKeepingStillForAWeek)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond);

// A day of long still stretches between short walks, as an analysis run and as a timed walk
// with step-length measurement (whose minute results and step lengths are its output, and grow).
constexpr const char* kStillDayHour = "stand:1500,walk:180@100,lie:1200,walk:120@115,sit:480,run:60@170,stand:60";
void BM_MetBatchStillStretchesOverADay(benchmark::State& state) { runStream(state, repeated(kStillDayHour, 24), {}); }
void BM_MetBatchStillStretchesTimedWalk(benchmark::State& state) {
    runStream(state, repeated(kStillDayHour, 24), {.timedWalk = true});
}
BENCHMARK(BM_MetBatchStillStretchesOverADay)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MetBatchStillStretchesTimedWalk)->Iterations(1)->Unit(benchmark::kSecond);

// The motion path of one 0.32 s block as the pipeline runs it: GetAccProcessing of the block's 48
// values plus a quarter of a 64-sample CalcMETs batch (timed as four blocks and one batch).
void BM_MotionPathPerBlock(benchmark::State& state) {
    zq::sim::MotionScenario s;
    s.segments = zq::sim::parseScenario("walk:300@110,run:120@170,stand:60");
    s.turnEveryMetres = 20;
    auto sim = zq::sim::simulateMotion(s);
    const std::size_t blocks = sim.samples.size() / 16;
    std::vector<int> acc(blocks * 48);
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < 16; ++i) {
            const auto& w = sim.samples[b * 16 + i];
            acc[b * 48 + i] = zq::motionCount(w.accY);  // engine X: the device's Y
            acc[b * 48 + 16 + i] = zq::motionCount(w.accX);
            acc[b * 48 + 32 + i] = zq::motionCount(w.accZ);
        }
    }
    zq::motionAnalyserState() = zq::MotionAnalyserState{};
    MotionAnalyser analyser(false, 20, 50, 0);
    analyser.SetPersonInfo(160, 60);
    analyser.Reset();
    analyser.SetAge(20);
    auto main = std::make_unique<zq::Main>();
    std::vector<int> index(64);
    std::vector<double> ax(64), ay(64), az(64), gx(64), gy(64), gz(64);
    double out[6];
    std::size_t block = 0;
    int next = 0;
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            const std::size_t b = block % blocks;
            main->GetAccProcessing(acc.data() + b * 48, 48, out, 175, 60, 60);
            for (std::size_t i = 0; i < 16; ++i) {
                const auto& w = sim.samples[b * 16 + i];
                const std::size_t j = static_cast<std::size_t>(k) * 16 + i;
                index[j] = next++;
                ax[j] = zq::motionCount(w.accX);
                ay[j] = zq::motionCount(w.accY);
                az[j] = zq::motionCount(w.accZ);
                gx[j] = w.gyroX;
                gy[j] = w.gyroY;
                gz[j] = w.gyroZ;
            }
            ++block;
        }
        analyser.SetEquipInfo(1);
        analyser.CalcMETs(index.data(), ax.data(), ay.data(), az.data(), gx.data(), gy.data(), gz.data(), 64);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 4);
    // Real time of the blocks processed over the CPU time it took.
    state.counters["x_real_time"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 4 * 0.32, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MotionPathPerBlock);

}  // namespace
