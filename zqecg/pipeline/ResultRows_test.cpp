/*
 * Checks the row writers against independent references: the CSV against snprintf, the JSON
 * against the JSON library's parser and dump. The same three results, ordinary, initial and
 * extreme, feed both comparisons. Further tests switch the process to a decimal-comma locale and
 * check the block and frame time helpers that supply a row's fileTime and whole seconds.
 */
#include "zqecg/pipeline/ResultRows.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "zqecg/pipeline/Frames.h"

namespace zq {
namespace {

std::vector<ZQResult> rowCases() {
    ZQResult plain;
    plain.recordTime = 12;
    plain.mets = 3.456;
    plain.heartRate = 71;
    plain.stepFrequence = 104;
    plain.totalStep = 233;
    plain.motionState = 1;
    plain.rhythm = 0.125f;
    plain.rrInterval = 845;
    plain.battery = 97;
    plain.turnCount = 3;
    plain.totalEnergy = 12.3456789;
    ZQResult initial;  // the initial values: -1 and zeros
    ZQResult extreme = plain;
    // The extremes probe the formatters: the widest integers, a 301-digit fixed number, a rhythm
    // that %g writes with an exponent, and an energy that rounds to -0.000000.
    extreme.recordTime = std::numeric_limits<std::int64_t>::max();
    extreme.mets = 1e300;
    extreme.heartRate = std::numeric_limits<int>::min();
    extreme.rhythm = 1e-7f;
    extreme.totalEnergy = -0.0000004;
    return {plain, initial, extreme};
}

TEST(ResultRows, CsvRowIsThePrintfRowOfTheKeys) {
    EXPECT_EQ(resultCsvHeader(),
              "recordTime,mets,heartRate,stepFrequence,totalStep,motionState,rhythm,rrInterval,battery,turnCount,"
              "totalEnergy,fileTime\n");
    for (const ZQResult& r : rowCases()) {
        std::string row;
        // Block 1234 ends at 1234 x 32 / 100 = 394.88 s.
        appendResultCsv(row, r, blockEndSeconds(1234));
        char want[2048];
        std::snprintf(want, sizeof want, "%lld,%.2f,%d,%d,%d,%d,%g,%d,%d,%d,%.6f,%.2f", static_cast<long long>(r.recordTime),
                      r.mets, r.heartRate, r.stepFrequence, r.totalStep, r.motionState, static_cast<double>(r.rhythm),
                      r.rrInterval, r.battery, r.turnCount, r.totalEnergy, blockEndSeconds(1234));
        EXPECT_EQ(row, want);
    }
}

TEST(ResultRows, JsonRowIsTheResultObjectInKeyOrder) {
    for (const ZQResult& r : rowCases()) {
        std::string row;
        appendResultJson(row, r, 4.16);
        // ordered_json keeps the keys as they stand in the text; the plain json type would sort
        // them and hide a wrong order.
        const auto j = nlohmann::ordered_json::parse(row);
        std::size_t i = 0;
        for (const auto& [key, value] : j.items()) {
            ASSERT_LT(i, kResultRowKeys.size());
            EXPECT_EQ(key, kResultRowKeys[i++]);
        }
        // Catches a row that ends early, which the loop alone would let pass.
        EXPECT_EQ(i, kResultRowKeys.size());
        EXPECT_EQ(j["recordTime"].get<std::int64_t>(), r.recordTime);
        EXPECT_EQ(j["mets"].get<double>(), r.mets);
        EXPECT_EQ(j["heartRate"].get<int>(), r.heartRate);
        EXPECT_EQ(j["rhythm"].get<double>(), static_cast<double>(r.rhythm));
        EXPECT_EQ(j["totalEnergy"].get<double>(), r.totalEnergy);
        EXPECT_EQ(j["fileTime"].get<double>(), 4.16);
        // The same text as the JSON library's dump of that object.
        EXPECT_EQ(row, j.dump());
    }
    ZQResult nan;
    nan.mets = std::nan("");
    std::string row;
    appendResultJson(row, nan, 0);
    // NaN has to arrive as a JSON null, so that the row still parses.
    EXPECT_EQ(nlohmann::json::parse(row)["mets"], nullptr);
}

TEST(ResultRows, RowsDoNotFollowTheNumericLocale) {
    ZQResult r = rowCases().front();
    std::string json, csv;
    appendResultJson(json, r, 1.5);
    appendResultCsv(csv, r, 1.5);
    // setlocale acts on the whole process, and returns null without changing anything when a
    // locale is not installed. The reference rows are therefore made before this point.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    std::string json2, csv2;
    appendResultJson(json2, r, 1.5);
    appendResultCsv(csv2, r, 1.5);
    // Restored before the checks, because snprintf in the CSV test follows this setting too.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(json2, json);
    EXPECT_EQ(csv2, csv);
}

TEST(ResultRows, BlockEndsAreTheNearestDoubleAndTruncateAsTheBlockTimesDo) {
    EXPECT_EQ(blockEndSeconds(25), 8.0);
    // 13 x 32 = 416 is exact, so the division by 100 is the only rounding step.
    EXPECT_EQ(blockEndSeconds(13), 4.16);
    // About a week of blocks: the whole second of a block's end is the same either way.
    for (std::int64_t n = 0; n < 2'000'000; ++n)
        ASSERT_EQ(static_cast<std::int64_t>(blockEndSeconds(n)), static_cast<std::int64_t>(static_cast<double>(n) * kBlockSeconds))
            << n;
    // 16 frames last 960 ms, which truncates to 0 whole seconds.
    EXPECT_EQ(wholeSecondsOfFrames(16), 0);
    EXPECT_EQ(wholeSecondsOfFrames(17), 1);  // 1.02 s
    EXPECT_EQ(wholeSecondsOfFrames(1'000'000), 60'000);
}

}  // namespace
}  // namespace zq
