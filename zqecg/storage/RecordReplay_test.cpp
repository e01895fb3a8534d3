/*
 * Checks replays by feeding one simulated session through them and comparing the results as JSON
 * rows, so a difference in a written member shows up as a differing string. The yardstick is
 * either a processor wired by hand or another replay fed the same frames. Further tests cover the
 * profile, the summary store, reading from a file with stray bytes in it, and decoding without
 * analysis.
 */
#include "zqecg/storage/RecordReplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "zqecg/pipeline/ResultRows.h"
#include "zqecg/platform/UserDefaultsKeys.h"
#include "zqecg/sim/SessionSimulator.h"

namespace zq {
namespace {

// A session with every motion state and some premature beats, 45-byte notifications off.
const std::vector<DeviceFrame>& replayFrames() {
    // Built once, on the first call, and shared by the tests; the simulation is not repeated for
    // each replay.
    static const std::vector<DeviceFrame> frames = [] {
        sim::SessionOptions o;
        o.motion.segments = sim::parseScenario("stand:15,walk:25@110,run:20@170,lie:15");
        o.motion.seed = 11;
        o.pvcProbability = 0.05;
        o.shortNotificationEvery = 0;
        sim::SessionSimulator s(o);
        std::vector<DeviceFrame> out;
        // An empty notification marks the end of the session. The copy into the fixed-size frame
        // needs notifications no longer than a frame, which is why the short ones are merely
        // switched off above and not handled here.
        for (auto n = s.nextNotification(); !n.empty(); n = s.nextNotification()) {
            DeviceFrame f;
            std::copy(n.begin(), n.end(), f.begin());
            out.push_back(f);
        }
        return out;
    }();
    return frames;
}

// Each result as its JSONL row (every member, and where its block ends).
std::vector<std::string> rowsOf(RecordReplay& replay, const std::vector<DeviceFrame>& frames) {
    std::vector<std::string> rows;
    // The observer stays set after this function returns and refers to its local rows, so a replay
    // passed in here must not be fed again without a new observer.
    replay.onResult([&](const ZQResult& r) {
        rows.emplace_back();
        appendResultJson(rows.back(), r, replay.blockEndSeconds());
    });
    for (const auto& f : frames) replay.feed(f);
    return rows;
}

TEST(RecordReplay, GivesWhatAProcessorOfItsOwnWithTheDefaultProfileGives) {
    // The set-up by hand that the replay stands for.
    ZqBleProcessor processor(std::make_shared<ZqBleQueues>());
    processor.setUserDefaults(std::make_shared<MemoryKeyValueStore>());
    processor.setProfileSource([] { return ProfileTexts{"170", "65", "25"}; });
    std::vector<std::string> expected;
    ResultTally tally;
    auto delegate = std::make_shared<ZqBleDelegate>();
    delegate->fetchCalResult = [&](const ZQResult& r) {
        expected.emplace_back();
        // The block end worked out by hand, 0.32 seconds per offset step: offset 25 gives 8
        // seconds. It has to agree with blockEndSeconds() as printed, since the rows are compared
        // as text.
        appendResultJson(expected.back(), r, static_cast<double>(processor.currentOffset()) * 32 / 100);
        tally.add(r, processor.lastEcgOutput());
    };
    processor.setDelegate(delegate);
    for (const auto& f : replayFrames()) processor.processBleData(f);

    RecordReplay replay;
    const auto rows = rowsOf(replay, replayFrames());
    // Guards the comparison below: two empty lists would be equal too.
    ASSERT_GT(expected.size(), 200u);
    EXPECT_EQ(rows, expected);
    const ResultTally& t = replay.tally();
    EXPECT_EQ(t.results, static_cast<long>(expected.size()));
    EXPECT_EQ(t.steps(), tally.steps());
    EXPECT_GT(t.steps(), 0);
    EXPECT_EQ(t.energy(), tally.energy());
    EXPECT_EQ(t.hrMin, tally.hrMin);
    EXPECT_EQ(t.hrMax, tally.hrMax);
    EXPECT_EQ(t.blocksPerState, tally.blocksPerState);
    EXPECT_EQ(t.blocksPerState.size(), 4u);  // every state of the session
    EXPECT_EQ(t.eventsSeen, tally.eventsSeen);
}

TEST(RecordReplay, TheProfileGivenDecidesTheFigures) {
    // The middle replay gets the default figures explicitly, so equal rows show that the default
    // profile is these texts; the third shows that the profile reaches the results at all.
    RecordReplay byDefault, sameAsDefault({.profile = RecordReplay::fixedProfile({"170", "65", "25"})}),
        tall({.profile = RecordReplay::fixedProfile({"195", "95", "60"})});
    const auto rows = rowsOf(byDefault, replayFrames());
    EXPECT_EQ(rowsOf(sameAsDefault, replayFrames()), rows);
    EXPECT_NE(rowsOf(tall, replayFrames()), rows);
    EXPECT_NE(tall.tally().energy(), byDefault.tally().energy());
}

TEST(RecordReplay, ReplaysFedInTurnGiveWhatEachGivesAlone) {
    RecordReplay alone;
    const auto expected = rowsOf(alone, replayFrames());
    // Both replays are alive at once and take the frames alternately, so state shared between them
    // would make their rows differ from those of the replay that ran alone.
    RecordReplay a, b;
    std::vector<std::string> rowsA, rowsB;
    a.onResult([&](const ZQResult& r) { appendResultJson(rowsA.emplace_back(), r, a.blockEndSeconds()); });
    b.onResult([&](const ZQResult& r) { appendResultJson(rowsB.emplace_back(), r, b.blockEndSeconds()); });
    for (const auto& f : replayFrames()) {
        a.feed(f);
        b.feed(f);
    }
    EXPECT_EQ(rowsA, expected);
    EXPECT_EQ(rowsB, expected);
}

TEST(RecordReplay, KeepsTheRecordingsSummaryInItsOwnStore) {
    // A recording replayed ends with the last-record summary in the replay's store, never in
    // the installed platform's.
    RecordReplay replay;
    // The summary is looked up only after endRecord, and the walking entry must be neither missing
    // nor "0", so a summary written without the session's figures fails.
    replay.processor().startRecord();
    for (const auto& f : replayFrames()) replay.feed(f);
    replay.processor().endRecord();
    const auto summary = replay.userDefaults().objectForKey(userdefaults::kLastRecordFile);
    ASSERT_TRUE(summary.has_value());
    const std::string steps = summary->value(userdefaults::summary::kRealWalkDis, std::string());
    EXPECT_FALSE(steps.empty());
    EXPECT_NE(steps, "0");
}

TEST(RecordReplay, RunsARecordFileThroughTheReader) {
    test::ScratchDir dir;
    const auto& frames = replayFrames();
    {
        // The inner block closes the stream, so the whole file is written out before the replay
        // reads it.
        std::ofstream out(dir / "r.bin", std::ios::binary);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            out.write(reinterpret_cast<const char*>(frames[i].data()), kDeviceFrameBytes);
            // These 45 bytes follow the 101st frame, so the reader has to get back in step in the
            // middle of the file. They must turn up in skippedBytes and leave the results as if
            // they had never been there.
            if (i == 100) out.write(std::string(45, '\x55').data(), 45);  // a recorder's short notification
        }
    }
    RecordReplay fed;
    const auto expected = rowsOf(fed, frames);
    RecordReplay replay;
    std::vector<std::string> rows;
    replay.onResult([&](const ZQResult& r) { appendResultJson(rows.emplace_back(), r, replay.blockEndSeconds()); });
    const RecordReadReport report = replay.run(dir / "r.bin");
    EXPECT_EQ(report.frames, frames.size());
    EXPECT_EQ(report.skippedBytes, 45u);
    EXPECT_EQ(rows, expected);

