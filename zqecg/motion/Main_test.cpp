#include "zqecg/motion/Main.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <random>
#include <utility>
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

TEST(MainAcc, EachWindowStartsFiftySamplesAfterThePrevious) {
    // Y steps from 512 to 1012 at sample 150. Windows start at samples 0, 50, 100 and 150 (calls
    // 7, 10, 13 and 16); only the one from 100 holds the step: 500 / 99 = 5.
    Main main;
    double out[6];
    std::vector<int> intensities;
    for (int call = 0; call < 16; ++call) {
        std::array<int, 48> v{};
        for (int i = 0; i < 16; ++i) v[static_cast<std::size_t>(16 + i)] = 16 * call + i < 150 ? 512 : 1012;
        main.GetAccProcessing(v.data(), 48, out, 175, 60, 60);
        intensities.push_back(static_cast<int>(out[2]));
    }
    EXPECT_EQ(intensities, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 5, 0}));
    EXPECT_EQ(out[0], 2);
}

TEST(MainAcc, ACountThatIsNotAMultipleOfThreeIsSplitByPosition) {
    // 50 values: X takes 0..15, Y 16..32 and Z 33..49. Value 32 is 550 among Y's 512s, so each
    // Y window repeats sixteen 512s and one 550: marks at 16, 33, 50, 67 and 84 give
    // 5 * 2 * 38 / 99 = 3.
    std::array<int, 50> v{};
    for (int i = 16; i <= 32; ++i) v[static_cast<std::size_t>(i)] = 512;
    v[32] = 550;
    Main main;
    double out[6];
    for (int call = 1; call <= 7; ++call) main.GetAccProcessing(v.data(), 50, out, 175, 60, 60);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(main.queuedSamples(), 7 * 16 - 50);
}

TEST(MainAcc, MetAndEnergyFollowTheSmoothedFrequencyAndTheWeight) {
    Main main;
    double out[6];
    for (const auto& window : {dips({5, 35, 65, 95}), dips({20, 60})}) {
        auto y = window;
        std::vector<int> x(100, 0), z(100, 0);
        main.accProcessing(x.data(), y.data(), z.data(), 100, true, out, 175, 80, 60);
    }
    // Walking at the mean of 100 and 75: 87. MET (3.5 + 0.6 * 8.7) / 3.5; 80 kg: MET * 1.4.
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 87);
    EXPECT_FLOAT_EQ(static_cast<float>(out[3]), 2.4914286f);
    EXPECT_FLOAT_EQ(static_cast<float>(out[4]), 3.488f);
    EXPECT_EQ(out[5], 0);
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

TEST(MainGyro, TheTurnTestSeesTheLastHundredSamplesOfY) {
    // Bursts of rotation of random strength and length. At every call the flag must be the one a
    // classifier gives for the last 100 Y samples of the stream (zeros before it began).
    Main main;
    ActivityClassifier reference;
    std::deque<int> last(100, 0);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-6, 6), strength(-90, 90), length(1, 5), start(0, 9);
    int burst = 0, level = 0, turns = 0;
    for (int call = 0; call < 3000; ++call) {
        if (burst == 0 && start(rng) == 0) {
            burst = length(rng);
            level = strength(rng);
        }
        std::array<int, 16> gx{}, gy{}, gz{};
        for (int i = 0; i < 16; ++i) {
            gx[static_cast<std::size_t>(i)] = strength(rng);
            gy[static_cast<std::size_t>(i)] = (burst > 0 ? level : 0) + noise(rng);
            gz[static_cast<std::size_t>(i)] = strength(rng);
            last.pop_front();
            last.push_back(gy[static_cast<std::size_t>(i)]);
        }
        if (burst > 0) --burst;
        std::vector<int> window(last.begin(), last.end());
        const int expected = reference.final_gayprecess(window.data(), window.data(), window.data(), 100);
        ASSERT_EQ(main.GetgayProcessing(gx.data(), gy.data(), gz.data(), call % 2 == 0 ? 0 : 999), expected)
            << "call " << call;
        turns += expected;
    }
    EXPECT_GT(turns, 20);  // the stream does exercise the test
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

