// The block pipeline and the result stage: heart-rate classes, RR change, smoothing, the
// start gate, the MET hand-over, packets and results, on engine outputs set by the test and
// on simulated recorder streams.
#include <gtest/gtest.h>

#include <cmath>

#include "zqecg/motion/MotionAnalyser.h"
#include "zqecg/pipeline/ZqBleProcessor.h"
#include "zqecg/sim/RecorderSimulator.h"

namespace zq {

struct ZqBleProcessorTestAccess {
    static void classify(ZqBleProcessor& p, int h) { p.classifyHeartRate(h); }
    static void rr(ZqBleProcessor& p, int r) { p.updateRRChange(r); }
    static int smooth(ZqBleProcessor& p, int h) { return p.smoothHeartRate(h); }
    static void setPacket(ZqBleProcessor& p, const ZQDevicePacket& packet) { p.devicePacket_ = packet; }
};

namespace {

using Access = ZqBleProcessorTestAccess;

ZqBleProcessor makeProcessor() { return ZqBleProcessor(std::make_shared<ZqBleQueues>()); }

TEST(HeartRateClass, Boundaries) {
    struct Case {
        int h;
        int over, normal, slightly;
    };
    const Case cases[] = {{0, 1, 0, 0},   {49, 1, 0, 0},  {50, 0, 0, 1},  {59, 0, 0, 1},   {60, 0, 1, 0},  {100, 0, 1, 0},
                          {101, 0, 0, 1}, {119, 0, 0, 1}, {120, 1, 0, 0}, {-1, 0, 0, 1}, {-999, 0, 0, 1}};
    for (const Case& c : cases) {
        auto p = makeProcessor();
        Access::classify(p, c.h);
        EXPECT_EQ(p.hrOverSpeedCount(), c.over) << c.h;
        EXPECT_EQ(p.hrNormalCount(), c.normal) << c.h;
        EXPECT_EQ(p.hrSlightlySpeedCount(), c.slightly) << c.h;
    }
}

TEST(RRChange, SequenceStartsWithTheFourthBeatBlock) {
    auto p = makeProcessor();
    Access::rr(p, 0);  // no beat: nothing
    EXPECT_EQ(p.drupRRCount(), 0);
    Access::rr(p, 160);
    Access::rr(p, 160);
    EXPECT_EQ(p.drupRRCount(), 2);
    EXPECT_EQ(p.lastRRInterval(), 0);
    Access::rr(p, 160);
    EXPECT_EQ(p.lastRRInterval(), 800);
    EXPECT_EQ(p.rhythm(), 0);
    EXPECT_EQ(p.normalrhythmia(), 1);
    Access::rr(p, 200);
    EXPECT_EQ(p.lastRRInterval(), 1000);
    EXPECT_EQ(p.rhythm(), 25);
    EXPECT_EQ(p.allorhythmia(), 1);
    Access::rr(p, 180);
    EXPECT_EQ(p.lastRRInterval(), 900);
    EXPECT_EQ(p.rhythm(), -10);
    EXPECT_EQ(p.normalrhythmia(), 2);
    // Truncation toward zero: 1000 -> 1115 ms is 11.5 %, counted as 11 (normal).
    Access::rr(p, 200);
    Access::rr(p, 223);
    EXPECT_EQ(p.rhythm(), 11);
    EXPECT_EQ(p.normalrhythmia(), 4);
}

// Intervals far outside any heart rhythm: milliseconds, difference and product wrap as 32-bit
// integers before the quotient is taken, and the one quotient that does not fit (the most
// negative value over -1) wraps to itself instead of faulting.
TEST(RRChange, WrapsIn32BitArithmetic) {
    struct Case {
        int r;
        int lastRR;  // lastRRInterval after the block
        double rhythm;
    };
    const Case cases[] = {
        // 25 000 000 - 800 = 24 999 200 ms; x 100 wraps to -1 795 047 296; / 800 = -2 243 809.
        {5'000'000, 25'000'000, -2'243'809},
        // 5 x 858 993 459 wraps to -1 ms; -25 000 001 x 100 wraps to 1 794 967 196; / 25 000 000 = 71.
        {858'993'459, -1, 71},
        // 5 x 322 122 547 = 1 610 612 735 ms; (m + 1) x 100 wraps to -2^31; over -1 it stays -2^31.
        {322'122'547, 1'610'612'735, -2147483648.0},
    };
    auto p = makeProcessor();
    for (int i = 0; i < 3; ++i) Access::rr(p, 160);  // lastRRInterval 800
    int counted = p.allorhythmia() + p.normalrhythmia();
    for (const Case& c : cases) {
        Access::rr(p, c.r);
        EXPECT_EQ(p.lastRRInterval(), c.lastRR) << c.r;
        EXPECT_EQ(p.rhythm(), c.rhythm) << c.r;
        EXPECT_EQ(p.allorhythmia() + p.normalrhythmia(), ++counted) << c.r;
    }
    EXPECT_EQ(p.allorhythmia(), 1);  // only the wrapped +71 is 12 % or more
}

TEST(Smoothing, FiveBlockMean) {
    auto p = makeProcessor();
    std::vector<int> got;
    for (int h : {70, 72, 74, 76, 78, 80}) got.push_back(Access::smooth(p, h));
    EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 0, 74, 76}));
    // A zero enters a full window: the mean of the last four rates and 0, truncated.
    EXPECT_EQ(Access::smooth(p, 0), (74 + 76 + 78 + 80 + 0) / 5);
    // Negative rates pass through and leave the window alone.
    EXPECT_EQ(Access::smooth(p, -3), -3);
    EXPECT_EQ(p.currentHeartRateArray().size(), 5u);

