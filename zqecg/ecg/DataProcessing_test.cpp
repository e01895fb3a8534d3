#include "zqecg/ecg/DataProcessing.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zq {
namespace {

// Flat mid-scale with a sharp biphasic QRS every `interval` samples.
void appendBeats(std::vector<int>& x, int beats, int interval, int amplitude = 600) {
    for (int b = 0; b < beats; ++b)
        for (int i = 0; i < interval; ++i) {
            int v = 2048;
            if (i >= 20 && i < 25) v += amplitude * (i - 19) / 5;
            else if (i >= 25 && i < 30) v += amplitude * (29 - i) / 5 - amplitude / 6;
            x.push_back(v);
        }
}

struct Beat {
    int index;
    EcgEngineOutput out;
};

std::vector<Beat> run(DataProcessing& dp, const std::vector<int>& x) {
    std::vector<Beat> beats;
    EcgEngineOutput out{};
    for (std::size_t i = 0; i < x.size(); ++i) {
        dp.ecgProcessing(x[i], out);
        if (out[kOutRRInterval] > 0) beats.push_back({static_cast<int>(i), out});
    }
    return beats;
}

TEST(BeatTracker, HeartRateFromTenIntervalsThenTheLastTwoForLongOnes) {
    auto dp = std::make_unique<DataProcessing>();
    std::vector<int> x;
    appendBeats(x, 14, 200);
    auto beats = run(*dp, x);
    ASSERT_GE(beats.size(), 12u);
    // The first interval only sets previousRR, so no heart rate yet.
    EXPECT_EQ(beats[0].out[kOutHeartRate], 0);
    EXPECT_EQ(beats[0].out[kOutRRInterval], 200);
    EXPECT_EQ(beats[1].out[kOutHeartRate], 60);
    EXPECT_EQ(beats.back().out[kOutHeartRate], 60);
    EXPECT_EQ(dp->hrBufferCount, 10);
    for (const auto& b : beats) EXPECT_EQ(b.out[kOutDetectionDelay], 66);

    // A period of 190 samples: the beat after it ends an interval of 190.
    x.clear();
    appendBeats(x, 1, 190);
    appendBeats(x, 1, 200);
    beats = run(*dp, x);
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[1].out[kOutRRInterval], 190);
    EXPECT_EQ(beats[1].out[kOutHeartRate], 61);  // 12000 / ((200 + 190) / 2), not the 8-mean 60
}

TEST(BeatTracker, ExactlyOneAndAHalfTimesThePreviousIntervalIsNotAccepted) {
    auto dp = std::make_unique<DataProcessing>();
    std::vector<int> x;
    appendBeats(x, 4, 200);
    appendBeats(x, 1, 300);
    appendBeats(x, 1, 200);
    const auto beats = run(*dp, x);
    ASSERT_GE(beats.size(), 3u);
    EXPECT_EQ(beats.back().out[kOutRRInterval], 300);
    EXPECT_EQ(beats.back().out[kOutHeartRate], 60);
    EXPECT_EQ(dp->previousRR, 300);
}

TEST(BeatTracker, RunningFoldsVeryShortIntervals) {
    auto dp = std::make_unique<DataProcessing>();
    dp->getmotiontype(3);
    std::vector<int> x;
    appendBeats(x, 6, 60);
    const auto beats = run(*dp, x);
    ASSERT_GE(beats.size(), 2u);
    for (const auto& b : beats) EXPECT_EQ(b.out[kOutRRInterval], 76);  // 60 / 10 + 70
}

TEST(BeatTracker, RestartsTheDetectorAfterMoreThanSevenAndAHalfSecondsWithoutABeat) {
    auto dp = std::make_unique<DataProcessing>();
    std::vector<int> x;
    appendBeats(x, 6, 200);
    x.insert(x.end(), 1700, 2048);
    run(*dp, x);
    EXPECT_EQ(dp->lastBeatPosition, 0);
    EXPECT_EQ(dp->sampleCounter, 300);  // restarted when the counter reached 2600
    EXPECT_GT(dp->previousRR, 0);  // kept across the restart
}

// A window that is flat except for what the test puts in.
struct Window {
    int w[400] = {};
};

TEST(QrsMeasurement, UprightTriangle) {
    DataProcessing dp;
    Window win;
    const int p = 200;
    win.w[p - 1] = 300;
    win.w[p] = 600;
    win.w[p + 1] = 300;
    EXPECT_EQ(dp.Rwidths(0, 400 - p, win.w, 400), 1);
    EXPECT_EQ(dp.qrsWidth, 3);
    EXPECT_EQ(dp.beatPolarity, 0);
    EXPECT_EQ(dp.rAmplitude, 600);
}

TEST(QrsMeasurement, EqualSlopesGivePolarityOneHalfTheAmplitudeTwiceTheWidth) {
    DataProcessing dp;
    dp.amplitudeHistory[9] = 301;
    dp.widthHistory[9] = 6;
    Window win;
    for (int i = 0; i < 400; ++i) win.w[i] = 5 * i;
    EXPECT_EQ(dp.Rwidths(0, 200, win.w, 400), 1);
    EXPECT_EQ(dp.beatPolarity, 1);
    EXPECT_EQ(dp.rAmplitude, 150);
    EXPECT_EQ(dp.qrsWidth, 12);
}

