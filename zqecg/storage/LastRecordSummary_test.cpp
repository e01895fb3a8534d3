/*
 * Checks the text-to-number rules, the mapping from dictionary to ZQLastFileInfo, recovery from
 * damaged values and updates from several threads. The first two areas need only plain values; the
 * others go through a MemoryKeyValueStore, using the same read and update functions as real
 * callers. Keys are spelled out as literal strings, so a changed key constant makes these tests
 * fail.
 */
#include "zqecg/storage/LastRecordSummary.h"

#include <gtest/gtest.h>

#include <thread>

#include "zqecg/platform/LogCapture.h"

namespace zq {
namespace {

using nlohmann::json;

TEST(LastRecordSummary, LenientConversions) {
    struct Case {
        const char* text;
        std::int32_t i;
        std::int64_t ll;
    };
    // Each text goes through both widths. 1700000000000 fits 64 bits but saturates as a 32-bit
    // value, twenty nines saturate both, and the last case is the 64-bit minimum itself, reached
    // digit by digit.
    const Case cases[] = {
        {"1234", 1234, 1234},
        {"  \t-58", -58, -58},
        {"+77bpm", 77, 77},
        {"12.9", 12, 12},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {" - 5", 0, 0},
        {"1700000000000", INT32_MAX, 1700000000000},
        {"-99999999999", INT32_MIN, -99999999999},
        {"99999999999999999999", INT32_MAX, INT64_MAX},
        {"-9223372036854775808", INT32_MIN, INT64_MIN},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(intValue(c.text), c.i) << c.text;
        EXPECT_EQ(longLongValue(c.text), c.ll) << c.text;
    }
}

TEST(LastRecordSummary, BecomesTheLastFileInfo) {
    // The blanks before 95 and the "x" after 77 show that the lenient conversion applies to the
    // fields, too.
    const json summary{{"startTime", "1700000000000"}, {"recordCount", "  95"}, {"fileName", "walk-1"},
                       {"maxhr", "131"},          {"minhr", "58"},         {"avghr", "77x"},
                       {"realWalkDis", "1234"}};
    const ZQLastFileInfo info = lastFileInfoFromSummary(summary, "/docs");
    EXPECT_EQ(info, (ZQLastFileInfo{.maxHR = 131, .minHR = 58, .avgHR = 77, .totalStepNum = 1234,
                                    .filePath = "/docs/walk-1.bin", .recordStartTime = 1700000000000,
                                    .recordDuration = 95}));

    // Without "recordCount" (the facade's end did not run) the duration is 0; numbers stored as
    // JSON numbers still count; other kinds of value give 0.
    const json partial{{"fileName", "a"}, {"maxhr", 120}, {"minhr", json::array()}, {"realWalkDis", 12.7}};
    // Here 120 passes through its decimal text, 12.7 is cut to 12 and the array counts as 0.
    const ZQLastFileInfo p = lastFileInfoFromSummary(partial, "/docs");
    EXPECT_EQ(p.recordDuration, 0);
    EXPECT_EQ(p.maxHR, 120);
    EXPECT_EQ(p.minHR, 0);
    EXPECT_EQ(p.totalStepNum, 12);
    EXPECT_EQ(p.filePath, "/docs/a.bin");
}

TEST(LastRecordSummary, DamagedStoreGivesTheZeroRecordAndIsReplacedOnWrite) {
    // Set up before the first store access, so the errors logged in the loop are captured.
    LogCapture logs;
    MemoryKeyValueStore store;
    EXPECT_EQ(readLastFileInfo(store, "/docs"), ZQLastFileInfo{});
    for (const json& damaged : {json("text"), json(42), json::array({1, 2})}) {
        // Damage has to be stored anew in each round, because the update at the end of the
        // previous one left a proper dictionary.
        store.setObject(damaged, "ZQLASTRECORDFILE");
        EXPECT_EQ(readLastFileInfo(store, "/docs"), ZQLastFileInfo{}) << damaged;
        updateLastRecordSummary(store, [](json& s) { s["recordCount"] = "5"; });
        // Exact equality: nothing of the damaged value survives beside the key just set.
        EXPECT_EQ(store.objectForKey("ZQLASTRECORDFILE"), (json{{"recordCount", "5"}})) << damaged;
    }
    EXPECT_TRUE(logs.contains("not a dictionary", spdlog::level::err));

    // A stored record name that would leave the documents directory gives no path.
    store.setObject(json{{"fileName", "../../etc/passwd"}, {"maxhr", "90"}}, "ZQLASTRECORDFILE");
    const ZQLastFileInfo info = readLastFileInfo(store, "/docs");
    EXPECT_EQ(info.filePath, "");
    // The heart rate still comes through, so a bad name costs the path and not the whole record.
    EXPECT_EQ(info.maxHR, 90);
}

TEST(LastRecordSummary, ConcurrentWritersOfDifferentKeysLoseNothing) {
    MemoryKeyValueStore store;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&store, t] {
            // Each thread counts up under its own key. If two updates could interleave, one would
            // write back an older copy of the dictionary and undo the other's latest count.
            for (int i = 0; i < 200; ++i)
                updateLastRecordSummary(store, [&](json& s) { s["k" + std::to_string(t)] = std::to_string(i); });
        });
    // All writers must finish before the store is read; destroying a thread that is still joinable
    // would also end the program.
    for (auto& w : writers) w.join();
    const json s = *store.objectForKey("ZQLASTRECORDFILE");
    // 199 is the last value of each loop, and at() throws if a key is missing altogether.
    for (int t = 0; t < 4; ++t) EXPECT_EQ(s.at("k" + std::to_string(t)), "199");
}

}  // namespace
}  // namespace zq
