#include "zqecg/motion/ActivityClassifier.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace zq {
namespace {

// A rising ramp (10 counts per sample) with narrow dips: after the trailing average every dip
// is a valley exactly at its position and the sample before it a peak, and the ramp itself
// has no extremes.
std::vector<int> rampWithDips(std::initializer_list<int> dips, int depth = 400, int n = 100) {
    std::vector<int> y(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = 10 * i;
    for (int d : dips) y[static_cast<std::size_t>(d)] -= depth;
    return y;
}

// The same ramp with raw offsets at single positions. A dip (-400) at d gives a valley at d and a
// peak at d - 1; a spike (+1000, or +700 running) at d gives a peak where the trailing average lets
// go of it (d + 9 walking, d + 6 running) and a valley right after.
std::vector<int> rampWith(std::initializer_list<std::pair<int, int>> offsets) {
    std::vector<int> y(100);
    for (int i = 0; i < 100; ++i) y[static_cast<std::size_t>(i)] = 10 * i;
    for (auto [at, offset] : offsets) y[static_cast<std::size_t>(at)] += offset;
    return y;
}

// A triangle wave around `mean` whose neighbours differ by exactly `delta`.
std::vector<int> triangle(int mean, int delta, int n = 100) {
    std::vector<int> y(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        int phase = i % 20;
        int level = phase < 10 ? phase : 20 - phase;
        y[static_cast<std::size_t>(i)] = mean + (level - 5) * delta;
    }
    return y;
}

TEST(ActivityClassifierMeasures, SpikeSuppressionComparesWithTheCorrectedPredecessor) {
    std::vector<int> v{0, 951, 950, 1901, 0};
    ActivityClassifier::new_acc(v.data(), static_cast<int>(v.size()));
    // 951 is a spike (repeats 0); 950 against the corrected 0 stays; 1901 against 950 is 951.
    EXPECT_EQ(v, (std::vector<int>{0, 0, 950, 950, 0}));
}

TEST(ActivityClassifierMeasures, MeanAndNeighbourDifferenceTruncateTowardZero) {
    std::vector<int> v{-3, -4, -4};
    EXPECT_EQ(ActivityClassifier::mean(v.data(), 3), -3);       // -11 / 3
    EXPECT_EQ(ActivityClassifier::axis_sma(v.data(), 3), 0);    // 1 / 2
    std::vector<int> w{0, 7, 0, 7};
    EXPECT_EQ(ActivityClassifier::axis_sma(w.data(), 4), 7);
    EXPECT_EQ(ActivityClassifier::mean(nullptr, 0), 0);
    EXPECT_EQ(ActivityClassifier::axis_sma(w.data(), 1), 0);    // no neighbours: no division by zero
}

TEST(ActivityClassifierMeasures, SmoothingMatchesTheTrailingMeanOfTheUnsmoothedValues) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> value(-1024, 1023);
    for (int width : {1, 2, 7, 10, 99, 100, 150}) {
        std::vector<int> v(100);
        for (int& x : v) x = value(rng);
        const std::vector<int> original = v;
        ActivityClassifier::smooth_New(v.data(), width, 100);
        EXPECT_EQ(v[0], original[0]);
        for (int i = 1; i < 100; ++i) {
            int from = i < width ? 0 : i - width + 1;
            long sum = 0;
            for (int j = from; j <= i; ++j) sum += original[static_cast<std::size_t>(j)];
            ASSERT_EQ(v[static_cast<std::size_t>(i)], sum / (i - from + 1)) << "width " << width << " at " << i;
        }
    }
    std::vector<int> v{5, 9, 1};
    ActivityClassifier::smooth_New(v.data(), 0, 3);
    EXPECT_EQ(v, (std::vector<int>{5, 9, 1}));
}

// A flat top: raw 2000 on 12..29 between dips at 10 and 70. Walking, the top smooths to a plateau
// on 21..29 whose points are all peaks (and its inner points valleys).
std::vector<int> flatTop() {
    auto y = rampWithDips({10, 70});
    for (int i = 12; i < 30; ++i) y[static_cast<std::size_t>(i)] = 2000;
    return y;
}

TEST(ActivityClassifierStepFrequency, ExtremesGiveTheirRate) {
    struct Case {
        const char* what;
        std::vector<int> y;
        bool walking;
        int expected;
    };
    const Case cases[] = {
        // The fourth peak (94) ends the scan before the fourth valley: valleys 5, 35, 65 give
        // 6000 / 60, peaks 4, 34, 64, 94 give 9000 / 90.
        {"four extremes", rampWithDips({5, 35, 65, 95}), true, 100},
        {"12 apart merge while walking", rampWithDips({20, 32, 60}), true, 75},  // 3000 / 40
        {"12 apart stay apart running", rampWithDips({20, 32, 60}), false, 150},  // 6000 / 40
        {"one extreme of each kind", rampWithDips({40}), true, 0},
        // Exactly the spacing apart: three of each, 6000 / 60 (merging would leave 39 and 79: 75).
        {"20 apart stay apart", rampWithDips({20, 40, 80}), true, 100},
        // Every point of a flat signal is a valley and a peak. Valleys keep the first of equal
        // values (1, 21, 41, 61: 9000 / 60); the peak moves along with each tie and stays one.
        {"flat, walking", std::vector<int>(100, 0), true, 150},
        {"flat, running", std::vector<int>(100, 0), false, 300},  // 1, 11, 21, 31: 9000 / 30
        // Running smooths over 7: the spike at 20 gives the valley 27, the dip 50: 3000 / 23.
        {"running width", rampWith({{20, 700}, {50, -400}}), false, 130},
        // The spike at 80 brings the fourth peak (89) one sample before its valley (90): valleys
        // 5, 35, 65 give 100, the peaks 9000 / 85 = 105, and 100 is closer to the previous 0.
        {"the fourth peak ends the scan", rampWith({{5, -400}, {35, -400}, {65, -400}, {80, 1000}}), true, 100},
        // Valleys 20, 70: 3000 / 50 = 60 still counts; peaks 19, 69, 98: 6000 / 79 = 75. Both
        // at least 60, so the one closer to 0 is taken.
        {"a rate of exactly 60", rampWith({{20, -400}, {70, -400}, {89, 1000}}), true, 60},
        // The plateau's peaks merge with the dip's peak 9 and move on to the plateau's end 29;
        // its inner valleys merge into the dip's valley 10, the valley after it is 39. Peaks 29,
        // 69 give 75, valleys 10, 39, 70 give 100: 75 is closer to 0.
        {"flat top", flatTop(), true, 75},
        // One valley (40) and two peaks (39, 98): 3000 / 59.
        {"only the peaks have a rate", rampWith({{40, -400}, {89, 1000}}), true, 50},
    };
    for (const auto& c : cases) {
        ActivityClassifier classifier;
        auto y = c.y;
        EXPECT_EQ(classifier.GetStep_frequency_New(y.data(), c.walking, 100, 0), c.expected) << c.what;
        EXPECT_EQ(classifier.GetStep_frequency(), c.expected) << c.what;
    }
}

TEST(ActivityClassifierStepFrequency, EquallyCloseRatesTakeTheValleys) {
    ActivityClassifier classifier;
    auto first = rampWithDips({5, 40});
    ASSERT_EQ(classifier.GetStep_frequency_New(first.data(), true, 100, 0), 85);  // 3000 / 35
    // Valleys 5, 33: 3000 / 28 = 107; peaks 4, 32, 98: 6000 / 94 = 63. Both 22 from 85.
    auto y = rampWith({{5, -400}, {33, -400}, {89, 1000}});
    EXPECT_EQ(classifier.GetStep_frequency_New(y.data(), true, 100, 0), 107);
}

TEST(ActivityClassifierStepFrequency, MergingComparesWithTheEarlierEntrysMovedPosition) {
    // Dips at 10, 25 (deep enough to be lower after the ramp), 42 and 70, walking (spacing 20).
    // 25 merges into 10 and moves the valley to 25; 42 is then 17 from it and merges too; 70 is a
    // new valley: valleys 25 and 70 give 3000 / 45 = 66. The peaks before the dips move the same
    // way (9 -> 24 -> 41), then 69: 3000 / 28 = 107. Against the previous 0, the valley rate wins.
    auto y = rampWithDips({10, 42, 70});
    y[25] -= 2500;
    ActivityClassifier classifier;
    EXPECT_EQ(classifier.GetStep_frequency_New(y.data(), true, 100, 0), 66);
}

TEST(ActivityClassifierLevels, StillWindowsAreUprightOrLyingByTheVerticalMean) {
    ActivityClassifier classifier;
    for (auto [mean, level] : {std::pair{512, 2}, {350, 2}, {-400, 2}, {349, 4}, {0, 4}}) {
        auto x = triangle(0, 1), y = triangle(mean, 9), z = triangle(0, 1);
        EXPECT_EQ(classifier.final_level_classify(x.data(), y.data(), z.data(), 100, 100, 100), level) << mean;
        EXPECT_EQ(classifier.GetStep_frequency(), 0);
        EXPECT_DOUBLE_EQ(classifier.Geintensity(), 9);
    }
}

TEST(ActivityClassifierLevels, IntensityBoundsOfTheLevels) {
    // Two alike windows each, so that a running level is not held back by the debouncing.
    for (auto [delta, level] : {std::pair{9, 2}, {10, 1}, {50, 1}, {51, 3}}) {
        ActivityClassifier classifier;
        int last = 0;
        for (int window = 0; window < 2; ++window) {
            auto x = triangle(0, 1), y = triangle(512, delta), z = triangle(0, 1);
            last = classifier.final_level_classify(x.data(), y.data(), z.data(), 100, 100, 100);
        }
        EXPECT_EQ(last, level) << delta;
        EXPECT_DOUBLE_EQ(classifier.Geintensity(), delta);
    }
}

TEST(ActivityClassifierLevels, ASingleDeviatingWindowDoesNotChangeTheLevel) {
    auto run = [](std::initializer_list<int> deltas) {
        ActivityClassifier classifier;
        std::vector<int> levels;
        for (int delta : deltas) {
            auto x = triangle(0, 1), y = triangle(512, delta), z = triangle(0, 1);
            levels.push_back(classifier.final_level_classify(x.data(), y.data(), z.data(), 100, 100, 100));
        }
        return levels;
    };
    // delta 20 is walking (raw 1), 80 running (raw 3).
    EXPECT_EQ(run({20, 20, 80, 20}), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(run({20, 20, 80, 80}), (std::vector<int>{1, 1, 1, 3}));
    // A still window between leaves the history untouched.
    EXPECT_EQ(run({20, 20, 5, 80, 80}), (std::vector<int>{1, 1, 2, 1, 3}));
}

TEST(ActivityClassifierEnergy, MetAndEnergyPerMinute) {
    EXPECT_FLOAT_EQ(ActivityClassifier::GetMet(1, 100), static_cast<float>((3.5 + 0.6 * 10.0) / 3.5));
    EXPECT_FLOAT_EQ(ActivityClassifier::GetMet(3, 160), static_cast<float>((3.5 + 0.8 * 32.0) / 3.5));
    EXPECT_FLOAT_EQ(ActivityClassifier::GetMet(2, 100), 1.0f);
    EXPECT_FLOAT_EQ(ActivityClassifier::MotionAmountCalculation(1.0f, 60), 1.05f);
    EXPECT_FLOAT_EQ(ActivityClassifier::MotionAmountCalculation(1.0f, 0), 1.05f);  // 0 kg taken as 60
    EXPECT_FLOAT_EQ(ActivityClassifier::MotionAmountCalculation(2.0f, 80), 2.8f);
}

// A gyroscope window whose Y mean is m.
std::vector<int> gyroWindow(int m) { return std::vector<int>(100, m); }

TEST(ActivityClassifierTurns, AMiddlePeakAboveTheThresholdsIsATurnAndTurnsAreSpacedApart) {
    ActivityClassifier classifier;
    auto flags = [&](std::initializer_list<int> means) {
        std::vector<int> out;
        for (int m : means) {
            auto w = gyroWindow(m);
            out.push_back(classifier.final_gayprecess(w.data(), w.data(), w.data(), 100));
        }
        return out;
    };
    // History after the fourth window: 0 0 0 10 30 20 10 -> max 30 at position 4: not yet.
    // After the fifth: 0 0 10 30 20 10 5 -> max 30 at the middle, mean 75/7 = 10 < 13: no turn.
    EXPECT_EQ(flags({10, 30, 20, 10, 5}), (std::vector<int>{0, 0, 0, 0, 0}));
    // A broad swing: 25 40 60 40 25 20 ... the middle 60 with a mean of at least 13.
    EXPECT_EQ(flags({0, 0, 25, 40, 60, 40, 25, 20}), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
    // Within 14 windows of that turn, the same swing is not reported.
    EXPECT_EQ(flags({0, 0, 25, 40, 60, 40, 25, 20}), (std::vector<int>(8, 0)));
    // Negative rotation counts by its magnitude; the counter has passed 15 by now.
    EXPECT_EQ(flags({0, 0, 0, -25, -40, -60, -40, -25, -20}), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

std::vector<int> concat(std::initializer_list<std::vector<int>> parts) {
    std::vector<int> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(ActivityClassifierTurns, BoundsOfTheTurnTest) {
    // Sum 91 (13 on average) and a maximum of exactly 20 that first appears in the middle.
    const std::vector<int> swing{13, 13, 13, 20, 20, 6, 6};
    const std::vector<int> quiet{0, 0, 0, 0, 0, 0};
    const std::vector<int> fired = concat({quiet, {1}});
    struct Case {
        const char* what;
        bool running;
        std::vector<int> means;
        std::vector<int> flags;
    };
    const Case cases[] = {
        {"average and maximum at their bounds", false, swing, fired},
        {"a maximum of 19", false, {13, 13, 13, 19, 19, 7, 7}, std::vector<int>(7, 0)},
        // The fourth window has 60 in the middle but a sum of 90; the eighth has 40 in the middle,
        // which does not exceed the 60 that has just left the history.
        {"the entry just dropped is the starting maximum", false, {60, 10, 10, 10, 40, 10, 10, 10},
         std::vector<int>(8, 0)},
        {"14 windows after a turn", false, concat({swing, {0, 0, 0, 0, 0, 0, 0}, swing}),
         concat({fired, std::vector<int>(14, 0)})},
        {"15 windows after a turn", false, concat({swing, {0, 0, 0, 0, 0, 0, 0, 0}, swing}),
         concat({fired, std::vector<int>(8, 0), fired})},
        // Sum 65 is below 13 on average, but running the middle four count: 65 / 5 = 13.
        {"running: the middle four over five", true, {0, 10, 10, 30, 15, 0, 0}, fired},
        {"walking: not the middle four", false, {0, 10, 10, 30, 15, 0, 0}, std::vector<int>(7, 0)},
        {"running: 15 windows after a turn", true,
         concat({swing, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 10, 10, 30, 15, 0, 0}}),
         concat({fired, std::vector<int>(14, 0), {1}})},
        {"running: 60 / 5", true, {0, 10, 10, 30, 10, 0, 0}, std::vector<int>(7, 0)},
        {"running: a maximum of 29", true, {0, 10, 10, 29, 16, 0, 0}, std::vector<int>(7, 0)},
    };
    for (const auto& c : cases) {
        ActivityClassifier classifier;
        for (int window = 0; c.running && window < 2; ++window) {
            auto x = triangle(0, 1), y = triangle(512, 80), z = triangle(0, 1);
            classifier.final_level_classify(x.data(), y.data(), z.data(), 100, 100, 100);
        }
        ASSERT_EQ(classifier.currentLevel(), c.running ? ActivityClassifier::kRunning : ActivityClassifier::kWalking);
        std::vector<int> flags;
        for (int m : c.means) {
            auto w = gyroWindow(m);
            flags.push_back(classifier.final_gayprecess(w.data(), w.data(), w.data(), 100));
        }
        EXPECT_EQ(flags, c.flags) << c.what;
    }
}

}  // namespace
}  // namespace zq