// Feeds `start` through the phases of (calls, activity type), the first call starting the filter,
// except that the very last call carries `hr`; the total is a multiple of 200, so that last call
// is an update. Returns its output.
int filterAfter(const std::vector<std::pair<int, int>>& phases, int start, int hr) {
    Main main;
    int total = 0;
    for (auto [calls, type] : phases) total += calls;
    int call = 0, result = 0;
    for (auto [calls, type] : phases) {
        for (int i = 0; i < calls; ++i) result = main.Getmotionhr(nullptr, 0, ++call == total ? hr : start, type);
    }
    return result;
}

TEST(MainHeartRate, RegimesAndTheirBounds) {
    constexpr int kWalk = 1, kStill = 2, kRun = 3;
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> phases;
        int start;
        int hr;
        int expected;
    };
    const Case cases[] = {
        {"2000 moving calls: a higher rate lowers by one", {{2000, kWalk}}, 100, 110, 99},
        // 64 - 0.07 * 58 = 59.94 -> 59, 5 from the output: 64 - 0.03 * 59 = 62.23.
        {"2000 moving calls: a lower rate, step 0.07", {{2000, kWalk}}, 64, 58, 62},
        {"1000 still calls: near is followed", {{1000, kStill}}, 80, 84, 84},
        {"2200 moving: below 125 a step of 0.05", {{2200, kWalk}}, 80, 90, 84},  // 80 + 4.5
        {"1000 still calls keep the motion count", {{2200, kRun}, {1000, kStill}}, 80, 90, 84},
        // Regime 1 and still for 1000: 80 + 0.07 * 90 = 86.3 -> 86, limited: 80 + 0.03 * 86 = 82.58.
        {"1001 still calls clear it", {{2199, kRun}, {1001, kStill}}, 80, 90, 82},
        {"moving resets the still count", {{600, kStill}, {2200, kWalk}, {600, kStill}}, 80, 90, 84},
        {"2200 moving at 125: halfway to 125", {{2200, kRun}}, 122, 125, 123},  // (125 + 25 + 97.6) / 2
        // (125 + 40 + 96) / 2 = 130.5 -> 130, limited: 120 + 3.9.
        {"2200 moving far above 125", {{2200, kRun}}, 120, 200, 123},
        // 5 away is not near: 0.8 * 125 + 0.2 * 120 = 124.
        {"12000 moving: below 140, not near", {{12000, kRun}}, 120, 125, 124},
        // (140 + 42 + 85.4) / 2 = 133.7 -> 133, limited: 122 + 3.99.
        {"12000 moving at 140: halfway to 140", {{12000, kRun}}, 122, 140, 125},
        // 0.8 * 140 + 0.2 * 120 = 136, limited: 120 + 4.08.
        {"36000 moving: below 155, not near", {{36000, kRun}}, 120, 140, 124},
        // A steady 140 settles at 139 ((182 + 0.7 * 139) / 2 = 139.65); then 150:
        // (140 + 45 + 97.3) / 2 = 141.15.
        {"12000 moving: halfway to 140 from 139", {{35800, kRun}}, 140, 150, 141},
        // A steady 150 is followed from 36000 calls on; then (155 + 31 + 120) / 2 = 153 and
        // (155 + 32 + 120) / 2 = 153.5.
        {"36000 moving at 155: halfway to 155", {{48000, kRun}}, 150, 155, 153},
        {"36000 moving above 155", {{48000, kRun}}, 150, 160, 153},
    };
    for (const auto& c : cases) EXPECT_EQ(filterAfter(c.phases, c.start, c.hr), c.expected) << c.what;
}

}  // namespace
}  // namespace zq
