#include "zqecg/clinical/Hrv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace zq::clinical {
namespace {

// Beats whose intervals (ms) are given, starting at t = 1 s, all of class N.
std::vector<RhythmBeat> beatsOf(const std::vector<double>& intervalsMs) {
    std::vector<RhythmBeat> b{{1.0, BeatClass::N, false, false}};
    for (double ms : intervalsMs) b.push_back({b.back().time + ms / 1000.0, BeatClass::N, false, false});
    return b;
}

TEST(Hrv, TimeDomainOfAnAlternatingSeries) {
    // 800, 850, 800, ...: every difference is ±50 ms (not above 50, above 20).
    std::vector<double> rr;
    for (int i = 0; i < 101; ++i) rr.push_back(i % 2 ? 850.0 : 800.0);
    HrvFigures f;
    const auto beats = beatsOf(rr);
    hrvTimeDomain(nnIntervals(beats), f);
    EXPECT_EQ(f.nnCount, 101);
    EXPECT_NEAR(f.meanNn, 800.0 + 50.0 * 50 / 101, 1e-9);
    EXPECT_NEAR(f.rmssd, 50.0, 1e-9);
    EXPECT_NEAR(f.pnn50, 0.0, 1e-12);
    EXPECT_NEAR(f.pnn20, 100.0, 1e-12);
    EXPECT_NEAR(f.meanHr, 60000.0 / f.meanNn, 1e-9);
    // SD1 = SDSD / √2; the 800 and 850 bins of 7.8125 ms hold 51 and 50.
    EXPECT_NEAR(f.sd1, f.sdsd / std::numbers::sqrt2, 1e-9);
    EXPECT_NEAR(f.triIndex, 101.0 / 51.0, 1e-12);
}

TEST(Hrv, EctopicBeatsAndGapsAreNeverSpliced) {
    // Regular 1000 ms with one premature ventricular beat and one gap: the intervals touching the
    // V beat and the interval over the gap go, and no difference joins NN intervals across them.
    auto beats = beatsOf(std::vector<double>(40, 1000.0));
    beats[10].cls = BeatClass::V;
    beats[10].time -= 0.3;  // premature: 700 then 1300 ms
    beats[25].gapBefore = true;
    beats[25].time += 5.0;  // five seconds missing
    for (std::size_t i = 26; i < beats.size(); ++i) beats[i].time += 5.0;
    std::vector<double> all;
    const auto nn = nnIntervals(beats, &all);
    EXPECT_EQ(nn.size(), 40u - 3u);
    EXPECT_EQ(all.size(), 39u);  // every interval but the one over the gap
    HrvFigures f;
    hrvTimeDomain(nn, f);
    EXPECT_NEAR(f.meanNn, 1000.0, 1e-6);
    EXPECT_NEAR(f.rmssd, 0.0, 1e-6);  // spliced, 700/1300/6000 ms would show here
    EXPECT_NEAR(f.sdnn, 0.0, 1e-6);
}

// A sine of known frequency and amplitude in the RR series lands in its band with power A²/2.
struct SineCase {
    const char* name;
    double hz, amplitudeMs;
    double HrvFigures::*band;
};

class HrvSine : public ::testing::TestWithParam<SineCase> {};

TEST_P(HrvSine, PowerInItsBand) {
    const SineCase& c = GetParam();
    std::vector<RhythmBeat> beats{{0.0, BeatClass::N, false, false}};
    while (beats.back().time < 300.0) {
        const double t = beats.back().time;
        beats.push_back({t + (900.0 + c.amplitudeMs * std::sin(2 * std::numbers::pi * c.hz * t)) / 1000.0, BeatClass::N,
                         false, false});
    }
    const auto rows = hrvAnalysis(beats, 300.0, 300.0);
    ASSERT_EQ(rows.size(), 2u);  // one window, then the record
    const HrvFigures& w = rows.front();
    const double expected = c.amplitudeMs * c.amplitudeMs / 2;
    EXPECT_NEAR(w.*c.band, expected, 0.05 * expected);
    EXPECT_NEAR(w.totalPower, expected, 0.08 * expected);
    EXPECT_NEAR(w.sdnn * w.sdnn, expected, 0.05 * expected);
}

INSTANTIATE_TEST_SUITE_P(Bands, HrvSine,
                         ::testing::Values(SineCase{"Hf", 0.25, 30.0, &HrvFigures::hf},
                                           SineCase{"Lf", 0.10, 40.0, &HrvFigures::lf},
                                           SineCase{"Vlf", 0.02, 50.0, &HrvFigures::vlf}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Hrv, WindowsAndRecordRow) {
    // 650 s of 1000 ms beats: two complete windows of 300 s, the tail only in the record's row.
    const auto rows = hrvAnalysis(beatsOf(std::vector<double>(650, 1000.0)), 300.0, 651.0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].window, 0);
    EXPECT_DOUBLE_EQ(rows[1].startS, 300.0);
    EXPECT_TRUE(rows[2].wholeRecord);
    EXPECT_EQ(rows[0].nnCount, 298);  // intervals ending at 2..299 s
    EXPECT_EQ(rows[1].nnCount, 300);  // 300..599 s
    EXPECT_EQ(rows[2].nnCount, 650);
    EXPECT_DOUBLE_EQ(rows[2].kept, 1.0);
    // Too few intervals: undefined, not zero.
    const auto tiny = hrvAnalysis(beatsOf({1000.0}), 300.0);
    ASSERT_EQ(tiny.size(), 1u);
    EXPECT_TRUE(std::isnan(tiny[0].sdnn));
    EXPECT_TRUE(std::isnan(tiny[0].hf));
}

}  // namespace
}  // namespace zq::clinical