    auto q = makeProcessor();
    Access::smooth(q, 70);
    EXPECT_EQ(Access::smooth(q, 0), 0);  // fewer than five entries: 0, window unchanged
    EXPECT_EQ(q.currentHeartRateArray(), (std::vector<int>{70}));
    // Zeros drain a full window to 0 within five blocks.
    auto r = makeProcessor();
    for (int i = 0; i < 5; ++i) Access::smooth(r, 90);
    int g = -1;
    for (int i = 0; i < 5; ++i) g = Access::smooth(r, 0);
    EXPECT_EQ(g, 0);
}

TEST(ProfileText, IntegerValue) {
    const std::pair<const char*, int> cases[] = {{"175abc", 175}, {"", 0}, {"abc", 0}, {" 42", 42}, {"-7", -7},
                                                 {"+8x", 8},       {"99999999999", 2147483647}};
    for (auto [text, v] : cases) EXPECT_EQ(ZqBleProcessor::integerValue(text), v) << text;
}

// A whole recorder stream through the pipeline, collecting every result.
struct Session {
    std::shared_ptr<ZqBleDelegate> delegate = std::make_shared<ZqBleDelegate>();
    ZqBleProcessor processor{std::make_shared<ZqBleQueues>()};
    std::vector<ZQResult> results;
    std::vector<int> offsets;       // processor.currentOffset() at each result
    std::vector<long> notification;  // notification number at each result

    long sent = 0;
    Session() {
        processor.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
        delegate->fetchCalResult = [this](const ZQResult& r) {
            results.push_back(r);
            offsets.push_back(processor.currentOffset());
            notification.push_back(sent);
        };
        processor.setDelegate(delegate);
    }
    void run(sim::RecorderSimulator& rec, double seconds) {
        for (const auto& f : rec.frames(seconds)) {
            ++sent;
            processor.processBleData(f);
        }
    }
};

sim::RecorderOptions flatEcg() {
    sim::RecorderOptions o;
    o.ecg.rAmplitudeMillivolts = 0;
    o.ecg.noiseMillivolts = 0;
    o.ecg.baselineMillivolts = 0;
    return o;
}

