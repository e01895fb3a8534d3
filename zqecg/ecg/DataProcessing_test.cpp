#include "zqecg/ecg/DataProcessing.h"

#include <gtest/gtest.h>

#include "zqecg/ecg/qrsdet2.h"
#include "zqecg/ecg/qrsfilt.h"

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

TEST(BeatTracker, OnlyIntervalsStrictlyBetween08And15TimesThePreviousOneAreAccepted) {
    struct Case {
        int period, next, heartRate;
    };
    const Case cases[] = {
        {200, 300, 60},  // exactly 1.5 times: the rate of the four accepted 200s stays
        {200, 299, 54},  // 12000 / ((4 * 200 + 299) / 5)
        {250, 200, 48},  // exactly 0.8 times
        {250, 201, 49},  // 12000 / ((4 * 250 + 201) / 5)
    };
    for (const auto& c : cases) {
        auto dp = std::make_unique<DataProcessing>();
        std::vector<int> x;
        appendBeats(x, 5, c.period);
        appendBeats(x, 1, c.next);
        appendBeats(x, 1, c.period);
        const auto beats = run(*dp, x);
        ASSERT_EQ(beats.size(), 6u) << c.next;
        EXPECT_EQ(beats.back().out[kOutRRInterval], c.next);
        EXPECT_EQ(beats.back().out[kOutHeartRate], c.heartRate) << c.next;
        EXPECT_EQ(dp->previousRR, c.next);
    }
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

TEST(BeatTracker, AFreshEnginePrimesTheSharedDetectorOnItsFirstSampleWithoutFeedingIt) {
    const QrsDetectorState detectorBefore = qrsDetectorState();
    const QrsFilterState filterBefore = qrsFilterState();
    QRSDet(2048, 1);
    for (int i = 0; i < 2000; ++i) QRSDet(2048, 0);
    const QrsDetectorState primed = qrsDetectorState();
    const QrsFilterState primedFilter = qrsFilterState();
    qrsDetectorState() = detectorBefore;
    qrsFilterState() = filterBefore;

    auto dp = std::make_unique<DataProcessing>();
    EcgEngineOutput out{};
    dp->ecgProcessing(3000, out);
    const auto& d = qrsDetectorState();
    const auto& f = qrsFilterState();
    EXPECT_EQ(std::vector<int>(d.DDBuffer, d.DDBuffer + 83), std::vector<int>(primed.DDBuffer, primed.DDBuffer + 83));
    EXPECT_EQ(std::vector<int>(f.lp.data, f.lp.data + 10), std::vector<int>(primedFilter.lp.data, primedFilter.lp.data + 10));
    EXPECT_EQ(d.DDPtr, primed.DDPtr);
    EXPECT_EQ(d.count, primed.count);
    EXPECT_EQ(d.qpkcnt, 8);
    EXPECT_EQ(d.det_thresh, primed.det_thresh);
    EXPECT_EQ(dp->sampleCounter, 1);
    EXPECT_EQ(dp->restartDetector, 0);
    EXPECT_EQ(out[kOutHeartRate], 0);
    EXPECT_EQ(out[kOutRRInterval], 0);

    dp->ecgProcessing(3000, out);  // from the second sample on, samples reach the detector
    EXPECT_EQ(f.lp.data[(f.lp.ptr + 9) % 10], 3000);
}

// A window that is flat except for what the test puts in.
struct Window {
    int w[400] = {};
};

TEST(QrsMeasurement, TriangleOfEitherSign) {
    // sign +1: rise before fall (polarity 0); -1: fall before rise (polarity 1). The edges walk
    // outwards to the flat slopes on either side, so both cover the whole triangle.
    for (int sign : {1, -1}) {
        DataProcessing dp;
        Window win;
        const int p = 200;
        win.w[p - 1] = sign * 300;
        win.w[p] = sign * 600;
        win.w[p + 1] = sign * 300;
        EXPECT_EQ(dp.Rwidths(0, 400 - p, win.w, 400), 1) << sign;
        EXPECT_EQ(dp.qrsWidth, 3) << sign;
        EXPECT_EQ(dp.beatPolarity, sign > 0 ? 0 : 1) << sign;
        EXPECT_EQ(dp.rAmplitude, 600) << sign;
    }
}

TEST(QrsMeasurement, TheSlopeScanEndsTwentyFiveSamplesAfterTheRWave) {
    // A step from 0 to 600 between samples p + from - 1 and p + from. At from = 25 it is the
    // scan's last slope: the largest three-point sum is the last one (width 48, polarity 1,
    // and the amplitude sum stops before that slope). At from = 26 it is outside: flat, so the
    // previous beat's measures are halved and doubled.
    struct Case {
        int from, width, amplitude;
    };
    for (const Case c : {Case{25, 48, 0}, Case{26, 18, 388}}) {
        DataProcessing dp;
        dp.amplitudeHistory[9] = 777;
        dp.widthHistory[9] = 9;
        Window win;
        const int p = 200;
        for (int i = p + c.from; i < 400; ++i) win.w[i] = 600;
        EXPECT_EQ(dp.Rwidths(0, 400 - p, win.w, 400), 1);
        EXPECT_EQ(dp.beatPolarity, 1) << c.from;
        EXPECT_EQ(dp.qrsWidth, c.width) << c.from;
        EXPECT_EQ(dp.rAmplitude, c.amplitude) << c.from;
    }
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
    // The R wave sits at index 400 - delay; it is measured from index 30 to 370.
    struct Case {
        int delay;
        bool measured;
    };
    const Case cases[] = {{5, false},  {29, false},  {30, true},     {200, true}, {370, true},
                          {371, false}, {400, false}, {100000, false}, {-5, false}};
    for (const auto& c : cases) {
        DataProcessing dp;
        dp.amplitudeHistory[9] = 777;
        dp.widthHistory[9] = 9;
        dp.beatPolarity = 0;
        Window win;  // flat: when measured, half the previous amplitude and twice its width
        EXPECT_EQ(dp.Rwidths(0, c.delay, win.w, 400), c.measured ? 1 : 0) << c.delay;
        EXPECT_EQ(dp.previousPolarity, 0);
        EXPECT_EQ(dp.QRSposition(0, c.delay, win.w, 400), 1);
        EXPECT_EQ(dp.rAmplitude, c.measured ? 388 : 777) << c.delay;
        EXPECT_EQ(dp.qrsWidth, c.measured ? 18 : 9) << c.delay;
        EXPECT_EQ(dp.previousPolarity, c.measured ? 1 : 0) << c.delay;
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
    int precedingRR = 200;  // every entry of rrHistory
    int lastNormalRR = 0;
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
        {"after a class 3, early again", 4, 500, 150, 4, 1, 3, 60, 0, 3},
        {"after a class 3, 4/5 of the interval is not early", 4, 500, 160, 4, 1, 3, 60, 0, 1},
        {"class 3 one beat back, under 2/5 of the two before", 4, 500, 159, 4, 3, 1, 60, 0, 3},
        {"class 3 one beat back, at 2/5", 4, 500, 160, 4, 3, 1, 60, 0, 1},
        {"run of class 3 at a fast rate", 4, 500, 88, 4, 3, 3, 60, 0, 3, 88},
        {"run of class 3, intervals too long", 4, 500, 89, 4, 3, 3, 60, 0, 1, 89},
        {"wide after a class 2, same interval, 9/10 of the last normal", 12, 500, 200, 4, 1, 2, 60, 0, 2, 200, 223},
        {"wide after a class 2, same interval, not early", 12, 500, 200, 4, 1, 2, 60, 0, 1, 200, 222},
        {"wide after a class 2, very short", 12, 500, 100, 4, 1, 2, 60, 0, 2, 200, 120},
        {"wide after a class 2, 101 is not very short", 12, 500, 101, 4, 1, 2, 60, 0, 1, 200, 120},
    };
    for (const auto& c : cases) {
        DataProcessing dp;
        dp.learnedBeats = 10;
        for (int i = 0; i < 10; ++i) {
            dp.widthHistory[i] = c.historyWidth;
            dp.normalAmplitudeHistory[i] = 500;
            dp.rrHistory[i] = c.precedingRR;
        }
        dp.lastNormalRR = c.lastNormalRR;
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

// The interval history starts empty: a fast or slow rate needs four measured intervals, so the
// first beats of a run raise no event, at a normal rate or at any other.
TEST(EcgProcessing, TheFirstBeatsRaiseNoRateEventBeforeFourIntervals) {
    struct Case {
        int interval;
        int eventFromFifth;  // what the rules give once four intervals are known
    } cases[] = {{200, 0}, {90, 15}, {240, 16}};
    for (const auto& c : cases) {
        auto dp = std::make_unique<DataProcessing>();
        std::vector<int> x;
        appendBeats(x, 12, c.interval);
        const auto beats = run(*dp, x);
        ASSERT_GE(beats.size(), 8u) << c.interval;
        for (std::size_t b = 0; b < beats.size(); ++b) {
            ASSERT_EQ(beats[b].out[kOutRRInterval], c.interval) << c.interval << " beat " << b;
            EXPECT_EQ(beats[b].out[kOutEvent], b < 4 ? 0 : c.eventFromFifth) << c.interval << " beat " << b;
        }
    }
}

TEST(EcgProcessing, SignalWindowKeepsTheLast400SamplesOldestFirst) {
    auto dp = std::make_unique<DataProcessing>();
    EcgEngineOutput out{};
    std::vector<int> shifted(400, 0);  // the window as a plain shifted array, zeros at the start
    for (int i = 0; i < 1000; ++i) {
        dp->ecgProcessing(7 * i + 1, out);
        shifted.erase(shifted.begin());
        shifted.push_back(7 * i + 1);
        ASSERT_EQ(std::vector<int>(dp->signalWindow(), dp->signalWindow() + 400), shifted) << i;
    }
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
