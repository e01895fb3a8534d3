// The clinical layer on the processor: off by default, and switched on it changes no result.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/platform/KeyValueStore.h"
#include "zqecg/sim/SessionSimulator.h"

namespace zq {
namespace {

// Plays 60 + 120 + 60 = 240 s of simulated wear into memory; an empty notification marks the
// session's end. Each call simulates afresh, so comparing two runs relies on equal options giving
// equal bytes.
std::vector<std::vector<std::uint8_t>> clinicalSession() {
    sim::SessionOptions o;
    o.motion.segments = sim::parseScenario("stand:60,walk:120@100,stand:60");
    o.motion.seed = 5;
    o.restingHeartRate = 70;
    o.pvcProbability = 0.05;
    sim::SessionSimulator session(o);
    std::vector<std::vector<std::uint8_t>> out;
    for (auto n = session.nextNotification(); !n.empty(); n = session.nextNotification()) out.push_back(std::move(n));
    return out;
}

struct ClinicalRun {
    std::vector<std::string> results;
    std::vector<clinical::ClinicalBeat> beats;
    std::vector<clinical::SecondQuality> seconds;
    clinical::BeatCounts summary;
};

// Feeds one whole session through a fresh processor, so the two runs share no engine or queue
// state. The processor holds the delegate only weakly: the local pointer must live until the
// feeding is done.
ClinicalRun run(bool clinicalOn) {
    ZqBleProcessor p(std::make_shared<ZqBleQueues>());
    p.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
    p.setProfileSource([] { return ProfileTexts{"175", "70", "40"}; });
    auto delegate = std::make_shared<ZqBleDelegate>();
    ClinicalRun out;
    delegate->fetchCalResult = [&](const ZQResult& r) {
        char buf[200];
        // %a writes floating-point values in hexadecimal without rounding, so comparing the texts
        // also catches a difference in the last bit.
        std::snprintf(buf, sizeof buf, "%lld %a %d %d %d %d %a %d", static_cast<long long>(r.recordTime), r.mets,
                      r.heartRate, r.stepFrequence, r.totalStep, r.motionState, static_cast<double>(r.rhythm),
                      r.rrInterval);
        out.results.push_back(buf);
    };
    p.setDelegate(delegate);
    EXPECT_FALSE(p.clinicalAnalysisEnabled());
    if (clinicalOn) {
        p.setClinicalAnalysisEnabled(true);
        p.setClinicalObservers([&](const clinical::ClinicalBeat& b) { out.beats.push_back(b); },
                               [&](const clinical::SecondQuality& q) { out.seconds.push_back(q); });
    }
    for (const auto& n : clinicalSession()) p.processBleData(n);
    // Clinical output trails its samples by about 7 s, so without this call only some 233 of the
    // 240 seconds would arrive.
    p.finishClinicalAnalysis();  // the last seconds too
    out.summary = p.clinicalSummary();
    return out;
}

TEST(ZqBleProcessorClinical, OffByDefaultAndOnChangesNoResult) {
    const ClinicalRun off = run(false), on = run(true);
    // Keeps the comparison below from passing on two empty or very short lists.
    ASSERT_GT(off.results.size(), 500u);
    EXPECT_EQ(off.results, on.results);
    EXPECT_TRUE(off.beats.empty());
    EXPECT_EQ(off.summary.beats(), 0);

    // About 240 s of stream, every second of it once the layer is finished; some premature
    // ventricular beats.
    EXPECT_GE(on.seconds.size(), 238u);
    EXPECT_LE(on.seconds.size(), 241u);
    EXPECT_GT(on.beats.size(), 200u);
    // Seconds must arrive in order, with no gap or repeat.
    for (std::size_t i = 1; i < on.seconds.size(); ++i) EXPECT_EQ(on.seconds[i].second, on.seconds[i - 1].second + 1);
    EXPECT_EQ(on.summary.quality.seconds(), static_cast<std::int64_t>(on.seconds.size()));
    EXPECT_GT(on.summary.byClass[2], 0);
    // The bounds lie loosely around the simulated 0.05 chance of a premature beat, about 5 in 100.
    EXPECT_GT(on.summary.vebBurden(), 1.0);
    EXPECT_LT(on.summary.vebBurden(), 12.0);
}

TEST(ZqBleProcessorClinical, AnObserverMaySwitchTheLayerOff) {
    ZqBleProcessor p(std::make_shared<ZqBleQueues>());
    p.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
    p.setClinicalAnalysisEnabled(true);
    int seen = 0;
    p.setClinicalObservers({}, [&](const clinical::SecondQuality&) {
        ++seen;
        // Drops the layer while one of its own outputs is being delivered; the rest of the stream
        // must still run through.
        p.setClinicalAnalysisEnabled(false);
    });
    for (const auto& n : clinicalSession()) p.processBleData(n);
    // At least one, not exactly one: seconds handed out together with the first may still arrive.
    EXPECT_GE(seen, 1);
    EXPECT_FALSE(p.clinicalAnalysisEnabled());
}

}  // namespace
}  // namespace zq
