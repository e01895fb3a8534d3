#include "zqecg/clinical/AfDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace zq::clinical {
namespace {

// 300 s of strong sinus arrhythmia (intervals swinging 0.78-1.02 s with a 5 s breath, every
// interval following from the one before), 300 s of AF (intervals 0.45-0.75 s, each independent
// of the last), then sinus arrhythmia again.
std::vector<RhythmBeat> arrhythmiaAfArrhythmia() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> af(0.45, 0.75);
    std::vector<RhythmBeat> beats;
    for (double t = 1; t < 900;) {
        beats.push_back({t, BeatClass::N, false, false});
        t += (t >= 300 && t < 600) ? af(rng) : 0.9 + 0.12 * std::sin(2 * M_PI * t / 5.0);
    }
    return beats;
}

TEST(AfDetector, SampleEntropyTellsMildAfFromSinusArrhythmia) {
    const auto beats = arrhythmiaAfArrhythmia();
    // Both rhythms change their intervals by more than the threshold from beat to beat, and the
    // pairs of the breathing swing scatter over an ellipse: without the entropy test the
    // arrhythmia reads as AF too.
    AfDetectorOptions noEntropy;
    noEntropy.cosenThreshold = -std::numeric_limits<double>::infinity();
    const auto without = detectAfEpisodes(beats, 1.0, noEntropy);
    ASSERT_EQ(without.size(), 1u);
    EXPECT_LT(without[0].start, 100);
    EXPECT_GT(without[0].end, 800);
    // With it (COSEn above -1.4) only the AF is.
    const auto with = detectAfEpisodes(beats, 1.0);
    ASSERT_EQ(with.size(), 1u);
    EXPECT_NEAR(static_cast<double>(with[0].start), 300, 10);
    EXPECT_NEAR(static_cast<double>(with[0].end), 600, 10);
    // Beat by beat (NaN: a beat left out, as premature by its intervals or at the ends): the AF
    // beats well inside the episode are nearly all irregular, the arrhythmia's are 0 (the entropy
    // test).
    const auto irregularity = rrIrregularity(beats);
    int inside = 0, irregular = 0, regular = 0;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        if (std::isnan(irregularity[i])) continue;
        if (beats[i].time > 320 && beats[i].time < 580) {
            ++inside;
            irregular += irregularity[i] > AfDetectorOptions{}.threshold;
        } else if (beats[i].time < 280 || beats[i].time > 620) {
            ++regular;
            EXPECT_EQ(irregularity[i], 0.0) << beats[i].time;
        }
    }
    EXPECT_GT(inside, 200);
    EXPECT_GT(irregular, 0.9 * inside);
    EXPECT_GT(regular, 600);
}

// The atrial cue on its own (the entropy test off): P waves before the arrhythmia's beats
// (consistency near 1), none before the AF beats (near 0). Beats without the consistency leave the
// cue out, so the arrhythmia then reads as AF again.
TEST(AfDetector, ConsistentAtrialActivityTellsSinusArrhythmiaFromAf) {
    auto beats = arrhythmiaAfArrhythmia();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> fWaves(-0.6, 0.6), pWaves(0.8, 1.0);
    for (auto& b : beats) b.atrial = b.time >= 300 && b.time < 600 ? fWaves(rng) : pWaves(rng);
    AfDetectorOptions o;
    o.cosenThreshold = -std::numeric_limits<double>::infinity();
    const auto with = detectAfEpisodes(beats, 1.0, o);
    ASSERT_EQ(with.size(), 1u);
    EXPECT_NEAR(static_cast<double>(with[0].start), 300, 10);
    EXPECT_NEAR(static_cast<double>(with[0].end), 600, 10);
    struct Case {
        const char* what;
        double share;  // of the beats that carry the consistency, every n-th
        bool arrhythmiaIsAf;
    };
    for (const Case c : {Case{"every beat", 1.0, false}, Case{"two beats in three", 2.0 / 3, false},
                         Case{"one beat in three", 1.0 / 3, true}, Case{"none", 0.0, true}}) {
        auto thinned = beats;
        double carried = 0;
        for (auto& b : thinned) {
            carried += c.share;
            if (carried >= 1)
                carried -= 1;
            else
                b.atrial = std::numeric_limits<double>::quiet_NaN();
        }
        const auto episodes = detectAfEpisodes(thinned, 1.0, o);
        ASSERT_FALSE(episodes.empty()) << c.what;
        const bool whole = episodes.front().start < 100 && episodes.back().end > 800;
        EXPECT_EQ(whole, c.arrhythmiaIsAf) << c.what;
    }
    // Off (NaN threshold): as without the consistency.
    o.atrialThreshold = std::numeric_limits<double>::quiet_NaN();
    const auto off = detectAfEpisodes(beats, 1.0, o);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_LT(off[0].start, 100);
}

