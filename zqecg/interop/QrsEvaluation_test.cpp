#include "zqecg/interop/QrsEvaluation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zq::interop {
namespace {

const std::string kData = ZQ_SHARED_DATA_DIR;

TEST(BeatMatching, ClosestPairsWithinTheWindowAfterTheStart) {
    const std::vector<std::int64_t> ref = {100, 200, 300, 400, 500, 600};
    const std::vector<std::int64_t> det = {
        60,        // before the start: neither counted nor a false positive
        205, 210,  // two detections for one beat: the closer one matches, the other is an FP
        340,       // 40 from 300: outside a window of 30
        399,       // matches 400
        560, 590,  // 600 takes 590; 500 is missed (560 is 60 away)
    };
    const auto c = matchBeats(ref, det, 30, 150);
    EXPECT_EQ(c.tp, 3);  // 200, 400, 600
    EXPECT_EQ(c.fn, 2);  // 300, 500
    EXPECT_EQ(c.fp, 3);  // 210, 340, 560
    EXPECT_NEAR(sensitivity(c), 60.0, 1e-9);
    EXPECT_NEAR(positivePredictivity(c), 50.0, 1e-9);
}

TEST(BeatMatching, ABeatIsNeverUsedTwice) {
    const std::vector<std::int64_t> ref = {100, 110};
    const std::vector<std::int64_t> det = {105};
    const auto c = matchBeats(ref, det, 20, 0);
    EXPECT_EQ(c.tp, 1);
    EXPECT_EQ(c.fn, 1);
    EXPECT_EQ(c.fp, 0);
}

TEST(EngineRun, BeatsArePlacedAtTheirRWave) {
    const auto ev = evaluateRecord(kData + "/mitdb/100", {.skipSeconds = 0});
    EXPECT_GT(ev.counts.tp, 2260);
    EXPECT_LT(ev.heartRateError(), 2.0);
}

void report(const char* db, const std::vector<std::string>& records, MatchCounts& gross, MatchCounts& gated,
            const std::string& ungated) {
    for (const auto& r : records) {
        const auto ev = evaluateRecord(kData + "/" + db + "/" + r);
        std::printf("%s\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\n", ev.name.c_str(), ev.counts.tp, ev.counts.fn, ev.counts.fp,
                    sensitivity(ev.counts), positivePredictivity(ev.counts), ev.heartRateError());
        gross.tp += ev.counts.tp;
        gross.fn += ev.counts.fn;
        gross.fp += ev.counts.fp;
        if (r == ungated) continue;
        gated.tp += ev.counts.tp;
        gated.fn += ev.counts.fn;
        gated.fp += ev.counts.fp;
    }
    std::printf("total\t%d\t%d\t%d\t%.2f\t%.2f\n", gross.tp, gross.fn, gross.fp, sensitivity(gross),
                positivePredictivity(gross));
}

// The guard against faults in the engine: MIT-BIH Arrhythmia records, lead 0, EC57 scoring.
// Record 108 (very large P waves and noise) is reported but not gated.
TEST(ArrhythmiaDatabase, GrossSensitivityAndPositivePredictivity) {
    const std::vector<std::string> records = {"100", "101", "103", "105", "106", "108",
                                              "116", "119", "200", "201", "203", "210"};
    MatchCounts gross, gated;
    report("mitdb", records, gross, gated, "108");
    EXPECT_GE(sensitivity(gated), 99.0);
    EXPECT_GE(positivePredictivity(gated), 99.0);
    EXPECT_EQ(gross.tp + gross.fn, 22537);  // every reference beat after the first 5 minutes
}

// Noise stress: reported, with only a loose floor (the noise is meant to break detectors).
TEST(NoiseStressDatabase, Report) {
    MatchCounts gross, gated;
    report("nstdb", {"118e24", "118e12", "118e06", "118e00"}, gross, gated, "");
    EXPECT_GE(sensitivity(gross), 95.0);
    EXPECT_EQ(gross.tp + gross.fn, 4 * 1916);
}

}  // namespace
}  // namespace zq::interop