TEST(ResultStage, WithoutHeartRateTheGateOpensAfterFiveSeconds) {
    Session s;
    sim::RecorderSimulator rec(flatEcg());
    s.run(rec, 12);
    ASSERT_FALSE(s.results.empty());
    // 126 notifications make more than 5 s; the first block after that is delivered.
    EXPECT_GE(s.notification.front(), 126);
    EXPECT_LE(s.notification.front(), 126 + 6);
    // Blocks before the gate still advanced the MET batches.
    EXPECT_EQ(s.results.front().heartRate, 0);
    EXPECT_EQ(s.results.front().battery, 100);
    // One result per block from then on.
    for (std::size_t i = 1; i < s.offsets.size(); ++i) EXPECT_EQ(s.offsets[i], s.offsets[i - 1] + 1);
    EXPECT_EQ(s.results.front().recordTime, 0);
    EXPECT_EQ(s.results.front().mets, 1.0);  // analyser MET below 1 counts as 1
    EXPECT_EQ(s.results.front().rrInterval, 0);
}

TEST(ResultStage, HeartRateFollowsASimulatedEcg) {
    for (double bpm : {55.0, 72.0, 110.0}) {
        Session s;
        sim::RecorderOptions o;
        o.ecg.heartRate = bpm;
        o.ecg.seed = 5;
        sim::RecorderSimulator rec(o);
        s.run(rec, 90);
        ASSERT_GT(s.results.size(), 200u) << bpm;
        // Results come about every 0.32 s: 90 s of stream give about 280 of them.
        EXPECT_NEAR(static_cast<double>(s.results.size()), 90 / 0.32, 25) << bpm;
        int settled = 0, within = 0;
        for (std::size_t i = 0; i < s.results.size(); ++i) {
            if (s.offsets[i] * 0.32 < 20) continue;
            ++settled;
            within += std::abs(s.results[i].heartRate - bpm) <= 5;
        }
        EXPECT_GT(within, settled * 95 / 100) << bpm;
        EXPECT_NEAR(5.0 * 60000.0 / s.results.back().rrInterval / 5.0, bpm, bpm * 0.15) << bpm;
    }
}

TEST(ResultStage, EnergyAndMetsAndBattery) {
    Session s;
    sim::RecorderOptions o;
    o.batteryStart = 80;
    o.batteryDrainPerHour = 1800;  // one level per two seconds
    sim::RecorderSimulator rec(o);
    s.run(rec, 100);
    ASSERT_FALSE(s.results.empty());
    double lastEnergy = 0;
    int lastBattery = 1000;
    for (const ZQResult& r : s.results) {
        EXPECT_GE(r.totalEnergy, lastEnergy);
        lastEnergy = r.totalEnergy;
        EXPECT_LE(r.battery, lastBattery);
        lastBattery = r.battery;
        EXPECT_EQ(std::round(r.mets * 100), r.mets * 100);  // two decimals
    }
    // Resting: about 1.05 kcal per minute for 60 kg.
    EXPECT_NEAR(lastEnergy, 100.0 / 60.0 * 1.05, 0.2);
    EXPECT_NEAR(s.results.back().battery, 80 - 50, 2);
    // After a minute of samples the minute MET takes over, once re-basing the statistics.
    EXPECT_EQ(s.processor.getMets(), 2);
}

TEST(ResultStage, RecordTimeCountsFromTheRecordingStart) {
    Session s;
    sim::RecorderSimulator rec({});
    s.run(rec, 30);
    ASSERT_FALSE(s.results.empty());
    for (const ZQResult& r : s.results) EXPECT_EQ(r.recordTime, 0);
    int before = s.processor.beforeTime();
    EXPECT_GT(before, 15);
    s.processor.startRecord();
    s.results.clear();
    s.run(rec, 10);
    ASSERT_FALSE(s.results.empty());
    EXPECT_NEAR(static_cast<double>(s.results.back().recordTime), 10, 1);
    EXPECT_EQ(s.processor.beforeTime(), before);

    // Ending the recording drops the run: new statistics, short-form packet, fresh engines.
    auto oldHistory = s.processor.devicePacket()->hrbuffer;
    s.processor.endRecord();
    EXPECT_FALSE(s.processor.devicePacket());
    EXPECT_FALSE(s.processor.hrMotionStatistics());
    EXPECT_EQ(s.processor.adaptor(), nullptr);
    EXPECT_EQ(s.processor.beforeTime(), 0);
    s.results.clear();
    s.run(rec, 2);
    ASSERT_FALSE(s.results.empty());
    EXPECT_EQ(s.results.back().recordTime, 0);
    ASSERT_TRUE(s.processor.devicePacket());
    EXPECT_NE(s.processor.devicePacket()->hrbuffer, oldHistory);
}