// The quick test may only say "cannot exceed" where no beat's irregularity exceeds the
// threshold: over windows of 40 beats sliding through sinus arrhythmia, AF and a steady sinus
// rhythm, all with premature beats, at several thresholds. It also says so for most windows of
// the steady rhythm (the case it is there for).
TEST(AfDetector, QuickTestNeverHidesAnIrregularityAboveTheThreshold) {
    auto beats = arrhythmiaAfArrhythmia();
    for (double t = beats.back().time + 0.8; t < 1200; t += 0.8) beats.push_back({t, BeatClass::N, false, false});
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> every(0, 29);
    std::uniform_real_distribution<double> jitter(-0.01, 0.01);
    for (std::size_t i = 1; i + 1 < beats.size(); ++i) {
        if (beats[i].time > 900) beats[i].time += jitter(rng);
        if (every(rng) == 0) {  // a premature beat (its interval short, the next one long)
            beats[i].time = beats[i - 1].time + 0.6 * (beats[i].time - beats[i - 1].time);
            beats[i].cls = BeatClass::S;
        }
    }
    int quick = 0, steady = 0;
    for (double threshold : {0.0, 0.04, 0.08, 0.2}) {
        AfDetectorOptions o;
        o.threshold = threshold;
        for (std::size_t from = 0; from + 40 <= beats.size(); from += 7) {
            const std::span<const RhythmBeat> w(beats.data() + from, 40);
            bool above = false;
            for (double v : rrIrregularity(w, o)) above = above || v > threshold;
            const bool may = rrIrregularityMayExceed(w, o);
            if (above) {
                EXPECT_TRUE(may) << "threshold " << threshold << " from beat " << from;
            }
            if (threshold == 0.08 && w.front().time > 910) {
                ++steady;
                quick += !may;
            }
        }
    }
    EXPECT_GT(quick, steady * 3 / 4);
}

// 600 s with frequent ventricular beats (or beats the classifier takes for ventricular): in
// stretches of 30 s every other beat on average, in between one in ten (about 30 % in all, as in
// 203). Af: independent intervals (0.45-0.75 s), couplets and runs among them, and no P wave
// repeats (consistency near 0). IrregularWithPWaves: the same intervals, but with P waves
// (consistency 0.6-1). SinusWithPvcs: a sinus rhythm of 0.8 s with P waves, single ventricular
// beats early by a varying coupling (multiform), each followed by a pause of varying length.
enum class Ectopy { Af, IrregularWithPWaves, SinusWithPvcs };

