/*
 * Drives the zone reader through an in-memory store and checks what read() returns and what it
 * logs. A parameterised table covers the forms a stored bound can take; separate tests cover
 * changes between reads, repeated bad values and a null store. The reader remembers bad values
 * between calls, so the logging tests keep one reader throughout.
 */
#include "zqecg/pipeline/TrainingZoneReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "zqecg/platform/LogCapture.h"
#include "zqecg/platform/Platform.h"

namespace zq {
namespace {

using nlohmann::json;

struct StoredZoneCase {
    // Becomes the test's name suffix, so it must be unique and free of spaces and punctuation.
    const char* name;
    std::optional<json> max, min;  // nullopt: key absent
    TrainingZone zone;
};

class StoredZoneTest : public ::testing::TestWithParam<StoredZoneCase> {};

TEST_P(StoredZoneTest, ReadsTheBoundsAsTheApplicationStoredThem) {
    const StoredZoneCase c = GetParam();
    auto store = std::make_shared<MemoryKeyValueStore>();
    if (c.max) store->setObject(*c.max, kTrainAerobicMaxHeartRateKey);
    if (c.min) store->setObject(*c.min, kTrainAerobicMinHeartRateKey);
    TrainingZoneReader reader(store);
    const TrainingZone zone = reader.read();
    EXPECT_EQ(zone.max, c.zone.max);
    EXPECT_EQ(zone.min, c.zone.min);
}

// The rows reach different branches of the parser. "+100" needs its plus sign stripped, as
// from_chars rejects it; "150.9" fails as an integer and is then read as a double and truncated;
// true and the object are neither text nor number and give 0. One bad bound leaves the other
// intact.
INSTANTIATE_TEST_SUITE_P(
    Zones, StoredZoneTest,
    ::testing::Values(
        StoredZoneCase{"NoKeys", std::nullopt, std::nullopt, {}},
        StoredZoneCase{"Text", json("150"), json("100"), {.max = 150, .min = 100}},
        StoredZoneCase{"TextWithSpaces", json(" 150 "), json("+100"), {.max = 150, .min = 100}},
        StoredZoneCase{"Numbers", json(150), json(100), {.max = 150, .min = 100}},
        StoredZoneCase{"Unsigned", json(150u), json(100), {.max = 150, .min = 100}},
        StoredZoneCase{"DecimalTextTruncates", json("150.9"), json("100"), {.max = 150, .min = 100}},
        StoredZoneCase{"DecimalNumberTruncates", json(150.9), json(99.9), {.max = 150, .min = 99}},
        StoredZoneCase{"UnusableMaxReadsAsZero", json("abc"), json("100"), {.max = 0, .min = 100}},
        StoredZoneCase{"UnusableMinReadsAsZero", json("150"), json(true), {.max = 150, .min = 0}},
        StoredZoneCase{"ObjectReadsAsZero", json::object({{"v", "150"}}), json("100"), {.max = 0, .min = 100}},
        StoredZoneCase{"OneKeyOnly", std::nullopt, json("90"), {.max = 0, .min = 90}}),
    [](const auto& info) { return std::string(info.param.name); });

// Set, changed and removed keys must show at the next read, so no bound may be cached.
TEST(TrainingZoneReaderTest, ReadsAfreshEveryTime) {
    auto store = std::make_shared<MemoryKeyValueStore>();
    TrainingZoneReader reader(store);
    EXPECT_EQ(reader.read().max, 0);
    store->setObject("150", kTrainAerobicMaxHeartRateKey);
    EXPECT_EQ(reader.read().max, 150);
    store->removeObjectForKey(kTrainAerobicMaxHeartRateKey);
    EXPECT_EQ(reader.read().max, 0);
}

TEST(TrainingZoneReaderTest, UnusableValueIsLoggedOncePerValue) {
    LogCapture logs;
    auto store = std::make_shared<MemoryKeyValueStore>();
    TrainingZoneReader reader(store);
    store->setObject("fast", kTrainAerobicMaxHeartRateKey);
    // The first read logs the value and remembers it; the other four find it unchanged and stay
    // silent.
    for (int i = 0; i < 5; ++i) reader.read();
    store->setObject("faster", kTrainAerobicMaxHeartRateKey);
    for (int i = 0; i < 5; ++i) reader.read();
    int zoneErrors = 0;
    for (const auto& e : logs.entries())
        if (e.message.find(kTrainAerobicMaxHeartRateKey) != std::string::npos) ++zoneErrors;
    // Ten reads, two distinct bad values, two errors. The absent minimum key logs nothing.
    EXPECT_EQ(zoneErrors, 2);
    // The quotes are part of the logged JSON text, and keep "fast" from matching "faster".
    EXPECT_TRUE(logs.contains("\"fast\"", spdlog::level::err));
    EXPECT_TRUE(logs.contains("\"faster\"", spdlog::level::err));
}

TEST(TrainingZoneReaderTest, NullStoreReadsAsNoZoneAndSaysSoOnce) {
    LogCapture logs;
    TrainingZoneReader reader(nullptr);
    reader.read();
    const TrainingZone zone = reader.read();
    EXPECT_EQ(zone.max, 0);
    EXPECT_EQ(zone.min, 0);
    // Two reads ask for four bounds, yet one flag covers both keys, so a single warning appears.
    EXPECT_EQ(logs.entries().size(), 1u);
}

}  // namespace
}  // namespace zq
