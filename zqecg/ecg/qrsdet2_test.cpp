#include "zqecg/ecg/qrsdet2.h"

#include <gtest/gtest.h>

#include <vector>

#include "zqecg/ecg/qrsfilt.h"

namespace zq {
namespace {

// Clean synthetic ECG: flat mid-scale with a sharp biphasic QRS every `interval` samples.
std::vector<int> pulseTrain(int beats, int interval, int amplitude = 600) {
    std::vector<int> x;
    for (int b = 0; b < beats; ++b)
        for (int i = 0; i < interval; ++i) {
            int v = 2048;
            if (i >= 100 && i < 105) v += amplitude * (i - 99) / 5;
            else if (i >= 105 && i < 110) v += amplitude * (109 - i) / 5 - amplitude / 6;
            x.push_back(v);
        }
    return x;
}

void prime() {
    QRSDet(2048, 1);
    for (int i = 0; i < 2000; ++i) QRSDet(2048, 0);
}

TEST(QrsFilterStages, LowPassImpulseIsTheTriangleTruncatedTowardZero) {
    // 2510 and -2510 do not divide by 25: each output is truncated, never floored.
    for (int a : {2500, 2510, -2510}) {
        lpfilt(0, 1);
        std::vector<int> out, expected;
        out.push_back(lpfilt(a, 0));
        for (int i = 0; i < 10; ++i) out.push_back(lpfilt(0, 0));
        for (int k : {1, 2, 3, 4, 5, 4, 3, 2, 1, 0, 0}) {
            const int mag = (a < 0 ? -a : a) * k / 25;
            expected.push_back(a < 0 ? -mag : mag);
        }
        EXPECT_EQ(out, expected) << a;
    }
    lpfilt(0, 1);
    EXPECT_EQ(lpfilt(2500, 0), 100);  // a sample 2 * 10 calls ago is gone
}

TEST(QrsFilterStages, HighPassSubtractsTheMovingAverageBehindTheDelayedInput) {
    struct Case {
        int amplitude, average, delayed;  // average = amplitude / 25 truncated toward zero
    };
    for (const Case c : {Case{2500, 100, 2400}, Case{2510, 100, 2410}, Case{-2510, -100, -2410}}) {
        hpfilt(0, 1);
        std::vector<int> out;
        out.push_back(hpfilt(c.amplitude, 0));
        for (int i = 1; i < 26; ++i) out.push_back(hpfilt(0, 0));
        for (int i = 0; i < 25; ++i) EXPECT_EQ(out[i], i == 12 ? c.delayed : -c.average) << c.amplitude << " at " << i;
        EXPECT_EQ(out[25], 0) << c.amplitude;
    }
}

TEST(QrsFilterStages, DerivativesAreTwoSampleDifferencesAndInitReturnsZero) {
    EXPECT_EQ(deriv1(500, 1), 0);
    EXPECT_EQ(deriv1(10, 0), 10);
    EXPECT_EQ(deriv1(30, 0), 30);
    EXPECT_EQ(deriv1(35, 0), 25);
    EXPECT_EQ(deriv1(30, 0), 0);
    // deriv2 keeps its own state.
    EXPECT_EQ(deriv2(0, 1), 0);
    EXPECT_EQ(deriv2(7, 0), 7);
}

TEST(QrsFilterStages, IntegratorAveragesSixteenAndIsLimitedTo32000) {
    mvwint(0, 1);
    EXPECT_EQ(mvwint(31, 0), 1);  // 31 / 16 truncated
    EXPECT_EQ(mvwint(0, 0), 1);
    mvwint(0, 1);
    int last = 0;
    for (int i = 0; i < 16; ++i) last = mvwint(160, 0);
    EXPECT_EQ(last, 160);
    for (int i = 0; i < 16; ++i) last = mvwint(1 << 30, 0);
    EXPECT_EQ(last, 32000);
}

TEST(QrsFilterStages, ExtremeInputsStayDefinedAndTheIntegratorStaysLimited) {
    // UBSan / ASan builds also fail here on overflow or out-of-range access.
    QRSFilter(0, 1);
    int highest = 0;
    for (int v : {2147483647, -2147483647 - 1, 2147483647, 0, -2147483647 - 1, 2147483647}) {
        const int f = QRSFilter(v, 0);
        EXPECT_LE(f, 32000) << v;
        highest = f > highest ? f : highest;
    }
    EXPECT_EQ(highest, 32000);
}

TEST(QrsHelpers, MeanAndThreshold) {
    const int v[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    EXPECT_EQ(mean(v, 8), 4);  // 37 / 8 truncated
    EXPECT_EQ(thresh(1000, 200), 200 + 250);
    EXPECT_EQ(thresh(7, 0), 2);  // trunc(2.1875)
    EXPECT_EQ(thresh(0, 100), 100 - 31);  // trunc(-31.25) toward zero
}

TEST(QrsHelpers, BaselineShiftCheck) {
    int qrs[83] = {};
    for (int t = 0; t < 5; ++t) qrs[10 + t] = 100;    // rise
    for (int t = 0; t < 5; ++t) qrs[20 + t] = -90;    // matching fall 10 samples later
    int maxder = 0;
    EXPECT_EQ(BLSCheck(qrs, 0, &maxder), 0);
    EXPECT_EQ(maxder, 100);

    int step[83] = {};
    for (int t = 0; t < 5; ++t) step[10 + t] = 100;  // a rise with no fall
    EXPECT_EQ(BLSCheck(step, 0, &maxder), 1);

    int late[83] = {};
    late[0] = 100;
    late[35] = -100;  // the fall 175 ms after the rise
    EXPECT_EQ(BLSCheck(late, 0, &maxder), 1);

    // The scan wraps around the ring, and an index beyond it is taken modulo 83.
    int wrapped[83] = {};
    wrapped[80] = 100;
    wrapped[2] = -100;
    EXPECT_EQ(BLSCheck(wrapped, 75, &maxder), 0);
    EXPECT_EQ(BLSCheck(wrapped, 75 + 83, &maxder), 0);
}

TEST(QrsHelpers, BaselineShiftCheckLimits) {
    struct Slope {
        int t, value;
    };
    struct Case {
        const char* what;
        std::vector<Slope> slopes;  // positions 0..43 of the scan
        int expected, maxder;
    };
    const Case cases[] = {
        {"fall 29 samples after the rise", {{0, 100}, {29, -100}}, 0, 100},
        {"fall 30 samples after the rise", {{0, 100}, {30, -100}}, 1, 100},
        {"rise just above an eighth of the fall", {{5, 13}, {10, -100}}, 0, 13},
        {"rise exactly an eighth of the fall", {{5, 12}, {10, -100}}, 1, 12},
        {"fall just above an eighth of the rise", {{5, 100}, {10, -13}}, 0, 100},
        {"fall exactly an eighth of the rise", {{5, 100}, {10, -12}}, 1, 100},
        // Equal slopes keep the first: the rise at 0 is 40 samples before the fall.
        {"a repeated maximum keeps its first position", {{0, 100}, {35, 100}, {40, -100}}, 1, 100},
        {"a repeated minimum keeps its first position", {{0, -100}, {35, -100}, {40, 100}}, 1, 100},
        {"slopes beyond the 44 scanned are ignored", {{5, 100}, {44, -100}}, 1, 100},
    };
    for (const auto& c : cases) {
        int buf[83] = {};
        for (const auto& s : c.slopes) buf[(70 + s.t) % 83] = s.value;  // the scan starts at 70 and wraps
        int maxder = -1;
        EXPECT_EQ(BLSCheck(buf, 70, &maxder), c.expected) << c.what;
        EXPECT_EQ(maxder, c.maxder) << c.what;
    }
}

TEST(QrsPeak, ReportsTheMaximumWhenTheSignalFallsBelowHalf) {
    struct Case {
        const char* what;
        std::vector<int> in, out;
    };
    const Case cases[] = {
        {"below half", {10, 40, 30, 19}, {0, 0, 0, 40}},
        {"exactly half is not below it", {10, 40, 20, 19}, {0, 0, 0, 40}},
        // After a report the descent goes on below the last value: no new maximum starts
        // until the signal rises again.
        {"a continuing descent starts no maximum", {40, 19, 15, 5, 0}, {0, 40, 0, 0, 0}},
        {"a rise after the descent does", {40, 19, 15, 16, 5}, {0, 40, 0, 0, 16}},
    };
    for (const auto& c : cases) {
        Peak(0, 1);
        qrsDetectorState().peak.lastDatum = 0;
        std::vector<int> out;
        for (int x : c.in) out.push_back(Peak(x, 0));
        EXPECT_EQ(out, c.out) << c.what;
    }
}

TEST(QrsPeak, AMaximumOfTwoOrLessStartsNoTimer) {
    Peak(0, 1);
    qrsDetectorState().peak.lastDatum = 0;
    Peak(2, 0);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Peak(2, 0), 0) << i;
    EXPECT_EQ(Peak(0, 0), 2);  // only the fall reports it
}

TEST(QrsPeak, ReportsAPlateauAfter95Milliseconds) {
    Peak(0, 1);
    Peak(50, 0);
    int reported = 0, at = 0;
    for (int i = 1; i < 40 && !reported; ++i) {
        reported = Peak(50, 0);
        at = i;
    }
    EXPECT_EQ(reported, 50);
    EXPECT_EQ(at, 19);
}

TEST(QrsDetector, PrimingFromClearedFiltersLeavesASmallThreshold) {
    prime();
    const auto& d = qrsDetectorState();
    EXPECT_EQ(d.qpkcnt, 8);
    // Only the first learning second sees the transient; the threshold is built from it.
    EXPECT_GT(d.qrsbuf[0], 0);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(d.qrsbuf[i], 0) << i;
    EXPECT_EQ(d.qmean, d.qrsbuf[0] / 8);
    EXPECT_EQ(d.det_thresh, static_cast<int>(d.qmean * 0.3125));
    // The step from the cleared filters to 2048 is a start-up transient: its peak becomes a
    // small non-zero threshold, not 0.
    EXPECT_GT(d.det_thresh, 0);
    EXPECT_LT(d.det_thresh, 2048);
    // A constant input produces no beat.
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(QRSDet(2048, 0), 0) << i;
}

TEST(QrsDetector, FindsEveryBeatOfACleanTrainWithTheFixedDelay) {
    prime();
    const auto x = pulseTrain(40, 200);
    std::vector<int> beatsAt;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const int r = QRSDet(x[i], 0);
        if (r) {
            EXPECT_EQ(r, kDetectorDelay);
            beatsAt.push_back(static_cast<int>(i) - r);
        }
    }
    ASSERT_GE(beatsAt.size(), 38u);
    for (std::size_t k = 1; k < beatsAt.size(); ++k) EXPECT_EQ(beatsAt[k] - beatsAt[k - 1], 200);
    // The detection point lies on the QRS (offset 100..110 of each 200-sample period) within
    // the filters' few samples of smear.
    EXPECT_NEAR(beatsAt.back() % 200, 104, 8);
}

TEST(QrsDetector, SearchBackFindsADroppedBeatWithALongerDelay) {
    prime();
    auto x = pulseTrain(20, 200, 800);
    auto weak = pulseTrain(1, 200, 800 / 4);  // one beat at a quarter of the height
    auto tail = pulseTrain(6, 200, 800);
    x.insert(x.end(), weak.begin(), weak.end());
    x.insert(x.end(), tail.begin(), tail.end());
    bool searchBack = false;
    for (int v : x) {
        const int r = QRSDet(v, 0);
        if (r > kDetectorDelay) searchBack = true;
    }
    EXPECT_TRUE(searchBack);
}

TEST(QrsDetector, EightSecondsWithoutABeatRebuildTheThresholdAndClearTheNoise) {
    prime();
    for (int v : pulseTrain(15, 200, 800)) QRSDet(v, 0);
    auto& d = qrsDetectorState();
    const int before = d.det_thresh;
    d.noise[0] = 123;
    for (int i = 0; i < 8 * 200 + 100; ++i) QRSDet(2048, 0);
    EXPECT_EQ(d.noise[0], 0);
    EXPECT_EQ(d.nmean, 0);
    EXPECT_LT(d.det_thresh, before);
}

// A primed detector on flat mid-scale input: the filtered value is 0 and Peak is idle, so the
// only peaks and candidates are the ones a test places. Every step refills the slope ring with
// a QRS-like rise and fall, so each released candidate passes the baseline-shift check.
class SettledDetector : public ::testing::Test {
protected:
    void SetUp() override {
        prime();
        auto& d = qrsDetectorState();
        for (int i = 0; i < 8; ++i) {
            d.qrsbuf[i] = 400;
            d.noise[i] = 0;
            d.rrbuf[i] = 200;
        }
        d.qmean = 400;
        d.nmean = 0;
        d.rrmean = 200;
        d.det_thresh = thresh(400, 0);  // 125
        d.count = 16;                   // a beat has just been recognised
        d.sbcount = 300;
        d.sbpeak = 0;
        d.initBlank = d.initMax = d.rsetCount = 0;
    }
    QrsDetectorState& d = qrsDetectorState();

