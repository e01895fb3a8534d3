#include "zqecg/clinical/SignalQuality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "zqecg/interop/evaluation/QrsEvaluation.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/sim/EcgSynth.h"

namespace zq::clinical {
namespace {

std::vector<int> synthetic(double seconds, double noiseMillivolts = 0.01, std::uint64_t seed = 1) {
    sim::EcgSynth synth({.noiseMillivolts = noiseMillivolts, .seed = seed});
    std::vector<int> x(static_cast<std::size_t>(seconds * 200));
    for (auto& v : x) v = converterValue(synth.next());
    return x;
}

// Runs the measures with the engine's detections, as the analyzer does.
std::vector<SecondQuality> measure(const std::vector<int>& x, const QualityThresholds& t = {}) {
    std::vector<SecondQuality> out;
    const auto beats = interop::runEcgEngine(x);
    SignalQuality q(t);
    Biquad hp = Biquad::highPass(0.5, kRate);
    hp.settle(x.empty() ? 0 : x[0]);
    std::size_t k = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        while (k < beats.size() && beats[k].index <= static_cast<std::int64_t>(i)) q.addEngineBeat(beats[k++].rPosition());
        q.push(static_cast<std::int64_t>(i), x[i], hp(x[i]), [&](const SecondQuality& s) { out.push_back(s); });
    }
    q.finish([&](const SecondQuality& s) { out.push_back(s); });
    return out;
}

TEST(SignalQuality, CleanSignalIsGoodAndEverySecondIsReportedInOrder) {
    const auto x = synthetic(60);
    const auto seconds = measure(x);
    ASSERT_EQ(seconds.size(), 60u);
    QualityTally tally;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        EXPECT_EQ(seconds[i].second, static_cast<std::int64_t>(i));
        tally.add(seconds[i].level);
    }
    // The first seconds lack the detectors' history; the rest agree.
    for (std::size_t i = 5; i < 55; ++i) {
        EXPECT_GT(seconds[i].bSQI, 0.9f) << i;
        EXPECT_GT(seconds[i].kSQI, 5.0f) << i;
        EXPECT_FALSE(seconds[i].flat);
        EXPECT_LT(seconds[i].saturated, QualityThresholds{}.saturatedNoisy);
    }
    EXPECT_EQ(tally.unreadable, 0);
    EXPECT_GT(tally.good, 50);
    EXPECT_DOUBLE_EQ(tally.coverage(), 1.0);
}

TEST(SignalQuality, FaultsOfTheLeadAreUnreadable) {
    const QualityThresholds t;
    struct Case {
        const char* name;
        std::function<int(std::size_t i, int v)> fault;  // applied from 20 s to 40 s
        bool flat, leadsOff, saturated;
    };
    const std::vector<Case> cases = {
        {"flat line", [](std::size_t, int) { return 2048; }, true, false, false},
        {"leads off", [&](std::size_t, int) { return t.converterMax; }, true, true, true},
        {"clipped", [](std::size_t, int v) { return std::min(2048 + 150, 4 * (v - 2048) + 2048); }, false, false, true},
    };
    const auto clean = synthetic(60);
    for (const auto& c : cases) {
        auto x = clean;
        for (std::size_t i = 20 * 200; i < 40 * 200; ++i) x[i] = c.fault(i, x[i]);
        const auto seconds = measure(x, t);
        ASSERT_EQ(seconds.size(), 60u) << c.name;
        for (std::size_t s = 22; s < 38; ++s) {
            EXPECT_EQ(seconds[s].flat, c.flat) << c.name << " " << s;
            EXPECT_EQ(seconds[s].leadsOff, c.leadsOff) << c.name << " " << s;
            EXPECT_EQ(seconds[s].saturated >= t.saturatedNoisy, c.saturated) << c.name << " " << s;
            if (c.flat || c.leadsOff) EXPECT_EQ(seconds[s].level, QualityLevel::Unreadable) << c.name << " " << s;
            else EXPECT_NE(seconds[s].level, QualityLevel::Good) << c.name << " " << s;
        }
        EXPECT_EQ(seconds[5].level, QualityLevel::Good) << c.name;
        EXPECT_EQ(seconds[50].level, QualityLevel::Good) << c.name;
    }
}

TEST(SignalQuality, NoiseAsLargeAsTheBeatsIsUnreadable) {
    // Noise as large as the R waves: the detectors disagree and the kurtosis falls.
    const auto x = synthetic(60, 1.5);
    QualityTally tally;
    for (const auto& s : measure(x)) tally.add(s.level);
    EXPECT_EQ(tally.good, 0);
    EXPECT_GT(tally.unreadable, 30);
    EXPECT_LT(tally.coverage(), 0.5);
}

