// Whole simulated recorder sessions through the pipeline: the results a user sees against the
// simulator's truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/sim/SessionSimulator.h"

namespace zq {
namespace {

struct Delivered {
    ZQResult result;
    double time;  // seconds of signal at the end of the block
};

struct SessionRun {
    std::vector<Delivered> results;
    sim::SessionTruth truth;
    int minBatteryByte = 1000;
};

// Feeds every notification (45-byte ones included); starts a recording at recordAt seconds.
SessionRun runSession(const sim::SessionOptions& options, double recordAt = -1) {
    SessionRun run;
    ZqBleProcessor p(std::make_shared<ZqBleQueues>());
    p.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
    auto delegate = std::make_shared<ZqBleDelegate>();
    delegate->fetchCalResult = [&](const ZQResult& r) { run.results.push_back({r, p.currentOffset() * 0.32}); };
    p.setDelegate(delegate);
    sim::SessionSimulator session(options);
    long frames = 0;
    for (auto n = session.nextNotification(); !n.empty(); n = session.nextNotification()) {
        if (n.size() == 64) {
            ++frames;
            // Frames taken lag five notifications behind; the battery seen is that of taken frames.
            if (frames > 5) run.minBatteryByte = std::min(run.minBatteryByte, static_cast<int>(n[0]));
        }
        if (recordAt >= 0 && frames * 0.06 >= recordAt && !p.isRecording()) p.startRecord();
        p.processBleData(n);
    }
    run.truth = session.truth();
    return run;
}

sim::SessionOptions mixedSession(std::uint64_t seed) {
    sim::SessionOptions o;
    o.motion.segments = sim::parseScenario("stand:60,walk:180@105,sit:60,walk:120@120,lie:90,stand:90");
    o.motion.turnEveryMetres = 20;
    o.motion.seed = seed;
    o.shortNotificationEvery = 25;
    return o;
}

class MixedSession : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(MixedSession, ResultsFollowTheTruth) {
    SessionRun run = runSession(mixedSession(GetParam()), 300);
    const auto& truth = run.truth;
    ASSERT_GT(truth.shortNotifications, 10);  // they were sent and changed nothing below
    ASSERT_FALSE(run.results.empty());

    // One result per block from the gate on: 600 s are 1875 blocks.
    EXPECT_LT(run.results.front().time, 5.5);
    for (std::size_t i = 1; i < run.results.size(); ++i)
        ASSERT_NEAR(run.results[i].time - run.results[i - 1].time, 0.32, 1e-9);
    EXPECT_NEAR(static_cast<double>(run.results.size()), 600 / 0.32, 20);

    // Heart rate, where the true rate has settled (no change of more than 2 bpm in 20 s).
    int compared = 0, within = 0;
    for (const Delivered& d : run.results) {
        auto s = static_cast<std::size_t>(d.time);
        if (s < 20 || s >= truth.heartRate.size()) continue;
        if (std::fabs(truth.heartRate[s] - truth.heartRate[s - 20]) > 2) continue;
        ++compared;
        within += std::fabs(d.result.heartRate - truth.heartRate[s]) <= 5;
    }
    ASSERT_GT(compared, 500);
    EXPECT_GT(within, compared * 9 / 10) << within << " of " << compared;

    // Steps within a few per cent; motion states where the activity is steady.
    const ZQResult& last = run.results.back().result;
    EXPECT_NEAR(last.totalStep, truth.motion.steps, truth.motion.steps * 0.05);
    EXPECT_GT(last.turnCount, 0);
    int states = 0, agreed = 0;
    for (const Delivered& d : run.results) {
        auto s = static_cast<std::size_t>(d.time);
        if (s < 10 || s + 10 >= truth.motion.activity.size()) continue;
        if (truth.motion.activity[s - 10] != truth.motion.activity[s + 10]) continue;
        ++states;
        agreed += d.result.motionState == truth.motion.activity[s];
    }
    EXPECT_GT(agreed, states * 85 / 100) << agreed << " of " << states;