TEST(QrsMeasurement, RWaveNearTheWindowEdgeRepeatsThePreviousBeat) {
    for (int delay : {5, 29, 371, 400, 100000, -5}) {
        DataProcessing dp;
        dp.amplitudeHistory[9] = 777;
        dp.widthHistory[9] = 9;
        dp.beatPolarity = 1;
        Window win;
        EXPECT_EQ(dp.Rwidths(0, delay, win.w, 400), 0) << delay;
        EXPECT_EQ(dp.QRSposition(0, delay, win.w, 400), 1);
        EXPECT_EQ(dp.rAmplitude, 777);
        EXPECT_EQ(dp.qrsWidth, 9);
        EXPECT_EQ(dp.previousPolarity, 1);
    }
}

struct ClassCase {
    const char* name;
    int width, amplitude, rr;
    int historyWidth;
    int c8, c9;
    int heartRate;
    int polarity;  // this beat's polarity; the previous one is 0
    int expected;
};

TEST(BeatClassification, Rules) {
    const ClassCase cases[] = {
        {"wide and early", 12, 500, 150, 4, 1, 1, 60, 0, 2},
        {"wide, on time, same shape", 12, 500, 200, 4, 1, 1, 60, 0, 1},
        {"9 against a mean width of 5 is wide", 9, 500, 150, 5, 1, 1, 60, 0, 2},
        {"wide with a taller R", 12, 700, 200, 4, 1, 1, 60, 0, 2},
        {"wide with a flipped polarity", 12, 500, 200, 4, 1, 1, 60, 1, 2},
        {"narrow and early", 4, 500, 150, 4, 1, 1, 60, 0, 3},
        {"narrow, early and much taller", 4, 700, 150, 4, 1, 1, 60, 0, 2},
        {"narrow, early and much smaller", 4, 250, 150, 4, 1, 1, 60, 0, 2},
        {"narrow, early, flipped", 4, 500, 150, 4, 1, 1, 60, 1, 2},
        {"twice the interval", 4, 500, 400, 4, 1, 1, 60, 0, 5},
        {"long interval", 4, 500, 370, 4, 1, 1, 60, 0, 4},
        {"normal", 4, 500, 200, 4, 1, 1, 60, 0, 1},
        {"after a long one, still long", 4, 500, 361, 4, 1, 4, 60, 0, 4},
        {"after a long one, normal again", 4, 500, 360, 4, 1, 4, 60, 0, 1},
        {"fast rate turns a narrow class 2 into 1", 12, 500, 150, 4, 1, 1, 181, 0, 1},
        {"rate 180 keeps it", 12, 500, 150, 4, 1, 1, 180, 0, 2},
    };
    for (const auto& c : cases) {
        DataProcessing dp;
        dp.learnedBeats = 10;
        for (int i = 0; i < 10; ++i) {
            dp.widthHistory[i] = c.historyWidth;
            dp.normalAmplitudeHistory[i] = 500;
            dp.rrHistory[i] = 200;
        }
        dp.classHistory[8] = c.c8;
        dp.classHistory[9] = c.c9;
        dp.heartRate = c.heartRate;
        dp.qrsWidth = c.width;
        dp.rAmplitude = c.amplitude;
        dp.beatPolarity = c.polarity;
        dp.previousPolarity = 0;
        EXPECT_EQ(dp.QRSProcessing(c.rr, 0), c.expected) << c.name;
        EXPECT_EQ(dp.classHistory[9], c.expected) << c.name;
        EXPECT_EQ(dp.normalAmplitudeHistory[9], c.expected == 2 ? 500 : c.amplitude) << c.name;
    }
}

TEST(BeatClassification, TheFirstTenBeatsAreLearnt) {
    DataProcessing dp;
    dp.qrsWidth = 30;
    dp.rAmplitude = 5000;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(dp.QRSProcessing(50, 0), 1);
    EXPECT_EQ(dp.lastNormalRR, 50);
    EXPECT_EQ(dp.learnedBeats, 10);
    for (int& r : dp.rrHistory) r = 200;
    EXPECT_EQ(dp.QRSProcessing(50, 0), 2);  // the same wide early beat, now classified
}

TEST(EcgProcessing, HistoriesDescribeThePrecedingBeatsDuringTheRules) {
    auto dp = std::make_unique<DataProcessing>();
    std::vector<int> x;
    appendBeats(x, 8, 200);
    const auto beats = run(*dp, x);
    ASSERT_GE(beats.size(), 5u);
    EXPECT_EQ(dp->rrHistory[9], 200);
    EXPECT_EQ(dp->amplitudeHistory[9], beats.back().out[kOutRAmplitude]);
    EXPECT_EQ(dp->widthHistory[9], beats.back().out[kOutQrsWidth]);
    EXPECT_EQ(dp->classHistory[9], beats.back().out[kOutBeatClass]);
    EXPECT_EQ(dp->lastEvent, beats.back().out[kOutEvent]);
}

TEST(EcgProcessing, SignalWindowKeepsTheLast400SamplesOldestFirst) {
    auto dp = std::make_unique<DataProcessing>();
    EcgEngineOutput out{};
    for (int i = 0; i < 1000; ++i) dp->ecgProcessing(i, out);
    const int* w = dp->signalWindow();
    for (int i = 0; i < 400; ++i) ASSERT_EQ(w[i], 600 + i);
}

TEST(EcgProcessing, OutOfRangeSamplesNeverBreakIt) {
    auto dp = std::make_unique<DataProcessing>();
    EcgEngineOutput out{};
    const int pattern[] = {2147483647, -2147483647 - 1, 0, 4095, -4096, 2048, 2147483647, 2147483647};
    for (int i = 0; i < 20000; ++i) dp->ecgProcessing(pattern[(i * 7 + i / 13) % 8], out);
    for (int i = 0; i < 3000; ++i) dp->ecgProcessing(i % 2 ? 32767 : -32768, out);
    EXPECT_GE(out[kOutHeartRate], 0);
}

}  // namespace
}  // namespace zq