std::vector<RhythmBeat> frequentEctopy(Ectopy kind, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1), afRr(0.45, 0.75), coupling(0.45, 0.75), fWaves(-0.2, 0.2),
        pWaves(0.6, 1.0), wide(-0.8, 0.8), pauses(0.1, 0.6);
    const bool sinus = kind == Ectopy::SinusWithPvcs;
    std::vector<RhythmBeat> beats;
    double t = 1;
    while (t < 600) {
        const bool dense = static_cast<int>(t / 30) % 2 == 1;
        const bool v = (!sinus || (!beats.empty() && beats.back().cls != BeatClass::V)) && u(rng) < (dense ? 0.5 : 0.1);
        if (!sinus) {
            const double atrium = kind == Ectopy::Af ? fWaves(rng) : pWaves(rng);
            beats.push_back({t, v ? BeatClass::V : BeatClass::N, false, false, v ? wide(rng) : atrium});
            t += afRr(rng);
        } else if (v) {
            const double c = coupling(rng) * 0.8, pause = 0.8 + pauses(rng);
            beats.push_back({t - 0.8 + c, BeatClass::V, false, false, wide(rng)});
            beats.push_back({t - 0.8 + c + pause, BeatClass::N, false, false, pWaves(rng)});
            t += c + pause;
        } else {
            beats.push_back({t, BeatClass::N, false, false, pWaves(rng)});
            t += 0.8;
        }
    }
    return beats;
}

double covered(const std::vector<Episode>& episodes, double from, double to) {
    double s = 0;
    for (const auto& e : episodes)
        s += std::max(0.0, std::min(static_cast<double>(e.end), to) - std::max(static_cast<double>(e.start), from));
    return s / (to - from);
}

// Where ventricular beats split the series of usable intervals, the series with them kept
// decides, but only where the atrial cue finds no P wave: AF with frequent ventricular beats is
// found nearly whole, and neither an irregular rhythm with P waves nor sinus rhythm with as many
// ventricular beats is taken for it.
TEST(AfDetector, FrequentVentricularBeatsInAfAreFoundAndWithPWavesAreNot) {
    AfDetectorOptions off;
    off.keptAtrialThreshold = std::numeric_limits<double>::quiet_NaN();
    AfDetectorOptions anyAtrium;  // the kept series without its atrial condition
    anyAtrium.keptAtrialThreshold = 1.1;
    double with = 0, without = 0;
    constexpr unsigned kSeeds = 8;
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
        const auto af = frequentEctopy(Ectopy::Af, seed);
        const double w = covered(detectAfEpisodes(af, 1.0), 1, 600), wo = covered(detectAfEpisodes(af, 1.0, off), 1, 600);
        EXPECT_GE(w, wo) << seed;
        EXPECT_GT(w, 0.85) << seed;
        with += w / kSeeds;
        without += wo / kSeeds;
        // The same beats without the consistency: the kept series needs it, so the result is the
        // interval series' alone (as for the beat classifier's own rhythm test, whose beats carry
        // none).
        auto noCue = af;
        for (auto& b : noCue) b.atrial = std::numeric_limits<double>::quiet_NaN();
        const auto a = rrIrregularity(noCue), b = rrIrregularity(noCue, off);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            EXPECT_TRUE(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))) << seed << " beat " << i;

        // P waves before the beats: not AF, and it is the atrial condition of the kept series
        // that keeps the dense stretches out.
        const auto pWaves = frequentEctopy(Ectopy::IrregularWithPWaves, seed);
        EXPECT_TRUE(detectAfEpisodes(pWaves, 1.0).empty()) << seed;
        EXPECT_FALSE(detectAfEpisodes(pWaves, 1.0, anyAtrium).empty()) << seed;
        // Sinus rhythm with frequent multiform premature beats: its kept series repeats the
        // short-long pattern, which the spread test reads as regular, whatever the atrium.
        const auto sinus = frequentEctopy(Ectopy::SinusWithPvcs, seed);
        EXPECT_TRUE(detectAfEpisodes(sinus, 1.0).empty()) << seed;
        EXPECT_TRUE(detectAfEpisodes(sinus, 1.0, anyAtrium).empty()) << seed;
    }
    // Without the kept series the dense stretches leave too few usable intervals.
    EXPECT_GT(with, 0.95);
    EXPECT_LT(without, 0.88);
}

}  // namespace
}  // namespace zq::clinical
