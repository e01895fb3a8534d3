#include "zqecg/motion/ActivityClassifier.h"

#include <gtest/gtest.h>

#include <random>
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

TEST(ActivityClassifierStepFrequency, ExtremesGiveTheirRate) {
    struct Case {
        std::initializer_list<int> dips;
        bool walking;
        int expected;
    };
    const Case cases[] = {
        {{5, 35, 65, 95}, true, 100},  // four valleys: 9000 / 90
        {{20, 32, 60}, true, 75},      // 12 apart merge while walking: 3000 / 40
        {{20, 32, 60}, false, 150},    // ... and stay apart while running: 6000 / 40
        {{40}, true, 0},               // one extreme of each kind
    };
    for (const auto& c : cases) {
        ActivityClassifier classifier;
        auto y = rampWithDips(c.dips);
        EXPECT_EQ(classifier.GetStep_frequency_New(y.data(), c.walking, 100, 0), c.expected);
        EXPECT_EQ(classifier.GetStep_frequency(), c.expected);
    }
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

}  // namespace
}  // namespace zq
