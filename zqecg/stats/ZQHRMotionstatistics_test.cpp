/*
 * Feeds sequences of 0.32-second blocks to a ZQHRMotionstatistics object and checks the running
 * figures it keeps in public fields: heart rate, activity, MET, energy, training zone and corridor
 * distance. Many tests go through the fixture's run(), which turns one Block into a full update
 * call, while some call a single part directly to isolate it. State builds up inside one object
 * during a test, so the order of blocks matters and later expectations depend on earlier calls.
 * The zone bounds come from a key-value store shared with the object, which lets a test change
 * them between blocks. The closing tests re-base the MET figures, alone and between block updates.
 */
#include "zqecg/stats/ZQHRMotionstatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "zqecg/platform/LogCapture.h"
#include "zqecg/platform/TestPlatform.h"

namespace zq {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One block's arguments, with the values the block pipeline would pass when nothing matters.
struct Block {
    // Designated initializers must follow declaration order, so moving a field here breaks the
    // calls that name it together with its neighbours.
    int hr = 70;
    double met = 1.0;
    double energy = 0;
    double tag = 2;
    int turn = 0;
    int exercise = 0;
    bool limit = false;
    int totalStep = 0;
};

class StatisticsTest : public ::testing::Test {
protected:
    // Uses the nine-argument form, the one with a turn flag. Each call builds a new ZQCalcResult,
    // so totalStep has to be given as the running total on every block; leaving it out means a
    // total of 0, not "unchanged".
    void run(const Block& b) {
        ZQCalcResult r;
        r.totalStep = b.totalStep;
        stats.HRMotionStatiWithHeartRate(b.hr, 0.0, b.met, b.energy, b.tag, b.turn, b.exercise,
                                         b.limit, r);
    }
    void runTimes(int n, const Block& b) {
        for (int i = 0; i < n; ++i) run(b);
    }

