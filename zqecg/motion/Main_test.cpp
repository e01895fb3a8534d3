#include "zqecg/motion/Main.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace zq {
namespace {

// 16 samples per axis, laid out by axis as the pipeline does; Y carries a triangle wave whose
// neighbours differ by `delta` around `mean`, starting at phase `start`.
std::array<int, 48> block(int& phase, int mean, int delta) {
    std::array<int, 48> v{};
    for (int i = 0; i < 16; ++i, ++phase) {
        int p = phase % 20;
        int level = p < 10 ? p : 20 - p;
        v[static_cast<std::size_t>(i)] = 0;
        v[static_cast<std::size_t>(16 + i)] = mean + (level - 5) * delta;
        v[static_cast<std::size_t>(32 + i)] = 0;
    }
    return v;
}

TEST(MainAcc, TheSeventhBlockOfSixteenCompletesTheFirstWindow) {
    Main main;
    double out[6];
    int phase = 0;
    for (int call = 1; call <= 6; ++call) {
        auto b = block(phase, 512, 2);
        const auto copy = b;
        main.GetAccProcessing(b.data(), 48, out, 175, 60, 60);
        EXPECT_EQ(b, copy) << "the caller's array is never altered";
        EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{-1, 0, 0, 0, 0, 0})) << call;
    }
    auto b = block(phase, 512, 2);
    main.GetAccProcessing(b.data(), 48, out, 175, 60, 60);
    EXPECT_EQ(out[0], 2);  // upright and still
    EXPECT_EQ(out[2], 2);  // intensity
    EXPECT_EQ(out[3], 1);
    EXPECT_FLOAT_EQ(static_cast<float>(out[4]), 1.05f);
    EXPECT_EQ(out[5], 0);  // getstepnum: nothing advances it
    EXPECT_EQ(main.queuedSamples(), 62);
}

// Feeds windows straight through accProcessing and returns the smoothed step frequencies.
std::vector<int> frequencies(Main& main, const std::vector<std::vector<int>>& ys) {
    std::vector<int> out;
    for (auto y : ys) {
        std::vector<int> x(100, 0), z(100, 0);
        double o[6];
        main.accProcessing(x.data(), y.data(), z.data(), 100, true, o, 175, 60, 60);
        out.push_back(static_cast<int>(o[1]));
    }
    return out;
}

std::vector<int> dips(std::initializer_list<int> at) {
    std::vector<int> y(100);
    for (int i = 0; i < 100; ++i) y[static_cast<std::size_t>(i)] = 10 * i;
    for (int d : at) y[static_cast<std::size_t>(d)] -= 400;
    return y;
}

TEST(MainAcc, StepFrequencyIsAveragedOverTheLastFiveWindowsWithSteps) {
    const auto f100 = dips({5, 35, 65, 95});  // 100 steps/min
    const auto f75 = dips({20, 60});          // 3000 / 40 = 75
    const auto f40 = dips({10, 85});          // 3000 / 75 = 40
    std::vector<int> still(100, 512);
    Main main;
    EXPECT_EQ(frequencies(main, {f100, f75, f75}), (std::vector<int>{100, 87, 83}));
    // A still window discards the history; the next moving window starts anew.
    EXPECT_EQ(frequencies(main, {still, f75}), (std::vector<int>{0, 75}));
    // With five stored values a raw 40 counts as 55: (75 + 75 + 75 + 75 + 55) / 5.
    EXPECT_EQ(frequencies(main, {f75, f75, f75, f75}), (std::vector<int>{75, 75, 75, 75}));
    EXPECT_EQ(frequencies(main, {f40}), (std::vector<int>{71}));
}

TEST(MainAcc, UnevenCountsAndBadArgumentsStayInsideTheArrays) {
    Main main;
    double out[6];
    std::vector<int> many(3000, 100);
    for (int count : {0, 1, 2, 49, 50, 3000}) main.GetAccProcessing(many.data(), count, out, 175, 60, 60);
    main.GetAccProcessing(nullptr, 48, out, 175, 60, 60);
    main.GetAccProcessing(many.data(), -5, out, 175, 60, 60);
    main.GetAccProcessing(many.data(), 48, nullptr, 175, 60, 60);
    EXPECT_LE(main.queuedSamples(), SampleQueue::kCapacity);
    // A single block of 3000 per axis would have to be queued whole; it is capped, and counted.
    std::vector<int> huge(3 * 5000, 7);
    main.GetAccProcessing(huge.data(), static_cast<int>(huge.size()), out, 175, 60, 60);
    EXPECT_EQ(main.queuedSamples(), SampleQueue::kCapacity - 50);
    EXPECT_GT(main.droppedSamples(), 0);
}

TEST(MainGyro, CountIsIgnoredAndSixteenSamplesSlideIn) {
    Main main;
    std::array<int, 16> zero{}, fast{};
    fast.fill(120);
    std::vector<int> flags;
    // A burst of rotation three blocks long, after enough zeros to fill the windows.
    for (int i = 0; i < 12; ++i) flags.push_back(main.GetgayProcessing(zero.data(), zero.data(), zero.data(), 999));
    for (int i = 0; i < 3; ++i) flags.push_back(main.GetgayProcessing(fast.data(), fast.data(), fast.data(), 0));
    for (int i = 0; i < 12; ++i) flags.push_back(main.GetgayProcessing(zero.data(), zero.data(), zero.data(), 16));
    int turns = 0;
    for (int f : flags) turns += f;
    EXPECT_EQ(turns, 1);
}

TEST(MainHeartRate, StartsAboveFiftyAndUpdatesOnEveryTwoHundredthCall) {
    Main main;
    for (int i = 0; i < 300; ++i) ASSERT_EQ(main.Getmotionhr(nullptr, 0, 50, 1), 0);
    EXPECT_EQ(main.Getmotionhr(nullptr, 0, 80, 1), 80);  // call 301: started
    // Calls 302..399 change nothing; call 400 updates (walking, p < hr: p - 1).
    for (int i = 302; i < 400; ++i) ASSERT_EQ(main.Getmotionhr(nullptr, 0, 90, 1), 80);
    EXPECT_EQ(main.Getmotionhr(nullptr, 0, 90, 1), 79);
}

TEST(MainHeartRate, LongMotionPullsHighRatesHalfwayToTheBound) {
    Main main;
    // Below 36000 moving calls a rate of 150 is pulled towards 125 and 140; beyond, it is
    // followed again until the internal value is 150.
    int last = 0;
    for (int i = 0; i < 36000 + 200 * 60; ++i) last = main.Getmotionhr(nullptr, 0, 150, 3);
    ASSERT_EQ(last, 150);
    for (int i = 0; i < 199; ++i) main.Getmotionhr(nullptr, 0, 150, 3);
    // (155 + 0.2 * 170 + 0.8 * 150) / 2 = 154.5 -> 154, within 5 of the output.
    EXPECT_EQ(main.Getmotionhr(nullptr, 0, 170, 3), 154);
    // A jump far away is limited to 3 % of the new value: regime >= 36000, hr 100 not near:
    // 0.8 * 100 + 0.2 * 154 = 110.8 -> 110; |154 - 110| >= 5 -> 154 - 3.3 = 150.7 -> 150.
    for (int i = 0; i < 199; ++i) main.Getmotionhr(nullptr, 0, 100, 3);
    EXPECT_EQ(main.Getmotionhr(nullptr, 0, 100, 3), 150);
}

}  // namespace
}  // namespace zq
