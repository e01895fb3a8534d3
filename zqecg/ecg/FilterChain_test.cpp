#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "zqecg/ecg/DataProcessing.h"

namespace zq {
namespace {

TEST(FilterChain, LowFilterOfZeroSettlesAtMidScale) {
    for (int hz : {200, 500}) {
        DataProcessing dp;
        dp.setecgHZ(hz);
        int y = 0;
        for (int i = 0; i < 400; ++i) y = dp.lowfilter(0);
        EXPECT_EQ(y, 2048) << hz;
    }
}

TEST(FilterChain, LowFilterPassesALevelAndDelaysIt) {
    DataProcessing dp;
    dp.setecgHZ(200);
    int y = 0;
    for (int i = 0; i < 600; ++i) y = dp.lowfilter(1000);
    // Unit DC gain of the low-pass and the smoother; the FIR's taps sum to 414 over a divisor of 320.
    EXPECT_NEAR(y, 2048 + 1000 * 414 / 320, 2);
}

TEST(FilterChain, HighPassRemovesALevel) {
    DataProcessing dp;
    dp.setecgHZ(200);
    int y = 1000;
    for (int i = 0; i < 5000; ++i) y = dp.IIR_HP_Filter(1500);
    EXPECT_NEAR(y, 0, 1);
}

TEST(FilterChain, BandStopRemovesItsNotchFrequency) {
    DataProcessing dp;
    dp.setecgHZ(200);
    const int tone[6] = {0, 866, 866, 0, -866, -866};  // 1/6 of the sampling rate
    int worst = 0;
    for (int i = 0; i < 600; ++i) {
        const int y = dp.IIR_Bandstop(tone[i % 6]);
        if (i > 300) worst = std::max(worst, std::abs(y));
    }
    EXPECT_LT(worst, 5);
}

TEST(FilterChain, AdaptiveSmoother) {
    DataProcessing dp;
    dp.setecgHZ(200);
    EXPECT_EQ(dp.highfilter(100), 100);  // jump of 100 from 0: alpha 0, passed unchanged
    EXPECT_EQ(dp.highfilter(103), 100);  // step 3: 0.9 * 100 + 0.1 * 103 = 100.3
    EXPECT_EQ(dp.highfilter(60), 66);    // step 43: 0.15 * 100 + 0.85 * 60
    EXPECT_EQ(dp.highfilter(65), 65);    // step 5: 0.8 * 66 + 0.2 * 65 = 65.8, truncated
}

TEST(FilterChain, MovingAverageOfEleven) {
    DataProcessing dp;
    dp.setecgHZ(200);
    int y = 0;
    for (int i = 1; i <= 11; ++i) y = dp.IIR_soomth(i * 11);
    EXPECT_EQ(y, 66);
    EXPECT_EQ(dp.IIR_soomth(0), 65);  // (22 + ... + 121 + 0) / 11 = 715 / 11
}

TEST(FilterChain, DespikerFillsFirst) {
    dataProcessingGlobals().IICnt = 0;  // process-wide: only the first engine fills
    DataProcessing dp;
    dp.setecgHZ(200);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(dp.DNFilter(i * i), 0);
    // 28^2 minus the mean of 8^2, 12^2, ..., 48^2 (10384 / 11 = 944).
    EXPECT_EQ(dp.DNFilter(0), 784 - 944);
    DataProcessing second;
    second.setecgHZ(200);
    second.DNFilter(1000);
    EXPECT_EQ(second.filters.spikeWindow[98], 1000);  // stored at once: no fill phase for later engines
}

TEST(FilterChain, BaselineRemoversLearnFirst) {
    DataProcessing dp;
    dp.setecgHZ(200);
    int out[2];
    for (int i = 1; i < 100; ++i) ASSERT_EQ(dp.BaselineProcessing(1800, out), -1) << i;
    EXPECT_EQ(out[1], 0);
    EXPECT_NE(dp.BaselineProcessing(1800, out), -1);

    DataProcessing dp500;
    for (int i = 1; i < 250; ++i) ASSERT_EQ(dp500.BaselineProcessing500HZ(1800, out), -1) << i;
    // Baseline: the sum over the 500 entries divided by the calls so far (1800); entry 100 is
    // still the initial 0.
    EXPECT_EQ(dp500.BaselineProcessing500HZ(1800, out), 0 - 1800 + 2048);
    EXPECT_EQ(out[1], 1800);
    EXPECT_EQ(out[0], 1800 - 2048);
}

TEST(FilterChain, BaselineIsTheMeanOfTheMiddleEntriesAtBothRates) {
    for (int hz : {200, 500}) {
        DataProcessing dp;
        dp.setecgHZ(hz);
        int out[2];
        int y = 0;
        for (int i = 0; i < 800; ++i) y = dp.BaselineProcessing(1700, out);
        EXPECT_EQ(out[1], 1700) << hz;
        EXPECT_EQ(y, 2048) << hz;
        EXPECT_EQ(dp.deleteline(1700), 2048) << hz;
    }
}

TEST(FilterChain, SpikeNeedsAProminenceAbove80) {
    for (int height : {80, 81}) {  // prominence (2h - 0 - 0) / 2
        DataProcessing dp;
        int src[40] = {};
        src[20] = height;
        int a[20], b[20];
        dp.dataprecess(src, 40, a, 20, b, 20);
        // With a spike, the smoothed output keeps the raw peak and the spike-free one is flat.
        EXPECT_EQ(a[10] == height, height == 81) << height;
        EXPECT_EQ(b[10], height == 81 ? 0 : height / 7) << height;
    }
}

TEST(FilterChain, BlockAverageSpansSevenOrTwentyOneSamples) {
    // 2h + 1 samples summed over w: 7 / 7 at 200 Hz, 21 / 20 at 500 Hz.
    for (const auto& [hz, expected] : {std::pair{200, 200}, std::pair{500, 210}}) {
        DataProcessing dp;
        dp.setecgHZ(hz);
        const int n = hz == 200 ? 40 : 80;
        std::vector<int> src(static_cast<std::size_t>(n), 200), a(static_cast<std::size_t>(n / 2)), b(a.size());
        dp.dataprecess(src.data(), n, a.data(), n / 2, b.data(), n / 2);
        EXPECT_EQ(a, std::vector<int>(a.size(), expected)) << hz;
        EXPECT_EQ(b, a) << hz;
    }
}

TEST(FilterChain, SmootherKeepsQrsAndDelays) {
    // The spike comes out unsmoothed, 3N/4 - 1 samples later (N = 40 at 200 Hz, 80 at 500 Hz).
    for (const auto& [hz, delay] : {std::pair{200, 29}, std::pair{500, 59}}) {
        DataProcessing dp;
        dp.setecgHZ(hz);
        std::vector<int> out;
        for (int i = 0; i < 400; ++i) out.push_back(dp.soomth(i == 200 ? 1000 : 0));
        int at = -1;
        for (int i = 0; i < 400; ++i)
            if (out[i] == 1000) at = i;
        EXPECT_EQ(at, 200 + delay) << hz;
    }
}

TEST(FilterChain, FirImpulseResponseIsItsTapsAtEitherRate) {
    struct Case {
        int hz, divisor;
        std::vector<int> taps;
    };
    const Case cases[] = {
        {200, 320, {-2, -1, 17, 67, 126, 126, 67, 17, -1, -2}},
        {500, 850, {-2, -2, -1, 4, 17, 38, 67, 99, 126, 141, 141, 126, 99, 67, 38, 17, 4, -1, -2, -2}},
    };
    for (const auto& c : cases) {
        DataProcessing dp;
        dp.setecgHZ(c.hz);
        for (int i = 0; i < 50; ++i) dp.NotchFlter(0);  // past the fill phase
        std::vector<int> response;
        response.push_back(dp.NotchFlter(c.divisor));
        for (std::size_t i = 1; i < c.taps.size() + 5; ++i) response.push_back(dp.NotchFlter(0));
        std::vector<int> expected = c.taps;
        expected.resize(c.taps.size() + 5, 0);
        EXPECT_EQ(response, expected) << c.hz;
    }
}

TEST(FilterChain, UnsupportedRateRestartsTheFiltersAndKeepsThePreviousSizes) {
    auto feed = [](DataProcessing& dp, int x) {
        return std::vector<int>{dp.IIR_LP_Filter(x), dp.IIR_HP_Filter(x), dp.IIR_Bandstop(x), dp.NotchFlter(x),
                                dp.highfilter(x), dp.IIR_soomth(x), dp.deleteline(x)};
    };
    DataProcessing dp;
    dp.setecgHZ(500);
    for (int i = 0; i < 700; ++i) feed(dp, (i * 37) % 900);
    dp.setecgHZ(300);
    EXPECT_EQ(dp.ecgHZ, 300);
    EXPECT_EQ(dp.filters.smoothN, 80);
    EXPECT_EQ(dp.filters.firTaps, 20);
    EXPECT_EQ(dp.filters.baselineL, 375);

    // Restarted: from here on it filters exactly like an engine freshly prepared for 500 Hz.
    DataProcessing fresh;
    fresh.setecgHZ(500);
    for (int i = 0; i < 400; ++i) {
        const int x = 2048 + (i * 53) % 700 - 350;
        ASSERT_EQ(feed(dp, x), feed(fresh, x)) << i;
    }
    // The smoother and the baseline remover stay inside their arrays (checked by ASan builds).
    int out[2];
    for (int i = 0; i < 300; ++i) {
        dp.lowfilter(i);
        dp.BaselineProcessing(i, out);
    }
}

TEST(FilterChain, InterpolationKeepsEndsAndStaysInside) {
    DataProcessing dp;
    // Three steps between neighbours (ceil(9 / 4)): entries 0, 100, 200, 300, ...; output i takes
    // the entry nearest to i * 12 / 8, ties to the lower one.
    const int src[5] = {0, 300, 600, 900, 1200};
    int dst[9];
    dp.interAlgorithm(src, 5, dst, 9);
    EXPECT_EQ(std::vector<int>(dst, dst + 9), (std::vector<int>{0, 100, 300, 400, 600, 700, 900, 1000, 1200}));
    int few[3];
    dp.interAlgorithm(src, 5, few, 3);
    EXPECT_EQ(std::vector<int>(few, few + 3), (std::vector<int>{0, 600, 1200}));
    for (int m = 1; m < 50; ++m) {
        std::vector<int> out(static_cast<std::size_t>(m), -1);
        dp.interAlgorithm(src, 5, out.data(), m);
        EXPECT_EQ(out.front(), 0);
        if (m > 1) {
            EXPECT_EQ(out.back(), 1200) << m;
        }
    }
}

}  // namespace
}  // namespace zq
