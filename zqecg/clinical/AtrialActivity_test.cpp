#include "zqecg/clinical/AtrialActivity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace zq::clinical {
namespace {

constexpr double kRate = 200;

double gauss(double t, double centre, double width) { return std::exp(-0.5 * std::pow((t - centre) / width, 2)); }

// A lead at 200 Hz with beats at `r` (seconds): QRS and T wave, baseline wander and noise; with
// `pWaves` a P wave 160 ms before every beat, otherwise fibrillatory waves (about 6 Hz, their
// phase drifting at random) throughout.
struct Lead {
    std::vector<int> samples;
    std::vector<std::int64_t> r;
};

Lead lead(const std::vector<double>& beats, bool pWaves, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 8), drift(0, 0.15);
    const double seconds = beats.back() + 1;
    Lead out;
    out.samples.resize(static_cast<std::size_t>(seconds * kRate));
    double phase = 0;
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 150 * std::sin(2 * M_PI * 0.3 * t) + noise(rng);
        if (!pWaves) {
            phase += 2 * M_PI * 6 / kRate + drift(rng);
            v += 40 * std::sin(phase);
        }
        // The beats near t.
        const auto next = std::lower_bound(beats.begin(), beats.end(), t - 0.6);
        for (auto b = next; b != beats.end() && *b < t + 0.4; ++b) {
            v += 1000 * gauss(t, *b, 0.012) + 200 * gauss(t, *b + 0.28, 0.05);
            if (pWaves) v += 90 * gauss(t, *b - 0.16, 0.025);
        }
        out.samples[i] = static_cast<int>(std::lround(v));
    }
    for (double b : beats) out.r.push_back(std::llround(b * kRate));
    return out;
}

std::vector<double> beatTimes(bool irregular, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> af(0.45, 0.9);
    std::vector<double> t;
    for (double now = 1; now < 120;) {
        t.push_back(now);
        // Sinus rhythm with a strong breathing swing, or AF.
        now += irregular ? af(rng) : 0.9 + 0.15 * std::sin(2 * M_PI * now / 5.0);
    }
    return t;
}

double median(std::vector<double> v) {
    std::erase_if(v, [](double x) { return std::isnan(x); });
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

TEST(AtrialActivity, PWavesRepeatBeforeEveryBeatAndFibrillatoryWavesDoNot) {
    struct Case {
        bool pWaves, irregular;
        double low, high;  // the median consistency lies in [low, high]
    };
    for (const Case c : {Case{true, false, 0.85, 1.0},    // sinus arrhythmia
                         Case{true, true, 0.85, 1.0},     // P waves before irregular beats (sinus with ectopy)
                         Case{false, true, -0.3, 0.3}}) {  // AF
        const Lead l = lead(beatTimes(c.irregular, 3), c.pWaves, 4);
        const std::vector<char> normal(l.r.size(), 1);
        for (const double smoothing : {0.0, 0.035}) {
            AtrialActivityOptions o;
            o.smoothing = smoothing;
            const auto consistency = atrialConsistency(l.samples, kRate, l.r, normal, o);
            ASSERT_EQ(consistency.size(), l.r.size());
            const double m = median(consistency);
            EXPECT_GE(m, c.low) << c.pWaves << c.irregular << smoothing;
            EXPECT_LE(m, c.high) << c.pWaves << c.irregular << smoothing;
        }
    }
}

TEST(AtrialActivity, BeatsWithoutSegmentOrAverageAreUnknownAndOnlyNormalBeatsJoinTheAverage) {
    const Lead l = lead(beatTimes(false, 5), true, 6);
    AtrialActivityOptions o;
    o.bufferSeconds = 10;
    AtrialActivity a(kRate, o);
    // Not pushed yet.
    EXPECT_TRUE(std::isnan(a.beat(l.r[0], true)));
    a.push(std::span<const int>(l.samples).first(static_cast<std::size_t>(l.r[20])));
    // Before the first beats' segments the average is too thin: the first average/2 beats are
    // unknown, then they are known.
    std::vector<double> v;
    for (std::size_t i = 14; i < 20; ++i) v.push_back(a.beat(l.r[i], true));
    for (int i = 0; i < o.average / 2; ++i) EXPECT_TRUE(std::isnan(v[static_cast<std::size_t>(i)])) << i;
    for (std::size_t i = static_cast<std::size_t>(o.average / 2); i < v.size(); ++i) EXPECT_GT(v[i], 0.85) << i;
    // A beat whose segment has left the buffer (more than 10 s back) is unknown.
    EXPECT_TRUE(std::isnan(a.beat(l.r[1], true)));
    // Beats that are not normal do not join the average. Here the "ventricular" beats sit 200 ms
    // after a beat, so that their segment holds its QRS: marked as not normal, they leave the
    // P-wave average alone; one in four taken for normal does not move it (the median of the
    // segments); all of them taken as normal spoil it.
    struct Wrong {
        std::size_t every;  // every n-th of the ventricular beats is marked normal (0: none)
        bool spoilt;
    };
    for (const Wrong w : {Wrong{0, false}, Wrong{4, false}, Wrong{1, true}}) {
        AtrialActivity b(kRate);
        b.push(l.samples);
        std::vector<double> sinus;
        for (std::size_t i = 1; i + 1 < l.r.size(); ++i) {
            const double x = b.beat(l.r[i], true);
            if (i > 10) sinus.push_back(x);
            b.beat(l.r[i] + 40, w.every > 0 && i % w.every == 0);
        }
        if (w.spoilt)
            EXPECT_LT(median(sinus), 0.8) << w.every;
        else
            EXPECT_GT(median(sinus), 0.85) << w.every;
    }
    // The whole-lead form gives what the streaming one gives.
    const std::vector<char> normal(l.r.size(), 1);
    const auto whole = atrialConsistency(l.samples, kRate, l.r, normal);
    AtrialActivity d(kRate);
    for (std::size_t i = 0, pushed = 0; i < l.r.size(); ++i) {
        const auto upTo = static_cast<std::size_t>(l.r[i]);
        d.push(std::span<const int>(l.samples).subspan(pushed, upTo - pushed));
        pushed = upTo;
        const double x = d.beat(l.r[i], true);
        if (std::isnan(whole[i]))
            EXPECT_TRUE(std::isnan(x)) << i;
        else
            EXPECT_DOUBLE_EQ(x, whole[i]) << i;
    }
}

}  // namespace
}  // namespace zq::clinical