// The end of a recording as the Bluetooth manager calls it: summary keys, the sink's end.
struct EndingSink : RecordDataSink {
    std::function<void()> onEnd;
    int ends = 0;
    void writeData(std::span<const std::uint8_t>) override {}
    std::string fileName() override { return "rec-7"; }
    void endRecord() override {
        ++ends;
        if (onEnd) onEnd();
    }
};

TEST(Recording, EndRecordStoresTheLastPacketInTheSummaryAndKeepsOtherKeys) {
    auto store = std::make_shared<MemoryKeyValueStore>();
    store->setObject(nlohmann::json{{"startTime", "1700000000000"}, {"recordCount", "95"}, {"maxhr", "1"}},
                     "ZQLASTRECORDFILE");
    auto sink = std::make_shared<EndingSink>();
    ZqBleProcessor p = makeProcessor();
    p.setUserDefaults(store);
    p.setRecordSink(sink);
    p.startRecord();
    Access::setPacket(p, ZQDevicePacket::DevicePacketWithoffSet(
                             ZQDevicePacketFields{.Maxhr = 131, .Minhr = 58, .AverHR = 77, .Stepnum = 4210}));
    // The summary is stored before the sink hears of the end (the upload reads it).
    nlohmann::json atEnd;
    sink->onEnd = [&] { atEnd = store->objectForKey("ZQLASTRECORDFILE").value_or(nlohmann::json()); };
    p.endRecord();
    const nlohmann::json want{{"startTime", "1700000000000"}, {"recordCount", "95"}, {"fileName", "rec-7"},
                              {"minhr", "58"}, {"maxhr", "131"}, {"avghr", "77"}, {"realWalkDis", "4210"}};
    EXPECT_EQ(store->objectForKey("ZQLASTRECORDFILE"), want);
    EXPECT_EQ(atEnd, want);
    EXPECT_EQ(sink->ends, 1);
    EXPECT_FALSE(p.isRecording());

    // Again right away: no packet, so zeros; without a summary (or with a damaged one) a new one.
    p.endRecord();
    EXPECT_EQ(store->objectForKey("ZQLASTRECORDFILE")->at("maxhr"), "0");
    EXPECT_EQ(store->objectForKey("ZQLASTRECORDFILE")->at("startTime"), "1700000000000");
    for (const nlohmann::json& stored : {nlohmann::json(), nlohmann::json("garbage"), nlohmann::json::array()}) {
        if (stored.is_null()) store->removeObjectForKey("ZQLASTRECORDFILE");
        else store->setObject(stored, "ZQLASTRECORDFILE");
        p.endRecord();
        EXPECT_EQ(*store->objectForKey("ZQLASTRECORDFILE"),
                  (nlohmann::json{{"fileName", "rec-7"}, {"minhr", "0"}, {"maxhr", "0"}, {"avghr", "0"}, {"realWalkDis", "0"}}))
            << stored;
    }
}

TEST(Recording, HostMayStartTheNextRecordingFromTheRecordEnd) {
    // The sink's end calls out (upload hand-over); a host that starts or ends again from there
    // finds the run already ended and nothing half done.
    Session s;
    auto sink = std::make_shared<EndingSink>();
    s.processor.setRecordSink(sink);
    sim::RecorderSimulator rec({});
    s.processor.startRecord();
    s.run(rec, 12);
    ASSERT_TRUE(s.processor.devicePacket());
    int nested = 0;
    sink->onEnd = [&] {
        EXPECT_FALSE(s.processor.devicePacket());
        EXPECT_EQ(s.processor.adaptor(), nullptr);
        if (nested++ == 0) s.processor.endRecord();
        s.processor.startRecord();
    };
    s.processor.endRecord();
    EXPECT_EQ(sink->ends, 2);
    EXPECT_TRUE(s.processor.isRecording());
    s.results.clear();
    s.run(rec, 3);
    ASSERT_FALSE(s.results.empty());
    EXPECT_GE(s.results.back().recordTime, 0);
}

