// Motion engines: the cost of a MET batch over a day without reset (first hour against last hour,
// and the analyser's memory), and the motion path of one 0.32 s block against real time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

// 24 simulated hours in batches of 64 through one analyser without Reset. Only CalcMETs is timed.
void runDay(benchmark::State& state, bool bounded) {
    const int hours = static_cast<int>(state.range(0));
    for (auto _ : state) {
        zq::motionAnalyserState() = zq::MotionAnalyserState{};
        zq::motionAnalyserState().boundedHistory = bounded;
        MotionAnalyser analyser(false, 20, 50, 0);
        analyser.SetPersonInfo(160, 60);
        analyser.Reset();
        analyser.SetAge(20);
        zq::sim::MotionSimulator sim(dayScenario(hours));
        constexpr int kBatch = 64;
        std::vector<int> index(kBatch);
        std::vector<double> ax(kBatch), ay(kBatch), az(kBatch), gx(kBatch), gy(kBatch), gz(kBatch);
        const long long batchesPerHour = 3600LL * 50 / kBatch;
        std::vector<double> hourSeconds(static_cast<std::size_t>(hours) + 1, 0.0);
        std::vector<long long> hourBatches(static_cast<std::size_t>(hours) + 1, 0);
        std::size_t heldAfterFirstHour = 0, heldPeak = 0;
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
            auto t0 = std::chrono::steady_clock::now();
            analyser.CalcMETs(index.data(), ax.data(), ay.data(), az.data(), gx.data(), gy.data(), gz.data(), n);
            auto t1 = std::chrono::steady_clock::now();
            auto h = static_cast<std::size_t>(std::min<long long>(batch / batchesPerHour, hours));
            hourSeconds[h] += std::chrono::duration<double>(t1 - t0).count();
            ++hourBatches[h];
            ++batch;
            heldPeak = std::max(heldPeak, zq::motionAnalyserState().heldBytes());
            if (batch == batchesPerHour) heldAfterFirstHour = zq::motionAnalyserState().heldBytes();
        }
        const double first = hourSeconds[0] / static_cast<double>(hourBatches[0]);
        const auto lastHour = static_cast<std::size_t>(hours - 1);
        const double last = hourSeconds[lastHour] / static_cast<double>(hourBatches[lastHour]);
        state.counters["first_hour_us_per_batch"] = first * 1e6;
        state.counters["last_hour_us_per_batch"] = last * 1e6;
        state.counters["last_over_first"] = last / first;
        state.counters["held_bytes_after_hour_1"] = static_cast<double>(heldAfterFirstHour);
        state.counters["held_bytes_end"] = static_cast<double>(zq::motionAnalyserState().heldBytes());
        state.counters["held_bytes_peak"] = static_cast<double>(heldPeak);
        state.counters["steps"] = analyser.getTotalStep();
        state.counters["true_steps"] = sim.truth().steps;
    }
}

void BM_MetBatchOverADay(benchmark::State& state) { runDay(state, true); }
void BM_MetBatchOverADayStraightforward(benchmark::State& state) { runDay(state, false); }
BENCHMARK(BM_MetBatchOverADay)->Arg(24)->Iterations(1)->Unit(benchmark::kSecond);
// The form that keeps every point, for contrast (six hours are enough to show the growth).
BENCHMARK(BM_MetBatchOverADayStraightforward)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond);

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