TEST(SignalQuality, ClassifyFollowsTheThresholds) {
    const QualityThresholds t;
    SecondQuality good;
    good.bSQI = 1;
    good.kSQI = 10;
    good.pSQI = 0.6f;
    good.basSQI = 0.95f;
    struct Case {
        const char* name;
        std::function<void(SecondQuality&)> change;
        QualityLevel level;
    };
    const std::vector<Case> cases = {
        {"all in range", [](SecondQuality&) {}, QualityLevel::Good},
        {"detectors disagree a little", [](SecondQuality& q) { q.bSQI = 0.7f; }, QualityLevel::Noisy},
        {"low kurtosis", [](SecondQuality& q) { q.kSQI = 3; }, QualityLevel::Noisy},
        {"QRS band too weak", [](SecondQuality& q) { q.pSQI = 0.2f; }, QualityLevel::Noisy},
        {"baseline wander", [](SecondQuality& q) { q.basSQI = 0.5f; }, QualityLevel::Noisy},
        {"detectors disagree alone", [](SecondQuality& q) { q.bSQI = 0.3f; }, QualityLevel::Noisy},
        {"detectors disagree and kurtosis low", [](SecondQuality& q) { q.bSQI = 0.3f; q.kSQI = 2; },
         QualityLevel::Unreadable},
        {"three measures fail", [](SecondQuality& q) { q.bSQI = 0.7f; q.kSQI = 3; q.pSQI = 0.2f; },
         QualityLevel::Unreadable},
        {"some saturation", [](SecondQuality& q) { q.saturated = 0.1f; }, QualityLevel::Noisy},
        {"much saturation", [](SecondQuality& q) { q.saturated = 0.5f; }, QualityLevel::Unreadable},
        {"flat", [](SecondQuality& q) { q.flat = true; }, QualityLevel::Unreadable},
        {"leads off", [](SecondQuality& q) { q.leadsOff = true; }, QualityLevel::Unreadable},
    };
    for (const auto& c : cases) {
        SecondQuality q = good;
        c.change(q);
        EXPECT_EQ(classify(q, t), c.level) << c.name;
    }
    QualityTally a, b;
    a.add(QualityLevel::Good);
    b.add(QualityLevel::Unreadable);
    b.add(QualityLevel::Noisy);
    a += b;
    EXPECT_EQ(a.seconds(), 3);
    EXPECT_NEAR(a.coverage(), 2.0 / 3.0, 1e-12);
    EXPECT_DOUBLE_EQ(QualityTally{}.coverage(), 1.0);
}

// The block path (baseline filter inside, the signal into a ring, the band filters one per vector
// lane and skewed along the chain, reports at the end of a block) against the sample-by-sample
// one, whatever the block sizes (odd ones, ones across a second's end and the ring's end): the
// same ring (the baseline filter's block form, two samples a step, differs from the one-by-one
// form far below a float's rounding) and the same band outputs (so the same detections and bSQI)
// bit for bit; the sums
// behind kSQI and pSQI are summed in float per block (in lanes where it is long enough), so those
// two agree within float rounding only. A noisy lead with a clipped stretch
// so that the plateau and rail counts are not all zero.
TEST(SignalQuality, BlocksGiveTheSameSecondsAsSingleSamples) {
    auto x = synthetic(40, 0.3, 5);
    for (std::size_t i = 4000; i < 4600; ++i) x[i] = std::min(x[i], 1500);
    for (std::size_t i = 6000; i < 6300; ++i) x[i] = 7673;
    const auto beats = interop::runEcgEngine(x);
    auto run = [&](bool blocks, std::vector<float>& ring) {
        std::vector<SecondQuality> out;
        auto done = [&](const SecondQuality& s) { out.push_back(s); };
        SignalQuality q;
        Biquad hp = Biquad::highPass(0.5, kRate);
        hp.settle(x[0]);
        ring.assign(512, 0.0f);
        const std::size_t sizes[] = {64, 1, 37, 200, 3, 129, 64, 2};
        std::size_t k = 0, b = 0;
        // The engine's detections come between blocks, in both runs.
        for (std::size_t i = 0; i < x.size();) {
            const std::size_t n = std::min(sizes[b++ % 8], x.size() - i);
            while (k < beats.size() && beats[k].index <= static_cast<std::int64_t>(i)) q.addEngineBeat(beats[k++].rPosition());
            if (blocks) {
                q.push(static_cast<std::int64_t>(i), std::span<const int>(x.data() + i, n), hp, ring.data(), ring.size() - 1, done);
            } else {
                for (std::size_t j = i; j < i + n; ++j) {
                    const double f = hp(x[j]);
                    ring[j & (ring.size() - 1)] = static_cast<float>(f);
                    q.push(static_cast<std::int64_t>(j), x[j], f, done);
                }
            }
            i += n;
        }
        q.finish(done);
        return out;
    };
    std::vector<float> ringA, ringB;
    const auto a = run(false, ringA), b = run(true, ringB);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(a.size(), 40u);
    bool saturated = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].second, b[i].second);
        EXPECT_EQ(a[i].level, b[i].level);
        EXPECT_EQ(a[i].bSQI, b[i].bSQI);
        EXPECT_NEAR(a[i].kSQI, b[i].kSQI, 2e-5 * a[i].kSQI);
        EXPECT_NEAR(a[i].pSQI, b[i].pSQI, 2e-5 * a[i].pSQI);
        EXPECT_EQ(a[i].basSQI, b[i].basSQI);
        EXPECT_EQ(a[i].saturated, b[i].saturated);
        EXPECT_EQ(a[i].flat, b[i].flat);
        EXPECT_EQ(a[i].leadsOff, b[i].leadsOff);
        saturated = saturated || a[i].saturated > 0;
    }
    EXPECT_TRUE(saturated);
    EXPECT_EQ(ringA, ringB);
}

