/*
 * Runs the adaptor on real engines: sharing and replacing them, figures after a reset, the minute
 * window on resting samples, step increments on a simulated walk, and block calls on lent arrays.
 * The engines belong to the engine context and can outlive an adaptor, so each test calls
 * reInitWithEnableStepReCal after constructing one; the constructor alone would take over whatever
 * engines an earlier test left behind.
 */
#include "zqecg/pipeline/ZQAlgorithmAdaptor.h"

#include <gtest/gtest.h>

#include <numeric>

#include "zqecg/motion/MotionAnalyser.h"
#include "zqecg/sim/MotionSimulator.h"
#include "zqecg/sim/Scenario.h"

namespace zq {
namespace {

// The index is taken by reference so that numbering runs on from batch to batch. A constant 512 on
// one axis is one g, as from a sensor at rest.
std::vector<ZQMotionAnalyserAccGryData> restingBatch(int& index, int n = 64) {
    std::vector<ZQMotionAnalyserAccGryData> b;
    for (int i = 0; i < n; ++i) b.push_back({index++, 512, 0, 0, 0, 0, 0});
    return b;
}

TEST(Adaptor, FreshEnginesPerPipelineAdaptor) {
    ZQAlgorithmAdaptor a(false, 20);
    // A copy of the struct, not a reference: its shared pointers keep the old engines alive, so a
    // new engine cannot land at an old address and spoil the comparison below.
    auto before = adaptorEngines();
    ZQAlgorithmAdaptor::reInitWithEnableStepReCal(false, 20);
    EXPECT_NE(adaptorEngines().zqylObject, before.zqylObject);
    EXPECT_NE(adaptorEngines().motionAnalyserObject, before.motionAnalyserObject);
    // A second adaptor shares the engines that exist.
    auto now = adaptorEngines();
    ZQAlgorithmAdaptor b(false, 20);
    EXPECT_EQ(adaptorEngines().zqylObject, now.zqylObject);
    EXPECT_EQ(adaptorEngines().motionAnalyserObject, now.motionAnalyserObject);
}

TEST(Adaptor, CalcInfoAfterReset) {
    ZQAlgorithmAdaptor a(false, 20);
    ZQAlgorithmAdaptor::reInitWithEnableStepReCal(false, 20);
    a.setPersonInfo(170, 70);
    a.reset();
    ZQCalcResult c = a.getCalcInfo();
    EXPECT_EQ(c.mets, 1.0);
    EXPECT_EQ(c.totalStep, 0);
    EXPECT_EQ(c.totalDistance, 0);
    adaptorEngines().motionAnalyserObject->setMotionState(2);
    EXPECT_EQ(a.getCalcInfo().motionStateDesc, "站/坐");
    // setAge(0) leaves the analyser's age alone.
    a.setAge(33);
    a.setAge(0);
    EXPECT_EQ(motionAnalyserState()._age, 33);
}

TEST(Adaptor, MinuteWindowOfStepsAndSamples) {
    ZQAlgorithmAdaptor a(false, 20);
    ZQAlgorithmAdaptor::reInitWithEnableStepReCal(false, 20);
    a.setPersonInfo(160, 60);
    a.reset();
    int index = 0;
    // 60 calls of 64 samples make 3840, well past the full minute, which shows that both sizes
    // then stay put.
    for (int call = 1; call <= 60; ++call) {
        a.setEquipInfo(1);
        a.calcMETs(restingBatch(index));
        std::size_t samples = a.metsDataTemp().size();
        if (call < 47) {
            EXPECT_EQ(samples, static_cast<std::size_t>(call) * 64);
            EXPECT_EQ(a.stepTemp().size(), static_cast<std::size_t>(call));
        } else {
            // The 47th call reaches 3008 samples; from then on 46 increments are kept.
            EXPECT_EQ(samples, 3008u);
            EXPECT_EQ(a.stepTemp().size(), 46u);
        }
        double m = a.getMinuteMets();
        if (samples < 3000) {
            EXPECT_EQ(m, -1);
        } else {
            int k = std::accumulate(a.stepTemp().begin(), a.stepTemp().end(), 0);
            // Exact equality holds because the operations run in the same order as in
            // getMinuteMets.
            EXPECT_EQ(m, MotionAnalyser::GetMets(MotionAnalyser::getAvgStepDistance() * k / 60.0, 0.0));
        }
    }
    EXPECT_EQ(a.lastTotalStep(), adaptorEngines().motionAnalyserObject->getTotalStep());
    a.startWalk();
    EXPECT_TRUE(a.metsDataTemp().empty());
    EXPECT_TRUE(a.stepTemp().empty());
}

// stepTemp holds one increment of the analyser's step total per batch, on a simulated walk.
TEST(Adaptor, StepIncrementsPerBatch) {
    ZQAlgorithmAdaptor a(false, 20);
    ZQAlgorithmAdaptor::reInitWithEnableStepReCal(false, 20);
    a.setPersonInfo(170, 65);
    a.reset();
    sim::MotionScenario scenario;
    // At 50 samples a second, 40 s are 2000 samples or 32 batches, fewer than the 47 at which the
    // adaptor starts to drop increments, so stepTemp still has one for each batch.
    scenario.segments = sim::parseScenario("walk:40@110");
    sim::MotionSimulator walk(scenario);
    std::vector<int> totals;
    int index = 0;
    while (!walk.done()) {
        std::vector<ZQMotionAnalyserAccGryData> batch;
        for (int i = 0; i < 64; ++i, ++index) {
            MotionWords w = walk.next();
            // Shifting right by 5 brings 16-bit words down to 11-bit counts, for example 16384 to
            // 512, one g; the gyroscope words go in unshifted.
            batch.push_back({index, w.accX >> 5, w.accY >> 5, w.accZ >> 5, w.gyroX, w.gyroY, w.gyroZ});
        }
        a.setEquipInfo(1);
        a.calcMETs(batch);
        totals.push_back(adaptorEngines().motionAnalyserObject->getTotalStep());
    }
    ASSERT_EQ(a.stepTemp().size(), totals.size());
    int increments = 0;
    for (std::size_t i = 0; i < totals.size(); ++i) {
        // The first increment is compared with the whole total, since a new adaptor counts from 0.
        EXPECT_EQ(a.stepTemp()[i], totals[i] - (i ? totals[i - 1] : 0)) << i;
        increments += a.stepTemp()[i] != 0;
    }
    EXPECT_GT(totals.back(), 40);  // a walk of 40 s at 110 steps per minute
    EXPECT_GT(increments, 5);
    EXPECT_EQ(a.lastTotalStep(), totals.back());
}

TEST(Adaptor, LentArraysAndTheBeatOperation) {
    ZQAlgorithmAdaptor a(false, 20);
    ZQAlgorithmAdaptor::reInitWithEnableStepReCal(false, 20);
    int ecg[64];
    std::fill(std::begin(ecg), std::end(ecg), 2048);
    // Nonzero starting values show which entries the engine writes.
    int out[3] = {-5, 7, 9};
    a.setEcgInputData(ecg);
    a.setEcgOutputData(out);
    a.ecgProcess();
    EXPECT_EQ(out[0], 0);  // no heart rate yet
    EXPECT_EQ(out[1], 7);  // no beat: left as they were
    EXPECT_EQ(out[2], 9);
    int acc[48] = {};
    for (int i = 16; i < 32; ++i) acc[i] = 512;
    double accOut[6] = {};
    a.setAccInputData(acc);
    a.setAccOutputData(accOut);
    a.accProcess();
    int gx[16] = {}, gy[16] = {}, gz[16] = {};
    a.setGayXData(gx);
    a.setGayYData(gy);
    a.setGayZData(gz);
    // The engine and all three arrays are set, so this 0 comes from the engine and not from the
    // guard in gyrProcess.
    EXPECT_EQ(a.gyrProcess(), 0);

    int type = 3, match = 4;
    EXPECT_EQ(a.beatDetectAndClassifyWithEcgSample(2048, &type, &match), 0);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(match, 4);
    auto minutes = a.getMinuteResult();
    EXPECT_EQ(minutes.size(), 6u);
}

}  // namespace
}  // namespace zq
