// Whole simulated recorder sessions through the pipeline: the results a user sees against the
// simulator's truth.
#include <gtest/gtest.h>

#include <cmath>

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

INSTANTIATE_TEST_SUITE_P(Seeds, MixedSession, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace zq