    int step(bool qrsSlopes = true) {
        for (int i = 0; i < 83; ++i) d.DDBuffer[i] = !qrsSlopes ? 0 : i % 20 == 0 ? 100 : i % 20 == 10 ? -100 : 0;
        return QRSDet(2048, 0);
    }
    // Peak reports `height` in the next step (the filtered 0 lies below half of it).
    void peakNext(int height) { d.peak = {height, 0, height}; }
    // The pre-blanking releases `c` as the candidate of the next step.
    void candidateNext(int c) {
        d.tempPeak = c;
        d.preBlankCnt = 1;
    }
    void steps(int n) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(step(), 0) << i;
    }
};

TEST_F(SettledDetector, PreBlankingPassesTheLargestPeakOf150Milliseconds) {
    struct Placed {
        int at, height;
    };
    struct Case {
        const char* what;
        std::vector<Placed> peaks;
        int releasedAt, released;  // -1: nothing released
    };
    const Case cases[] = {
        {"a single peak 150 ms later", {{0, 50}}, 30, 50},
        {"a larger second peak restarts the hold", {{0, 50}, {20, 80}}, 50, 80},
        {"a smaller second peak does not", {{0, 80}, {20, 50}}, 30, 80},
        {"a smaller peak one sample before the release", {{0, 80}, {29, 50}}, 30, 80},
        {"a smaller peak in the release sample is dropped", {{0, 80}, {30, 50}}, 30, 80},
        {"a peak of 7 counts", {{0, 7}}, 30, 7},
        {"a peak of 6 is none", {{0, 6}}, -1, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        d.det_thresh = 1000;  // every candidate is noise: noise[0] shows it
        int releasedAt = -1, released = 0;
        for (int t = 0; t < 120; ++t) {
            for (const auto& p : c.peaks)
                if (p.at == t) peakNext(p.height);
            const int before = d.noise[0];
            step();
            if (d.noise[0] != before) {
                EXPECT_EQ(releasedAt, -1) << c.what << ": a second candidate at " << t;
                releasedAt = t;
                released = d.noise[0];
            }
        }
        EXPECT_EQ(releasedAt, c.releasedAt) << c.what;
        EXPECT_EQ(released, c.released) << c.what;
    }
}

TEST_F(SettledDetector, TheLastLearningSecondSetsTheFirstThreshold) {
    d.qpkcnt = 7;
    steps(50);
    candidateNext(200);
    EXPECT_EQ(step(), 0);  // no beats while learning
    EXPECT_EQ(d.count, 16);
    EXPECT_EQ(d.initMax, 200);
    EXPECT_EQ(d.qrsbuf[0], 400);
    steps(148);
    EXPECT_EQ(d.qpkcnt, 7);
    steps(1);
    EXPECT_EQ(d.qpkcnt, 8);
    EXPECT_EQ(d.qrsbuf[7], 200);
    EXPECT_EQ(d.qmean, 375);       // (7 * 400 + 200) / 8
    EXPECT_EQ(d.det_thresh, 117);  // trunc(375 * 0.3125)
    EXPECT_EQ(d.nmean, 0);
    EXPECT_EQ(d.rrmean, 200);
    EXPECT_EQ(d.sbcount, 330);
    EXPECT_EQ(d.count, 16 + 148 + 1);
}

TEST_F(SettledDetector, ABeatUpdatesTheMeansAndTheSearchBackInterval) {
    steps(180);
    candidateNext(300);
    EXPECT_EQ(step(), kDetectorDelay);
    EXPECT_EQ(d.qrsbuf[0], 300);
    EXPECT_EQ(d.qrsbuf[1], 400);
    EXPECT_EQ(d.qmean, 387);       // 3100 / 8
    EXPECT_EQ(d.det_thresh, 120);  // trunc(387 * 0.3125)
    EXPECT_EQ(d.rrbuf[0], 181);    // samples since the last beat
    EXPECT_EQ(d.rrmean, 197);      // 1581 / 8
    EXPECT_EQ(d.sbcount, 197 + 98 + 16);
    EXPECT_EQ(d.count, 16);
    EXPECT_EQ(d.lastmax, 100);  // the largest slope of the check
    EXPECT_EQ(d.maxder, 0);

    // The same candidate on a step without a matching fall is a baseline shift: ignored.
    steps(150);
    candidateNext(300);
    EXPECT_EQ(step(false), 0);
    EXPECT_EQ(d.qrsbuf[0], 300);
    EXPECT_EQ(d.qrsbuf[1], 400);
    EXPECT_EQ(d.noise[0], 0);
    EXPECT_EQ(d.count, 16 + 151);
}

TEST_F(SettledDetector, NoiseFeedsTheThresholdAndTheSearchBackPeakOnlyAfter360Milliseconds) {
    struct Case {
        int after, sbpeak, sbloc;
    };
    for (const Case c : {Case{71, 0, -1}, Case{72, 60, 72}}) {
        SetUp();
        d.sbloc = -1;
        steps(c.after - 1);
        candidateNext(60);
        EXPECT_EQ(step(), 0);
        EXPECT_EQ(d.noise[0], 60);
        EXPECT_EQ(d.nmean, 7);
        EXPECT_EQ(d.det_thresh, 7 + 122);  // 7 + trunc(393 * 0.3125)
        EXPECT_EQ(d.sbpeak, c.sbpeak) << c.after;
        EXPECT_EQ(d.sbloc, c.sbloc) << c.after;
    }
}

TEST_F(SettledDetector, SearchBackTakesThePeakAboveHalfTheThresholdOnceTheIntervalIsPassed) {
    // Noise of 66 or 65 at 100 samples after the beat: nmean 8, threshold 8 + trunc(392 *
    // 0.3125) = 130, half of it 65.
    for (const int c : {66, 65}) {
        SetUp();
        steps(99);
        candidateNext(c);
        step();
        ASSERT_EQ(d.det_thresh, 130);
        ASSERT_EQ(d.sbpeak, c);
        int foundAt = -1, delay = 0;
        for (int t = 101; t <= 400 && foundAt < 0; ++t) {
            const int r = step();
            if (r) {
                foundAt = t;
                delay = r;
            }
        }
        if (c == 65) {
            EXPECT_EQ(foundAt, -1);
            continue;
        }
        // count = 16 + t exceeds sbcount 300 first at t = 285; the beat lies 285 - 100 samples
        // back, plus the filter delay.
        EXPECT_EQ(foundAt, 285);
        EXPECT_EQ(delay, 185 + 16 + 47);
        EXPECT_EQ(d.count, 185 + 16);
        EXPECT_EQ(d.qrsbuf[0], 66);
        EXPECT_EQ(d.rrbuf[0], 100);
        EXPECT_EQ(d.rrmean, (100 + 7 * 200) / 8);
        EXPECT_EQ(d.sbcount, 187 + 93 + 16);
        EXPECT_EQ(d.sbpeak, 0);
        EXPECT_EQ(d.lastmax, 100);
    }
}

TEST_F(SettledDetector, EightSecondsWithoutABeatRebuildTheThresholdFromTheirLargestPeaks) {
    d.sbcount = 100000;  // keep the search-back out of this
    const int largest[8] = {10, 15, 20, 25, 30, 35, 40, 45};
    for (int w = 0; w < 8; ++w) {
        steps(49);
        candidateNext(largest[w] - 5);
        step();
        steps(49);
        candidateNext(largest[w]);
        step(false);  // a baseline shift still counts as the second's largest peak
        steps(100);
        if (w < 7) {
            ASSERT_EQ(d.rsetCount, w + 1);
            ASSERT_NE(d.noise[0], 0);
        }
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(d.qrsbuf[i], largest[i]) << i;
        EXPECT_EQ(d.noise[i], 0) << i;
    }
    EXPECT_EQ(d.qmean, 27);      // 220 / 8
    EXPECT_EQ(d.det_thresh, 8);  // trunc(27 * 0.3125)
    EXPECT_EQ(d.nmean, 0);
    EXPECT_EQ(d.rrmean, 200);
    EXPECT_EQ(d.sbcount, 330);
    EXPECT_EQ(d.rsetCount, 0);
    EXPECT_EQ(d.initBlank, 0);
}

}  // namespace
}  // namespace zq