    {
        std::ofstream out(dir / "noise.bin", std::ios::binary);
        // Every byte gets its top bit set, and the pattern is the same on each run: i = 7 gives
        // 259 % 251 = 8, written as 0x88.
        for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(i * 37 % 251 | 0x80));
    }
    RecordReplay noise;
    EXPECT_THROW(noise.run(dir / "noise.bin"), NotARecordFile);
    EXPECT_THROW(noise.run(dir / "missing.bin"), std::runtime_error);
}

TEST(RecordReplay, DecodingAloneShowsBlocksAndDeliversNoResult) {
    RecordReplay replay({.analysis = false});
    // Counts blocks through the observer, the one output left when analysis is off.
    std::size_t blocks = 0;
    replay.processor().setBlockObserver([&](const ProcessingBlock&) { ++blocks; });
    const auto rows = rowsOf(replay, replayFrames());
    EXPECT_TRUE(rows.empty());
    // For 1000 frames the quotient would be 187.5, so 186 to 189 blocks would pass.
    EXPECT_EQ(replay.tally().results, 0);
    // 5 frames (60 bytes of samples each) to a 320-byte block, the last five held back.
    EXPECT_NEAR(static_cast<double>(blocks), static_cast<double>(replayFrames().size()) * 60 / 320, 2);
}

}  // namespace
}  // namespace zq
