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

TEST(QrsFilterStages, LowPassImpulseIsTheTriangle) {
    lpfilt(0, 1);
    std::vector<int> out;
    out.push_back(lpfilt(2500, 0));
    for (int i = 0; i < 10; ++i) out.push_back(lpfilt(0, 0));
    EXPECT_EQ(out, (std::vector<int>{100, 200, 300, 400, 500, 400, 300, 200, 100, 0, 0}));
}

TEST(QrsFilterStages, HighPassSubtractsTheMovingAverageBehindTheDelayedInput) {
    hpfilt(0, 1);
    std::vector<int> out;
    out.push_back(hpfilt(2500, 0));
    for (int i = 1; i < 26; ++i) out.push_back(hpfilt(0, 0));
    for (int i = 0; i < 25; ++i) EXPECT_EQ(out[i], i == 12 ? 2400 : -100) << i;
    EXPECT_EQ(out[25], 0);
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
    int last = 0;
    for (int i = 0; i < 16; ++i) last = mvwint(160, 0);
    EXPECT_EQ(last, 160);
    for (int i = 0; i < 16; ++i) last = mvwint(1 << 30, 0);
    EXPECT_EQ(last, 32000);
}

TEST(QrsFilterStages, ExtremeInputsStayDefined) {
    QRSFilter(0, 1);
    for (int v : {2147483647, -2147483647 - 1, 2147483647, 0, -2147483647 - 1}) QRSFilter(v, 0);
    SUCCEED();  // UBSan / ASan builds fail here on overflow or out-of-range access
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

TEST(QrsPeak, ReportsTheMaximumWhenTheSignalFallsBelowHalf) {
    Peak(0, 1);
    EXPECT_EQ(Peak(10, 0), 0);
    EXPECT_EQ(Peak(40, 0), 0);
    EXPECT_EQ(Peak(30, 0), 0);
    EXPECT_EQ(Peak(19, 0), 40);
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

}  // namespace
}  // namespace zq