    // Record time counts from the recording's start; battery and energy never go back.
    double lastEnergy = 0;
    for (const Delivered& d : run.results) {
        if (d.time < 299.5) {
            EXPECT_EQ(d.result.recordTime, 0) << d.time;
        }
        EXPECT_GE(d.result.totalEnergy, lastEnergy);
        lastEnergy = d.result.totalEnergy;
    }
    EXPECT_NEAR(static_cast<double>(last.recordTime), 300, 2);
    EXPECT_EQ(last.battery, run.minBatteryByte);
    EXPECT_GT(last.totalEnergy, 10 * 1.05);  // more than resting for ten minutes
}

INSTANTIATE_TEST_SUITE_P(Seeds, MixedSession, ::testing::Values(1u, 2u, 3u),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

std::int32_t truncated(double x) { return static_cast<std::int32_t>(x); }

// Every delivered block: the packet carries the run's statistics and the block's MET analyser
// figures in the places the result stage puts them, and the result carries the packet's. The
// training zone is applied, so the three zone times differ, and the walk is long enough for
// the one-minute MET to take over.
TEST(ResultStage, PacketAndResultCarryTheStatisticsAndTheBlockFigures) {
    auto defaults = std::make_shared<MemoryKeyValueStore>();
    defaults->setObject("85", "key_train_aerobic_max_heartrate");
    defaults->setObject("70", "key_train_aerobic_min_heartrate");
    ZqBleProcessor p(std::make_shared<ZqBleQueues>());
    p.setUserDefaults(defaults);
    p.setLimitHr(true);

    int delivered = 0, minuteMetBlocks = 0, steppingBlocks = 0;
    bool sawLow = false, sawTop = false, sawIn = false;
    auto delegate = std::make_shared<ZqBleDelegate>();
    delegate->fetchCalResult = [&](const ZQResult& r) {
        ++delivered;
        EngineScope engines(p.engineContext());  // callbacks run in the host's context
        ASSERT_TRUE(p.devicePacket() && p.hrMotionStatistics() && p.adaptor());
        const ZQDevicePacket& k = *p.devicePacket();
        const ZQHRMotionstatistics& s = *p.hrMotionStatistics();
        const ZQCalcResult& c = p.lastCalcResult();

        EXPECT_EQ(k.offset, p.currentOffset());
        EXPECT_EQ(k.heartRate, p.heartRate());
        EXPECT_EQ(std::make_tuple(k.maxhr, k.minhr, k.averhr), std::make_tuple(s.maxHR, s.minHR, truncated(s.averHR)));
        EXPECT_EQ(std::make_tuple(k.maxmotionhr, k.minmotionhr, k.avermotionhr),
                  std::make_tuple(s.maxmotionhr, s.minmotionhr, truncated(s.avermotionhr)));
        EXPECT_EQ(std::make_tuple(k.maxstatichr, k.minstatichr, k.averstatichr),
                  std::make_tuple(s.maxstatichr, s.minstatichr, truncated(s.averstatichr)));
        EXPECT_EQ(k.abnStates, 0);
        EXPECT_EQ(k.activityTag, c.motionState);
        EXPECT_EQ(std::make_tuple(k.lieTime, k.stationTime, k.stepTime, k.runTime),
                  std::make_tuple(s.lieTime, s.stationTime, s.stepTime, s.runTime));
        EXPECT_EQ(std::make_tuple(k.motiontime, k.topmotionhrtime, k.lowmotionhrtime, k.timeproportion),
                  std::make_tuple(truncated(s.motiontime), truncated(s.topmotionhrtime),
                                  truncated(s.lowmotionhrtime), s.timeproportion));
        const double minuteMet = p.adaptor()->getMinuteMets();
        EXPECT_EQ(k.intensity, minuteMet == -1 ? std::max(c.mets, 1.0) : minuteMet);
        minuteMetBlocks += minuteMet != -1;
        EXPECT_EQ(std::make_tuple(k.maxMET, k.minMET, k.averMET, k.totalMET),
                  std::make_tuple(s.maxMET, s.minMET, s.averMET, static_cast<float>(s.totalMET)));
        EXPECT_EQ(k.energy, c.totalEnergy);
        EXPECT_EQ(k.totalenergy, s.totalenergy);
        EXPECT_EQ(k.stepRate, truncated(c.stepFrequence * 60.0));
        EXPECT_EQ(k.stepnum, truncated(s.stepCount));
        EXPECT_EQ(std::make_tuple(k.metsltoet3, k.metsltoet5, k.metsltoet8, k.metsgt8),
                  std::make_tuple(s.metsltoet3, s.metsltoet5, s.metsltoet8, s.metsgt8));
        EXPECT_EQ(k.walkDis, 0);  // the pipeline passes no turn flag
        EXPECT_EQ(k.realWalkDis, 0);

        EXPECT_EQ(r.heartRate, k.heartRate);
        EXPECT_EQ(r.stepFrequence, k.stepRate);
        EXPECT_EQ(r.totalStep, k.stepnum);
        EXPECT_LE(std::fabs(r.mets - k.intensity), 0.005 + 1e-12);
        EXPECT_DOUBLE_EQ(r.mets * 100, std::round(r.mets * 100));  // two decimals
        EXPECT_EQ(r.rrInterval, p.lastRRInterval());
        EXPECT_EQ(r.rhythm, static_cast<float>(p.rhythm()));
        EXPECT_EQ(r.turnCount, c.turnCount);
        EXPECT_EQ(r.totalEnergy, static_cast<double>(k.totalenergy));
        EXPECT_EQ(r.motionState, k.activityTag);
        EXPECT_EQ(r.battery, p.currentBattery());
        EXPECT_EQ(r.recordTime, 0);
        EXPECT_EQ(p.beforeTime(), k.motiontime + k.topmotionhrtime + k.lowmotionhrtime);

        steppingBlocks += k.stepRate > 0;
        sawLow = sawLow || k.lowmotionhrtime > 0;
        sawTop = sawTop || k.topmotionhrtime > 0;
        sawIn = sawIn || k.motiontime > 0;
    };
    p.setDelegate(delegate);

    sim::SessionOptions o;
    o.motion.segments = sim::parseScenario("lie:40,walk:120@115,stand:20");
    o.motion.seed = 4;
    sim::SessionSimulator session(o);
    for (auto n = session.nextNotification(); !n.empty(); n = session.nextNotification()) p.processBleData(n);

    EXPECT_GT(delivered, 500);
    EXPECT_GT(minuteMetBlocks, 100);
    EXPECT_GT(steppingBlocks, 100);
    EXPECT_TRUE(sawLow && sawTop && sawIn);
    EXPECT_EQ(p.getMets(), 2);
}

}  // namespace
}  // namespace zq