TEST(Recording, EndRecordFromTheResultCallbackOrDestroyingTheProcessorFromTheSink) {
    // Ended from inside a result: the summary holds that result's packet, the sink hears of the
    // end once, the block finishes on an ended run.
    auto store = std::make_shared<MemoryKeyValueStore>();
    auto sink = std::make_shared<EndingSink>();
    auto processor = std::make_unique<ZqBleProcessor>(std::make_shared<ZqBleQueues>());
    processor->setUserDefaults(store);
    processor->setRecordSink(sink);
    auto delegate = std::make_shared<ZqBleDelegate>();
    int results = 0;
    std::optional<int> stepsAtEnd;
    delegate->fetchCalResult = [&](const ZQResult& r) {
        if (++results == 40) {
            stepsAtEnd = r.totalStep;
            processor->endRecord();
        }
    };
    processor->setDelegate(delegate);
    processor->startRecord();
    sim::RecorderSimulator rec({});
    for (const auto& f : rec.frames(20)) processor->processBleData(f);
    ASSERT_TRUE(stepsAtEnd);
    EXPECT_EQ(sink->ends, 1);
    EXPECT_EQ(store->objectForKey("ZQLASTRECORDFILE")->at("realWalkDis"), std::to_string(std::max(*stepsAtEnd, 0)));
    EXPECT_FALSE(processor->isRecording());

    // The host drops the processor while the sink ends the record: nothing touches it after.
    sink->onEnd = [&] { processor.reset(); };
    processor->startRecord();
    processor->endRecord([](const std::optional<ZQDevicePacket>&) { ADD_FAILURE() << "hook after destruction"; });
    EXPECT_FALSE(processor);
    EXPECT_EQ(sink->ends, 2);
}

TEST(ResultStage, PacketsShareTheRunHistory) {
    Session s;
    sim::RecorderSimulator rec({});
    s.run(rec, 20);
    ASSERT_GE(s.results.size(), 2u);
    const ZQDevicePacket& p = *s.processor.devicePacket();
    ASSERT_TRUE(p.hrbuffer);
    EXPECT_EQ((*p.hrbuffer)[static_cast<std::size_t>(p.offset)], p.heartRate);
    EXPECT_EQ(p.walkDis, 0);
    EXPECT_EQ(p.realWalkDis, 0);
    EXPECT_EQ(p.abnStates, 0);
    EXPECT_EQ(p.activityTag, s.results.back().motionState);
}

TEST(ResultStage, WithoutADelegateTheRunGoesOn) {
    ZqBleProcessor p(std::make_shared<ZqBleQueues>());
    p.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
    auto d = std::make_shared<ZqBleDelegate>();  // lacks fetchCalResult
    p.setDelegate(d);
    sim::RecorderSimulator rec({});
    for (const auto& f : rec.frames(20)) p.processBleData(f);
    EXPECT_TRUE(p.devicePacket());
    EXPECT_GT(p.currentOffset(), 50);
}

TEST(ResultStage, EmptyListChangesNothing) {
    auto p = makeProcessor();
    p.processData({});
    EXPECT_EQ(p.currentOffset(), 0);
    EXPECT_EQ(p.adaptor(), nullptr);
}

TEST(ResultStage, ProfileReachesTheAnalyser) {
    Session s;
    s.processor.setProfileSource([] { return ProfileTexts{"175cm", "80", std::nullopt}; });
    sim::RecorderSimulator rec({});
    s.run(rec, 2);
    EngineScope engines(s.processor.engineContext());
    ASSERT_TRUE(adaptorEngines().motionAnalyserObject);
    EXPECT_EQ(adaptorEngines().motionAnalyserObject->getHeight(), 175);
    EXPECT_EQ(adaptorEngines().motionAnalyserObject->getWeight(), 80);
    EXPECT_EQ(motionAnalyserState()._age, 20);
}

}  // namespace
}  // namespace zq