    // Must stay declared before stats: members are initialised in declaration order and stats is
    // built from this pointer.
    std::shared_ptr<MemoryKeyValueStore> store = std::make_shared<MemoryKeyValueStore>();
    ZQHRMotionstatistics stats{store};
};

TEST_F(StatisticsTest, StartsWithTheInitialFigures) {
    EXPECT_EQ(stats.count, 0);
    EXPECT_EQ(stats.maxHR, 0);
    EXPECT_FLOAT_EQ(stats.averMET, 1.0f);
    EXPECT_FLOAT_EQ(stats.maxMET, 1.0f);
    // MetBandTest relies on these same starting values (mean 1, maximum 1, minimum 10) to show
    // that a refused MET changed nothing.
    EXPECT_FLOAT_EQ(stats.minMET, 10.0f);
    EXPECT_FLOAT_EQ(stats.MET, 0.0f);
    EXPECT_EQ(stats.totalMET, 0);
    EXPECT_FLOAT_EQ(stats.motiontime, 0.0f);
    EXPECT_DOUBLE_EQ(stats.realWalkDis, 0.0);
}

TEST_F(StatisticsTest, FirstHeartRateSeedsEveryHeartRateFigure) {
    run({.hr = 80, .tag = 2});
    for (int v : {stats.startHR, stats.endHR, stats.maxHR, stats.minHR, stats.maxmotionhr,
                  stats.minmotionhr, stats.maxstatichr, stats.minstatichr})
        EXPECT_EQ(v, 80);
    for (float v : {stats.averHR, stats.avermotionhr, stats.averstatichr}) EXPECT_FLOAT_EQ(v, 80.0f);
    // The counters run one ahead of the samples: the first heart rate starts all three at 1, then
    // the block adds one to count and, because tag 2 is still, one to staticcount.
    EXPECT_EQ(stats.count, 2);
    EXPECT_EQ(stats.motioncount, 1);
    EXPECT_EQ(stats.staticcount, 2);
}

// The moving and still extremes include the first heart rate whatever its tag; their means
// start afresh with their own first sample.
TEST_F(StatisticsTest, MovingAndStillGroupsSplitByTag) {
    // Tags 1 and 3 are moving, 2 and 4 are still. Tag 0 belongs to neither group, so 90 enters the
    // overall mean (520 / 6) but neither group mean.
    const std::pair<int, double> seq[] = {{80, 1}, {100, 1}, {60, 2}, {120, 3}, {90, 0}, {70, 4}};
    for (auto [hr, tag] : seq) stats.HRStatisticsWithHeartRate(hr, tag);

    EXPECT_EQ(stats.startHR, 80);
    EXPECT_EQ(stats.endHR, 70);
    EXPECT_EQ(stats.maxHR, 120);
    EXPECT_EQ(stats.minHR, 60);
    EXPECT_NEAR(stats.averHR, 520.0 / 6, 1e-4);
    EXPECT_EQ(stats.count, 7);

    EXPECT_EQ(stats.maxmotionhr, 120);
    EXPECT_EQ(stats.minmotionhr, 80);
    EXPECT_FLOAT_EQ(stats.avermotionhr, 100.0f);  // 80, 100, 120
    EXPECT_EQ(stats.motioncount, 4);

    EXPECT_EQ(stats.maxstatichr, 80);  // the first heart rate, though it was tagged walking
    EXPECT_EQ(stats.minstatichr, 60);
    EXPECT_FLOAT_EQ(stats.averstatichr, 65.0f);  // 60 and 70 only
    EXPECT_EQ(stats.staticcount, 3);
}

TEST_F(StatisticsTest, NegativeHeartRateSkipsOnlyTheHeartRatePart) {
    // Here the negative value arrives before any valid one. It must not be taken as the seed, so
    // the 80 that follows still sets the starting figures.
    run({.hr = -1, .met = 4, .energy = 2, .tag = 1, .limit = true, .totalStep = 7});
    EXPECT_EQ(stats.count, 0);  // still no first heart rate
    EXPECT_EQ(stats.startHR, 0);
    EXPECT_EQ(stats.endHR, 0);

    run({.hr = 80, .tag = 2});
    run({.hr = -5, .met = 4, .energy = 3, .tag = 1, .limit = true, .totalStep = 9});
    EXPECT_EQ(stats.count, 2);
    EXPECT_EQ(stats.endHR, 80);
    EXPECT_EQ(stats.minHR, 80);
    EXPECT_EQ(stats.motioncount, 1);

    // The blocks tagged 1 are the first and third. Steps and energy hold the latest running total,
    // not a sum: energies 2, 0, 3 leave 3, and steps 7, 0, 9 leave 9.
    EXPECT_EQ(stats.totalWalk, 2);
    EXPECT_FLOAT_EQ(stats.stepCount, 9.0f);
    // All three blocks carry a MET of at least 1 (4, the default 1, then 4), including the two
    // whose heart rate was skipped.
    EXPECT_EQ(stats.metCount, 3);
    EXPECT_FLOAT_EQ(stats.totalenergy, 3.0f);
    // Zone applied, no bounds stored: both are 0, so a negative heart rate is below the zone.
    EXPECT_NEAR(stats.lowmotionhrtime, 0.64f, 1e-6);
}

struct TagCase {
    double tag;
    // Pointers to members name the one counter and the one time that the tag should move; the test
    // expects 0 in the others.
    int ZQHRMotionstatistics::*counter;
    int ZQHRMotionstatistics::*time;
};

class ActivityTagTest : public StatisticsTest, public ::testing::WithParamInterface<TagCase> {};

// 25 blocks are exactly 8 seconds; the tag is truncated toward zero to a motion code.
TEST_P(ActivityTagTest, CountsTheBlockUnderItsMotionCode) {
    const TagCase c = GetParam();
    LogCapture logs;
    for (int i = 0; i < 25; ++i) stats.motionStatisticsWithStepRate(0, c.tag, ZQCalcResult{});
    using S = ZQHRMotionstatistics;
    // Goes through all five counters, so a block counted under a second motion code fails as well
    // as one that is missing.
    for (auto counter : {&S::totalWalk, &S::totalStatic, &S::totalRun, &S::totalLie, &S::totalOhter})
        EXPECT_EQ(stats.*counter, counter == c.counter ? 25 : 0);
    for (auto time : {&S::stepTime, &S::stationTime, &S::runTime, &S::lieTime, &S::otherTime})
        EXPECT_EQ(stats.*time, time == c.time ? 8 : 0);
    // An error is required just for tags that are not finite. 1e12 and -1.5 also count as other,
    // but nothing is asserted about their logging.
    if (std::isnan(c.tag) || std::isinf(c.tag)) {
        EXPECT_TRUE(logs.contains("activity tag", spdlog::level::err));
    }
}

using S = ZQHRMotionstatistics;
// The values sit close to the truncation edges: 1.99 is still code 1, while 0.99 becomes 0 and so
// counts as other. 1e12, NaN and infinity do not fit an int, and converting them directly is
// undefined in C++, so they have to be caught before the conversion.
INSTANTIATE_TEST_SUITE_P(
    Tags, ActivityTagTest,
    ::testing::Values(TagCase{1.0, &S::totalWalk, &S::stepTime},
                      TagCase{1.99, &S::totalWalk, &S::stepTime},
                      TagCase{2.5, &S::totalStatic, &S::stationTime},
                      TagCase{3.0, &S::totalRun, &S::runTime},
                      TagCase{4.7, &S::totalLie, &S::lieTime},
                      TagCase{0.99, &S::totalOhter, &S::otherTime},
                      TagCase{5.0, &S::totalOhter, &S::otherTime},
                      TagCase{-1.5, &S::totalOhter, &S::otherTime},
                      TagCase{1e12, &S::totalOhter, &S::otherTime},
                      TagCase{kNaN, &S::totalOhter, &S::otherTime},
                      TagCase{kInf, &S::totalOhter, &S::otherTime}));

TEST_F(StatisticsTest, ActivityTimeIsTheTruncatedCount) {
    // The time is derived from the whole count: 5 x 0.32 = 1.6 gives 1. Adding a truncated 0.32
    // per block would stay at 0 for good.
    runTimes(5, {.tag = 1});
    EXPECT_EQ(stats.totalWalk, 5);
    EXPECT_EQ(stats.stepTime, 1);  // truncate(1.6)
    runTimes(1, {.tag = 1});
    EXPECT_EQ(stats.stepTime, 1);  // 1.92
    runTimes(1, {.tag = 1});
    EXPECT_EQ(stats.stepTime, 2);  // 2.24
}

TEST_F(StatisticsTest, InvalidTagCountsAsOtherInBothParts) {
    LogCapture logs;
    run({.hr = 80, .tag = kNaN});
    run({.hr = 90, .tag = kNaN});
    EXPECT_EQ(stats.totalOhter, 2);
    // Both group counters stand at 1 from the first heart rate. The second block joins neither
    // group, yet its 90 still reaches the overall maximum.
    EXPECT_EQ(stats.motioncount, 1);
    EXPECT_EQ(stats.staticcount, 1);
    EXPECT_EQ(stats.maxHR, 90);
    EXPECT_EQ(logs.entries().size(), 1u);  // once per run, not once per block
}

struct MetCase {
    double met;
    float ZQHRMotionstatistics::*band;  // nullptr: no MET figure changes
    // The truncated product of 0.32 and the MET for one block: 5.5 gives 1.76, so 1, and 20 gives
    // 6.4, so 6.
    int totalMET;
};

class MetBandTest : public StatisticsTest, public ::testing::WithParamInterface<MetCase> {};

TEST_P(MetBandTest, OneBlockGoesToItsBand) {
    const MetCase c = GetParam();
    run({.met = c.met});
    using S = ZQHRMotionstatistics;
    for (auto band : {&S::metsltoet3, &S::metsltoet5, &S::metsltoet8, &S::metsgt8})
        EXPECT_FLOAT_EQ(stats.*band, band == c.band ? 0.32f : 0.0f);
    EXPECT_EQ(stats.totalMET, c.totalMET);
    if (c.band) {
        EXPECT_EQ(stats.metCount, 1);
        // The starting mean of 1 carries no weight because metCount starts at 0: a first MET of 20
        // gives a mean of 20, not 10.5.
        EXPECT_FLOAT_EQ(stats.averMET, static_cast<float>(c.met));
    } else {
        EXPECT_EQ(stats.metCount, 0);
        EXPECT_FLOAT_EQ(stats.averMET, 1.0f);
        EXPECT_FLOAT_EQ(stats.maxMET, 1.0f);
        EXPECT_FLOAT_EQ(stats.minMET, 10.0f);
    }
}

// Each limit belongs to the band below it: 3.0, 5.0 and 8.0 stay in the lower band and 3.01 and
// 8.01 move up. A MET below 1 or not finite leaves the bands, count, mean and extremes alone.
INSTANTIATE_TEST_SUITE_P(
    Bands, MetBandTest,
    ::testing::Values(MetCase{0.5, nullptr, 0}, MetCase{-2, nullptr, 0},
                      MetCase{kNaN, nullptr, 0}, MetCase{kInf, nullptr, 0},
                      MetCase{1.0, &S::metsltoet3, 0}, MetCase{3.0, &S::metsltoet3, 0},
                      MetCase{3.01, &S::metsltoet5, 0}, MetCase{4.0, &S::metsltoet5, 1},
                      // 0.32f x 3.125 is just below 1 (the double 0.32 would give 1).
                      MetCase{3.125, &S::metsltoet5, 0}, MetCase{5.0, &S::metsltoet5, 1},
                      MetCase{5.5, &S::metsltoet8, 1}, MetCase{8.0, &S::metsltoet8, 2},
                      MetCase{8.01, &S::metsgt8, 2}, MetCase{20.0, &S::metsgt8, 6}));

TEST_F(StatisticsTest, TotalMetTruncatesAtEveryAddition) {
    struct {
        double met;
        // At MET 3 each block is worth 0.96 and truncates to 0, so ten blocks give 0 where a total
        // truncated once would give 9. At MET 4 each 1.28 adds 1, giving 10.
        int expected;  // after ten blocks
    } cases[] = {{3.0, 0}, {3.125, 0}, {4.0, 10}, {10.0, 30}};  // 10: 3.2 per block, not 32
    for (auto c : cases) {
        // A new object per case keeps one case's total out of the next. These calls use the
        // eight-argument form, which takes no turn flag.
        ZQHRMotionstatistics s(store);
        ZQCalcResult r;
        for (int i = 0; i < 10; ++i) s.HRMotionStatiWithHeartRate(70, 0, c.met, 0, 2, 0, false, r);
        EXPECT_EQ(s.totalMET, c.expected) << "MET " << c.met;
    }
}

TEST_F(StatisticsTest, MetExtremesAndMeanUseOnlyMetsOfAtLeastOne) {
    // The 0.5 is left out, so the mean is (2 + 6 + 4) / 3 = 4. Counting it would give 3.125 and a
    // minimum of 0.5.
    for (double met : {2.0, 6.0, 0.5, 4.0}) run({.met = met});
    EXPECT_FLOAT_EQ(stats.maxMET, 6.0f);
    EXPECT_FLOAT_EQ(stats.minMET, 2.0f);
    EXPECT_FLOAT_EQ(stats.averMET, 4.0f);
    EXPECT_EQ(stats.metCount, 3);
    EXPECT_FLOAT_EQ(stats.MET, 0.0f);  // only re-basing sets it
}

TEST_F(StatisticsTest, EnergyIsTheIncrementOfTheRunningTotal) {
    LogCapture logs;
    // Each row is the total passed in, the expected increment and the expected stored total. The
    // NaN row must leave the stored total at 4.0, or the next increment, 5.25 - 4.0 = 1.25, would
    // become NaN too.
    const struct {
        double total, energy, totalenergy;
    } steps[] = {{1.5, 1.5, 1.5}, {4.0, 2.5, 4.0}, {4.0, 0, 4.0}, {kNaN, 0, 4.0}, {5.25, 1.25, 5.25}};
    for (auto s : steps) {
        run({.energy = s.total});
        EXPECT_FLOAT_EQ(stats.energy, static_cast<float>(s.energy)) << s.total;
        EXPECT_FLOAT_EQ(stats.totalenergy, static_cast<float>(s.totalenergy)) << s.total;
    }
    EXPECT_TRUE(logs.contains("energy", spdlog::level::err));
}

// Both bounds belong to the zone: Low is below the minimum and Top is above the maximum.
enum class Zone { Low, In, Top };

struct ZoneCase {
    // Becomes the suffix of the generated test name, so it must be unique in the list and made of
    // letters and digits.
    const char* name;
    // The maximum comes first in each row, then the minimum. They are JSON values because the
    // store can hold text, numbers, booleans or objects under these keys.
    std::optional<nlohmann::json> max, min;  // nullopt: key absent
    int hr;
    bool limit;
    Zone zone;
};

class TrainingZoneTest : public StatisticsTest, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(TrainingZoneTest, EachBlockCountsInExactlyOneZoneTime) {
    const ZoneCase c = GetParam();
    if (c.max) store->setObject(*c.max, kTrainAerobicMaxHeartRateKey);
    if (c.min) store->setObject(*c.min, kTrainAerobicMinHeartRateKey);
    run({.hr = c.hr, .limit = c.limit});
    EXPECT_FLOAT_EQ(stats.lowmotionhrtime, c.zone == Zone::Low ? 0.32f : 0.0f);
    EXPECT_FLOAT_EQ(stats.motiontime, c.zone == Zone::In ? 0.32f : 0.0f);
    EXPECT_FLOAT_EQ(stats.topmotionhrtime, c.zone == Zone::Top ? 0.32f : 0.0f);
}

using nlohmann::json;
// Bounds are truncated, not rounded: "150.9" reads as 150, so 151 is above, and 99.9 reads as 99,
// so 99 is inside. With the bounds inverted (maximum 100, minimum 150), 120 is both below the
// minimum and above the maximum; it counts as Low, so the minimum has to be compared first.
INSTANTIATE_TEST_SUITE_P(
    Zones, TrainingZoneTest,
    ::testing::Values(
        ZoneCase{"NoKeysAnyHeartRateIsAbove", std::nullopt, std::nullopt, 80, true, Zone::Top},
        ZoneCase{"NoKeysZeroIsInside", std::nullopt, std::nullopt, 0, true, Zone::In},
        ZoneCase{"ZoneNotAppliedAllIsInside", json("100"), json("150"), 200, false, Zone::In},
        ZoneCase{"TextBelow", json("150"), json("100"), 99, true, Zone::Low},
        ZoneCase{"TextAtMin", json("150"), json("100"), 100, true, Zone::In},
        ZoneCase{"TextAtMax", json("150"), json("100"), 150, true, Zone::In},
        ZoneCase{"TextAbove", json("150"), json("100"), 151, true, Zone::Top},
        ZoneCase{"TextWithSpaces", json(" 150 "), json("+100"), 120, true, Zone::In},
        ZoneCase{"NumbersAbove", json(150), json(100), 151, true, Zone::Top},
        ZoneCase{"NumbersBelow", json(150u), json(100), 90, true, Zone::Low},
        ZoneCase{"DecimalTextTruncates", json("150.9"), json("100"), 151, true, Zone::Top},
        ZoneCase{"DecimalNumberTruncates", json(150.9), json(99.9), 99, true, Zone::In},
        ZoneCase{"UnusableMaxReadsAsZero", json("abc"), json("100"), 120, true, Zone::Top},
        ZoneCase{"UnusableMinReadsAsZero", json("150"), json(true), 10, true, Zone::In},
        ZoneCase{"ObjectReadsAsZero", json::object({{"v", "150"}}), json("100"), 120, true,
                 Zone::Top},
        ZoneCase{"InvertedZoneBetweenIsBelow", json("100"), json("150"), 120, true, Zone::Low},
        ZoneCase{"InvertedZoneAboveMin", json("100"), json("150"), 160, true, Zone::Top}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatisticsTest, ZoneIsReadAfreshOnEveryBlock) {
    run({.hr = 120, .limit = true});  // no zone yet: above
    store->setObject("150", kTrainAerobicMaxHeartRateKey);
    store->setObject("100", kTrainAerobicMinHeartRateKey);
    run({.hr = 120, .limit = true});
    // Lowering the maximum to 110 puts the same 120 above the zone again, which a value cached
    // from the previous block would miss.
    store->setObject("110", kTrainAerobicMaxHeartRateKey);
    run({.hr = 120, .limit = true});
    store->removeObjectForKey(kTrainAerobicMinHeartRateKey);
    store->removeObjectForKey(kTrainAerobicMaxHeartRateKey);
    // With both keys gone the bounds are 0, so 0 is inside. A remembered minimum of 100 would have
    // counted this block as below.
    run({.hr = 0, .limit = true});
    EXPECT_NEAR(stats.topmotionhrtime, 0.64f, 1e-6);
    EXPECT_NEAR(stats.motiontime, 0.64f, 1e-6);
    EXPECT_FLOAT_EQ(stats.lowmotionhrtime, 0.0f);
}

TEST_F(StatisticsTest, UnusableZoneValueIsLoggedOncePerValue) {
    LogCapture logs;
    store->setObject("fast", kTrainAerobicMaxHeartRateKey);
    // Five blocks read the same unusable text, but one message is expected; changing the text to
    // "faster" earns a second one.
    runTimes(5, {.limit = true});
    store->setObject("faster", kTrainAerobicMaxHeartRateKey);
    runTimes(5, {.limit = true});
    int zoneErrors = 0;
    // Counts just the messages that name the maximum's key, so messages on other subjects do not
    // disturb the figure.
    for (const auto& e : logs.entries())
        if (e.message.find(kTrainAerobicMaxHeartRateKey) != std::string::npos) ++zoneErrors;
    EXPECT_EQ(zoneErrors, 2);
    EXPECT_TRUE(logs.contains("\"fast\""));
    EXPECT_TRUE(logs.contains("\"faster\""));
}

TEST(StatisticsPlatformTest, DefaultConstructionReadsTheInstalledUserDefaults) {
    TestPlatform platform = TestPlatform::make();
    // Declared before s, so the platform stays installed until s has been destroyed. No store is
    // passed to s, so the bounds 100 and 150 can come only from the platform's defaults.
    ScopedPlatform scope(platform);
    platform.memoryDefaults->setObject("150", kTrainAerobicMaxHeartRateKey);
    platform.memoryDefaults->setObject("100", kTrainAerobicMinHeartRateKey);
    ZQHRMotionstatistics s;
    ZQCalcResult r;
    s.HRMotionStatiWithHeartRate(120, 0, 1, 0, 2, 0, true, r);
    s.HRMotionStatiWithHeartRate(90, 0, 1, 0, 2, 0, true, r);
    EXPECT_FLOAT_EQ(s.motiontime, 0.32f);
    EXPECT_FLOAT_EQ(s.lowmotionhrtime, 0.32f);
    EXPECT_FLOAT_EQ(s.topmotionhrtime, 0.0f);
}

TEST_F(StatisticsTest, NullStoreReadsAsNoZone) {
    LogCapture logs;
    ZQHRMotionstatistics s(nullptr);
    ZQCalcResult r;
    s.HRMotionStatiWithHeartRate(80, 0, 1, 0, 2, 0, true, r);
    s.HRMotionStatiWithHeartRate(80, 0, 1, 0, 2, 0, true, r);
    // Both bounds read as 0, so 80 is above the zone in both blocks. The missing store is logged
    // once, not per block.
    EXPECT_NEAR(s.topmotionhrtime, 0.64f, 1e-6);
    EXPECT_EQ(logs.entries().size(), 1u);
}

TEST_F(StatisticsTest, TimeProportionOfTheExerciseTime) {
    runTimes(100, {.exercise = 1});  // about 32 s of the 60 s in the zone
    EXPECT_NEAR(stats.motiontime, 32.0f, 1e-3);
    // Blocks default to limit = false, which puts them inside the zone: 100 x 0.32 s = 32 s, and
    // 32 / 60 is 53.3 percent, truncated to 53.
    EXPECT_EQ(stats.timeproportion, 53);
    // Above-zone time does not count towards the proportion.
    store->setObject("60", kTrainAerobicMaxHeartRateKey);
    runTimes(100, {.hr = 80, .exercise = 1, .limit = true});
    EXPECT_EQ(stats.timeproportion, 53);
    // No minimum is stored, so it reads as 0 and 50 lies inside 0 to 60. Zone time and exercise
    // time both double, which keeps the result at 53.
    runTimes(100, {.hr = 50, .exercise = 2, .limit = true});
    EXPECT_EQ(stats.timeproportion, 53);  // 64 s of 120 s
}

TEST_F(StatisticsTest, TimeProportionWithoutExerciseTimeIsZero) {
    LogCapture logs;
    // Zone time 0 and exercise time 0 (0 / 0), then zone time > 0 (x / 0).
    run({.hr = 80, .exercise = 0, .limit = true});
    EXPECT_FLOAT_EQ(stats.motiontime, 0.0f);
    EXPECT_EQ(stats.timeproportion, 0);
    // These ten blocks are inside the zone, giving 3.2 s over an exercise time of 0; the result
    // has to be 0 and not infinity.
    runTimes(10, {.exercise = 0});
    EXPECT_GT(stats.motiontime, 3.0f);
    EXPECT_EQ(stats.timeproportion, 0);
    EXPECT_TRUE(logs.entries().empty());  // 0 is what the pipeline passes: not an error

    runTimes(2, {.exercise = -3});
    EXPECT_EQ(stats.timeproportion, 0);
    EXPECT_TRUE(logs.contains("exercise time", spdlog::level::err));

    // 2147483647 x 60 is far beyond a 32-bit int, so the product needs a wider type. About 4 s of
    // zone time over that many seconds truncates to 0.
    run({.exercise = std::numeric_limits<int>::max()});  // minutes x 60 must not overflow
    EXPECT_EQ(stats.timeproportion, 0);
}

TEST_F(StatisticsTest, TurnsGiveCorridorDistance) {
    EXPECT_DOUBLE_EQ(stats.getDistanceWithStepPerTurn(100), 0.0);  // no turn yet
    run({.totalStep = 40});
    EXPECT_DOUBLE_EQ(stats.stepCountLast, 40.0);
    EXPECT_DOUBLE_EQ(stats.realWalkDis, 0.0);

    run({.turn = 1, .totalStep = 90});
    EXPECT_EQ(stats.turns, 1);
    EXPECT_DOUBLE_EQ(stats.stepCountLast, 0.0);  // this block's steps counted, then reset
    EXPECT_DOUBLE_EQ(stats.realWalkDis, 20.0);
    run({.turn = 2, .totalStep = 120});  // only a flag of 1 is a turn
    EXPECT_EQ(stats.turns, 1);
    // A corridor length is 20. The steps since the turn are 120 - 90 = 30 and the average per turn
    // is 120 / 1, so the part length is a quarter and the distance is 25.
    EXPECT_DOUBLE_EQ(stats.realWalkDis, (30.0 / 120 + 1) * 20);
    run({.turn = 1, .totalStep = 180});
    run({.turn = 1, .totalStep = 270});
    run({.totalStep = 300});

    EXPECT_EQ(stats.turns, 3);
    // walkDis counts full lengths alone, 3 x 20, while realWalkDis adds the part walked since the
    // last turn.
    EXPECT_EQ(stats.walkDis, 60);
    EXPECT_FLOAT_EQ(stats.stepCount, 300.0f);
    EXPECT_DOUBLE_EQ(stats.stepCountLast, 30.0);
    EXPECT_DOUBLE_EQ(stats.lastStepCount, 300.0);
    EXPECT_DOUBLE_EQ(stats.realWalkDis, 66.0);  // (30 / 100 + 3) x 20
    // The caller's steps per turn replaces the average of 100: (30 / 60 + 3) x 20 = 70.
    EXPECT_DOUBLE_EQ(stats.getDistanceWithStepPerTurn(60), 70.0);
}

TEST_F(StatisticsTest, DistanceWithoutStepsCountsCompletedLengths) {
    // Two turns with no steps make the average steps per turn 0, so the part length would be 0 /
    // 0. The distance falls back to whole lengths, as it does below for a zero, negative or NaN
    // argument.
    runTimes(2, {.turn = 1, .totalStep = 0});
    EXPECT_DOUBLE_EQ(stats.realWalkDis, 40.0);
    EXPECT_FALSE(std::isnan(stats.getDistanceWithStepPerTurn(0)));
    EXPECT_DOUBLE_EQ(stats.getDistanceWithStepPerTurn(0), 40.0);
    EXPECT_DOUBLE_EQ(stats.getDistanceWithStepPerTurn(-5), 40.0);
    EXPECT_DOUBLE_EQ(stats.getDistanceWithStepPerTurn(kNaN), 40.0);
}

TEST_F(StatisticsTest, StepsSinceTurnFollowAnAnalyserReset) {
    run({.totalStep = 50});
    run({.totalStep = 10});  // the analyser was reset: the count goes down
    EXPECT_FLOAT_EQ(stats.stepCount, 10.0f);
    // The 50 steps counted before the reset are dropped: the figure is 10, not 60.
    EXPECT_DOUBLE_EQ(stats.stepCountLast, 10.0);
}

TEST_F(StatisticsTest, BothEntryPointsAgreeWithoutATurn) {
    ZQHRMotionstatistics eight(store), nine(store);
    store->setObject("130", kTrainAerobicMaxHeartRateKey);
    store->setObject("90", kTrainAerobicMinHeartRateKey);
    for (int i = 0; i < 200; ++i) {
        ZQCalcResult r;
        r.totalStep = i * 2;
        // Mostly 60 to 159, but every 17th block is lowered by 100, and some of those fall below 0
        // (-40 at i = 0), so the skipped heart-rate path is compared too.
        const int hr = 60 + (i * 37) % 100 - (i % 17 == 0 ? 100 : 0);
        // Runs from 0.5 to 11.5, so it covers the refused values below 1 and all four bands.
        const double met = 0.5 + (i % 23) * 0.5;
        const double tag = i % 6;
        const double energy = i * 0.125;
        eight.HRMotionStatiWithHeartRate(hr, 90, met, energy, tag, 5, i % 3 != 0, r);
        nine.HRMotionStatiWithHeartRate(hr, 90, met, energy, tag, 0, 5, i % 3 != 0, r);
    }
    // Floats are compared exactly, which works because both objects receive the same values in the
    // same order. A figure missing from this list is not compared, so a new one has to be added by
    // hand.
    auto figures = [](const ZQHRMotionstatistics& s) {
        return std::make_tuple(s.startHR, s.endHR, s.averHR, s.maxHR, s.minHR, s.maxmotionhr,
                               s.minmotionhr, s.avermotionhr, s.maxstatichr, s.minstatichr,
                               s.averstatichr, s.metsltoet3, s.metsltoet5, s.metsltoet8,
                               s.metsgt8, s.lieTime, s.stationTime, s.stepTime, s.runTime,
                               s.otherTime, s.walkDis, s.realWalkDis, s.stepCount, s.averMET,
                               s.maxMET, s.minMET, s.totalMET, s.motiontime, s.topmotionhrtime,
                               s.lowmotionhrtime, s.timeproportion, s.energy, s.totalenergy,
                               s.count, s.metCount, s.turns, s.stepCountLast);
    };
    EXPECT_EQ(figures(eight), figures(nine));
    EXPECT_EQ(eight.walkDis, 0);
    // These checks show that the sequence really moved the figures; two objects that stayed at
    // their starting values would also be equal.
    EXPECT_GT(eight.count, 100);
    EXPECT_GT(eight.lowmotionhrtime, 0.0f);
    EXPECT_GT(eight.topmotionhrtime, 0.0f);
    EXPECT_GT(eight.timeproportion, 0);
}

TEST_F(StatisticsTest, ResetMovesBandTimeIntoTheNewBand) {
    runTimes(3, {.met = 2});   // 0.96 s at MET <= 3
    runTimes(2, {.met = 6});   // 0.64 s at 5 < MET <= 8
    runTimes(1, {.met = 9});   // 0.32 s above 8
    const float sum = stats.metsltoet3 + stats.metsltoet5 + stats.metsltoet8 + stats.metsgt8;
    const int metCount = stats.metCount;

    // All 1.92 s move to the band of 4.5, and the mean, extremes and MET all become 4.5. metCount
    // stays at 6, so the new mean carries the weight of the six earlier blocks in later averages.
    stats.resetMetsWithMETs(4.5, 10);
    EXPECT_FLOAT_EQ(stats.metsltoet5, sum);
    EXPECT_NEAR(sum, 1.92f, 1e-5);
    EXPECT_FLOAT_EQ(stats.metsltoet3, 0.0f);
    EXPECT_FLOAT_EQ(stats.metsltoet8, 0.0f);
    EXPECT_FLOAT_EQ(stats.metsgt8, 0.0f);
    for (float v : {stats.averMET, stats.maxMET, stats.minMET, stats.MET}) EXPECT_FLOAT_EQ(v, 4.5f);
    EXPECT_EQ(stats.totalMET, 14);  // truncate(4.5 x 0.32 x 10)
    EXPECT_EQ(stats.metCount, metCount);

    // The pipeline's form: a block count of 0.
    stats.resetMetsWithMETs(0.5, 0);
    EXPECT_FLOAT_EQ(stats.metsltoet3, sum);  // below 1 still goes to the lowest band
    EXPECT_FLOAT_EQ(stats.metsltoet5, 0.0f);
    EXPECT_EQ(stats.totalMET, 0);
    // The floor of 1 that block updates apply does not hold here: re-basing accepts 0.5 as the
    // minimum.
    EXPECT_FLOAT_EQ(stats.minMET, 0.5f);
}

TEST_F(StatisticsTest, ResetBandLimitsAndTotal) {
    // One block at 3.125 gives 1 here but 0 in a block update, so re-basing has to multiply by the
    // double 0.32, not the float. The last row's product, 3.84e12, is held at the largest int.
    const struct {
        double met;
        float ZQHRMotionstatistics::*band;
        std::int64_t blocks;
        int totalMET;
    } cases[] = {{3.0, &S::metsltoet3, 1, 0},   {3.125, &S::metsltoet5, 1, 1},
                 {5.0, &S::metsltoet5, 100, 160}, {8.0, &S::metsltoet8, 3, 7},
                 {8.5, &S::metsgt8, 1, 2},       {12.0, &S::metsgt8, 1'000'000'000'000, 2147483647}};
    for (auto c : cases) {
        ZQHRMotionstatistics s(store);
        // For 3.0 and 8.5 the target band already holds time. The sum must still be 3 s, so the
        // target's own share may be neither lost nor counted twice.
        s.metsltoet3 = 1.0f;
        s.metsgt8 = 2.0f;
        s.resetMetsWithMETs(c.met, c.blocks);
        EXPECT_FLOAT_EQ(s.*c.band, 3.0f) << c.met;
        EXPECT_EQ(s.totalMET, c.totalMET) << c.met;
    }
}

TEST_F(StatisticsTest, ResetRefusesBadInput) {
    LogCapture logs;
    runTimes(2, {.met = 6});
    const float band = stats.metsltoet8;
    stats.resetMetsWithMETs(kNaN, 5);
    stats.resetMetsWithMETs(kInf, 5);
    EXPECT_FLOAT_EQ(stats.metsltoet8, band);
    EXPECT_FLOAT_EQ(stats.maxMET, 6.0f);
    EXPECT_EQ(stats.totalMET, 2);  // truncate(1.92), then truncate(1 + 1.92)

    // Unlike a MET that is not finite, a negative block count does not stop the re-basing: the
    // total becomes 0, but the band time still moves to the band of MET 4.
    stats.resetMetsWithMETs(4, -7);
    EXPECT_EQ(stats.totalMET, 0);
    EXPECT_FLOAT_EQ(stats.metsltoet5, band);
    EXPECT_TRUE(logs.contains("block count", spdlog::level::err));
    EXPECT_TRUE(logs.contains("refused", spdlog::level::err));
}

// The pipeline re-bases on the first minute MET right after that block's update; the next
// blocks build on the re-based figures.
TEST_F(StatisticsTest, PipelineRebaseThenContinue) {
    runTimes(4, {.met = 1.0});
    run({.met = 2.5});
    stats.resetMetsWithMETs(2.5, 0);
    run({.met = 4.0});
    EXPECT_FLOAT_EQ(stats.minMET, 2.5f);
    EXPECT_FLOAT_EQ(stats.maxMET, 4.0f);
    EXPECT_EQ(stats.metCount, 6);
    // The five blocks before the re-basing now count as 2.5 each: (12.5 + 4) / 6 = 2.75. The
    // earlier METs of 1.0 no longer affect the mean or the minimum.
    EXPECT_FLOAT_EQ(stats.averMET, (2.5f * 5 + 4.0f) / 6);
    EXPECT_EQ(stats.totalMET, 1);  // 0 after the re-basing, + truncate(1.28)
    EXPECT_NEAR(stats.metsltoet3, 1.6f, 1e-5);
    EXPECT_NEAR(stats.metsltoet5, 0.32f, 1e-6);
}

}  // namespace
}  // namespace zq