// The detector over blocks finds what it finds sample by sample.
TEST(LengthDetector, BlocksFindWhatSingleSamplesFind) {
    sim::EcgSynth synth({.heartRate = 110, .pvcProbability = 0.1, .seed = 9});
    // The QRS band at 100 Hz, as SignalQuality feeds it.
    Biquad h1 = Biquad::highPass(5, 100), h2 = Biquad::highPass(5, 100), l1 = Biquad::lowPass(15, 100),
           l2 = Biquad::lowPass(15, 100);
    std::vector<double> f;
    for (int i = 0; i < 100 * 60; ++i) {
        const double p0 = converterValue(synth.next()), p1 = converterValue(synth.next());
        f.push_back(l2(l1(h2(h1(0.5 * (p0 + p1))))));
    }
    LengthDetector one, many;
    std::vector<std::int64_t> a, b;
    for (std::size_t i = 0; i < f.size(); ++i)
        if (const auto r = one.push(static_cast<std::int64_t>(i), f[i]); r >= 0) a.push_back(r);
    std::int64_t found[64];
    for (std::size_t i = 0; i < f.size(); i += 37) {
        const std::size_t n = std::min<std::size_t>(37, f.size() - i);
        const int c = many.push(static_cast<std::int64_t>(i), std::span<const double>(f.data() + i, n), found);
        b.insert(b.end(), found, found + c);
    }
    EXPECT_GT(a.size(), 50u);
    EXPECT_EQ(a, b);
}

TEST(LengthDetector, FindsEachSyntheticBeatOnceNearItsPeak) {
    sim::EcgSynth synth({.heartRate = 90, .pvcProbability = 0.1, .seed = 3});
    std::vector<double> f;
    for (int i = 0; i < 200 * 120; ++i) f.push_back(converterValue(synth.next()));
    // The QRS band at 100 Hz, as SignalQuality feeds it.
    Biquad a = Biquad::highPass(5, 100), b = Biquad::highPass(5, 100), c = Biquad::lowPass(15, 100),
           d = Biquad::lowPass(15, 100);
    a.settle(f[0]);
    LengthDetector det;
    std::vector<std::int64_t> found;
    for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
        const auto r = det.push(static_cast<std::int64_t>(i / 2), d(c(b(a(0.5 * (f[i] + f[i + 1]))))));
        if (r >= 0) found.push_back(2 * r);
    }
    std::vector<std::int64_t> truth;
    for (const auto& beat : synth.beats())
        if (beat.rTime > 3 && beat.rTime < 119) truth.push_back(std::llround(beat.rTime * 200));
    int matched = 0;
    for (auto t : truth)
        for (auto r : found)
            if (std::llabs(r - t) <= 14) {
                ++matched;
                break;
            }
    const auto inside = std::count_if(found.begin(), found.end(), [](auto r) { return r > 600 && r < 119 * 200; });
    EXPECT_GE(matched, static_cast<int>(truth.size()) * 98 / 100);
    EXPECT_LE(inside, static_cast<long>(truth.size()) + 1);
}

}  // namespace
}  // namespace zq::clinical
