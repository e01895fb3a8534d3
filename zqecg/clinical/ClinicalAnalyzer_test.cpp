#include "zqecg/clinical/ClinicalAnalyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "zqecg/clinical/BoostedTrees.h"
#include "zqecg/interop/evaluation/QrsEvaluation.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/sim/EcgSynth.h"

namespace zq::clinical {
namespace {

struct Analysed {
    std::vector<ClinicalBeat> beats;
    std::vector<SecondQuality> seconds;
    std::vector<sim::SynthBeat> truth;
};

// A synthetic lead through the engine and the analyzer, in blocks of 64; `extra` detections
// (R positions) are added beside the engine's, as a detector's false positives would be.
Analysed run(double seconds, double pvc, const std::function<std::vector<std::int64_t>(std::int64_t r)>& extra = {},
             double variability = 0.03, const ClinicalOptions& options = {}) {
    sim::EcgSynth synth({.heartRate = 75, .variability = variability, .pvcProbability = pvc, .seed = 7});
    std::vector<int> x(static_cast<std::size_t>(seconds * 200));
    for (auto& v : x) v = converterValue(synth.next());
    Analysed out;
    out.truth = synth.beats();
    const auto engine = interop::runEcgEngine(x);
    ClinicalAnalyzer a([&](const ClinicalBeat& b) { out.beats.push_back(b); },
                       [&](const SecondQuality& q) { out.seconds.push_back(q); }, options);
    std::vector<EngineDetection> dets;
    for (const auto& b : engine) {
        dets.push_back({b.rPosition(), b.out[kOutQrsWidth], b.out[kOutBeatClass]});
        if (extra)
            for (auto r : extra(b.rPosition())) dets.push_back({r, 8, 1});
    }
    std::stable_sort(dets.begin(), dets.end(), [](const auto& p, const auto& q) { return p.r < q.r; });
    std::size_t k = 0;
    for (std::size_t off = 0; off < x.size(); off += 64) {
        const std::size_t n = std::min<std::size_t>(64, x.size() - off);
        a.push(std::span<const int>(x.data() + off, n));
        // A detection reaches the analyzer a little after its R, as the engine's do.
        while (k < dets.size() && dets[k].r + 40 < static_cast<std::int64_t>(off + n)) a.addDetection(dets[k++]);
    }
    while (k < dets.size()) a.addDetection(dets[k++]);
    a.finish();
    return out;
}

const sim::SynthBeat* truthNear(const Analysed& r, std::int64_t p) {
    for (const auto& t : r.truth)
        if (std::llabs(std::llround(t.rTime * 200) - p) <= 20) return &t;
    return nullptr;
}

TEST(ClinicalAnalyzer, EveryDetectionComesOutOnceInOrderWithItsSecond) {
    const Analysed r = run(120, 0.0);
    ASSERT_GT(r.beats.size(), 140u);
    EXPECT_EQ(r.seconds.size(), 120u);
    for (std::size_t i = 1; i < r.beats.size(); ++i) EXPECT_GT(r.beats[i].engineR, r.beats[i - 1].engineR);
    for (const auto& b : r.beats) {
        EXPECT_LE(std::llabs(b.r - b.engineR), 10);
        for (float f : b.features) EXPECT_TRUE(std::isfinite(f));
    }
}

TEST(ClinicalAnalyzer, KeepsBeatsDropsTWaveDetectionsAndFindsVentricularBeats) {
    // A false detection on the T wave of every fifth beat.
    int n = 0;
    const Analysed r = run(600, 0.08, [&](std::int64_t rr) {
        return ++n % 5 == 0 ? std::vector<std::int64_t>{rr + 60} : std::vector<std::int64_t>{};
    });
    int beatsKept = 0, beats = 0, falseDropped = 0, falses = 0, vv = 0, v = 0, calledV = 0, calledVRight = 0;
    for (const auto& b : r.beats) {
        // What the guard takes a dropped beat back by: the model's likeliest beat class (a kept
        // beat's own) and its probability of an artefact (at the threshold or above where the
        // model dropped it; in these good seconds the guard drops nothing itself).
        EXPECT_NE(b.beatClass, BeatClass::Artefact);
        if (b.cls != BeatClass::Artefact) {
            EXPECT_EQ(b.cls, b.beatClass);
        } else {
            EXPECT_GE(b.artefact, ClinicalOptions{}.artefactThreshold);
        }
        if (b.r < 30 * 200) continue;  // the templates settle
        const auto* t = truthNear(r, b.engineR);
        const bool isBeat = t && std::llabs(std::llround(t->rTime * 200) - b.engineR) <= 20 &&
                            std::llabs(std::llround(t->rTime * 200) - b.engineR) < 40;
        if (isBeat) {
            ++beats;
            beatsKept += b.cls != BeatClass::Artefact;
            if (t->ventricular) {
                ++v;
                vv += b.cls == BeatClass::V;
            }
        } else {
            ++falses;
            falseDropped += b.cls == BeatClass::Artefact;
        }
        if (b.cls == BeatClass::V) {
            ++calledV;
            calledVRight += isBeat && t->ventricular;
        }
    }
    ASSERT_GT(falses, 50);
    ASSERT_GT(v, 30);
    EXPECT_GE(beatsKept, beats * 99 / 100);
    EXPECT_GE(falseDropped, falses * 8 / 10);
    EXPECT_GE(vv, v * 8 / 10);
    EXPECT_GE(calledVRight, calledV * 8 / 10);
}

TEST(ClinicalAnalyzer, DropsDetectionsOfPWavesBeforeTheirBeat) {
    // A false detection 180 ms before every fourth R (where a tall P wave is), as in record 108.
    int n = 0;
    const Analysed r = run(300, 0.0, [&](std::int64_t rr) {
        return ++n % 4 == 0 ? std::vector<std::int64_t>{rr - 36} : std::vector<std::int64_t>{};
    });
    int kept = 0, beats = 0, dropped = 0, falses = 0;
    for (const auto& b : r.beats) {
        if (b.r < 30 * 200) continue;
        const auto* t = truthNear(r, b.engineR);
        if (t && std::llabs(std::llround(t->rTime * 200) - b.engineR) <= 10) {
            ++beats;
            kept += b.cls != BeatClass::Artefact;
        } else {
            ++falses;
            dropped += b.cls == BeatClass::Artefact;
        }
    }
    ASSERT_GT(falses, 60);
    EXPECT_GE(kept, beats * 99 / 100);
    EXPECT_GE(dropped, falses * 9 / 10);
}

TEST(ClinicalAnalyzer, AFloodOfDetectionsIsDecidedWithoutGrowing) {
    // 300 detections within a second (more than the analyzer holds): each comes out once.
    int n = 0;
    const Analysed r = run(30, 0.0, [&](std::int64_t rr) {
        std::vector<std::int64_t> v;
        if (++n == 10)
            for (int i = 1; i < 300; ++i) v.push_back(rr + i % 150 + 1);
        return v;
    });
    EXPECT_GT(r.beats.size(), 300u);
    EXPECT_EQ(r.seconds.size(), 30u);
}

// A one-split model: V when the beat comes early against the local rhythm (preRR/local at most
// `early`), N otherwise; `early` above 10 calls every beat V.
TrainedTrees earlyIsV(float early) {
    TrainedTrees m;
    m.classes = kBeatClasses;
    m.features = kBeatModelFeatureCount;
    m.depth = 1;
    m.base = {0, 0, 0, 0, 0, 0};
    m.split = {kPreRRLocal};
    m.threshold = {early};
    m.leaf.assign(2 * kBeatClasses, 0.0f);
    m.leaf[static_cast<std::size_t>(BeatClass::V)] = 5;                 // preRR/local <= early
    m.leaf[static_cast<std::size_t>(kBeatClasses + 0)] = 5;             // later: N
    return m;
}

TEST(ClinicalAnalyzer, AnOnTimeBeatOfTheWearersShapeIsNotVentricular) {
    const TrainedTrees alwaysV = earlyIsV(100);
    const TreesView view = alwaysV.view();
    ClinicalOptions on;
    on.model = &view;
    on.clusterSmoothing = 0;  // the rule alone
    ClinicalOptions off = on;
    off.notVLikeTemplate = 2;
    auto shareV = [](const Analysed& r) {
        int v = 0, n = 0;
        for (const auto& b : r.beats) {
            if (b.r < 30 * 200 || b.cls == BeatClass::Artefact) continue;
            ++n;
            v += b.cls == BeatClass::V;
        }
        return n > 100 ? static_cast<double>(v) / n : -1.0;
    };
    EXPECT_LT(shareV(run(120, 0.0, {}, 0.03, on)), 0.05);
    EXPECT_EQ(shareV(run(120, 0.0, {}, 0.03, off)), 1.0);
}

TEST(ClinicalAnalyzer, ClusterSmoothingGivesABeatTheClassOfItsShape) {
    // An irregular rhythm with ventricular beats: the model calls every early beat V, the
    // wearer's normal shape included. Smoothed by its cluster, an early beat of the normal shape
    // is N, and a ventricular one stays V.
    const TrainedTrees model = earlyIsV(0.9f);
    const TreesView view = model.view();
    ClinicalOptions on;
    on.model = &view;
    on.notVLikeTemplate = 2;  // smoothing alone
    ClinicalOptions off = on;
    off.clusterSmoothing = 0;
    struct Counts {
        int earlyNormal = 0, earlyNormalV = 0, ventricular = 0, ventricularV = 0;
    };
    auto count = [](const Analysed& r) {
        Counts c;
        for (const auto& b : r.beats) {
            if (b.r < 30 * 200 || b.cls == BeatClass::Artefact) continue;
            const auto* t = truthNear(r, b.engineR);
            if (!t) continue;
            if (t->ventricular) {
                ++c.ventricular;
                c.ventricularV += b.cls == BeatClass::V;
            } else if (b.features[kPreRRLocal] <= 0.9f) {
                ++c.earlyNormal;
                c.earlyNormalV += b.cls == BeatClass::V;
            }
        }
        return c;
    };
    const Counts smoothed = count(run(600, 0.08, {}, 0.12, on));
    const Counts plain = count(run(600, 0.08, {}, 0.12, off));
    ASSERT_GT(plain.earlyNormal, 30);
    ASSERT_GT(plain.ventricular, 30);
    EXPECT_EQ(plain.earlyNormalV, plain.earlyNormal);
    EXPECT_LT(smoothed.earlyNormalV, smoothed.earlyNormal / 10);
    EXPECT_GE(smoothed.ventricularV, smoothed.ventricular * 9 / 10);
}

TEST(ClinicalAnalyzer, CallsNoBeatSupraventricularWhileTheRhythmIsIrregularAsInAtrialFibrillation) {
    // A model that calls every detection S: on a regular rhythm every beat stays S; on an
    // irregular one (RR scattering by a quarter, as in atrial fibrillation) none does once enough
    // beats are known, unless the rule is off.
    TrainedTrees alwaysS;
    alwaysS.classes = kBeatClasses;
    alwaysS.features = kFeatureCount;
    alwaysS.depth = 1;
    alwaysS.base = {0, 5, 0, 0, 0, 0};
    alwaysS.split = {0};
    alwaysS.threshold = {1e9f};
    alwaysS.leaf.assign(2 * kBeatClasses, 0.0f);
    const TreesView view = alwaysS.view();
    ClinicalOptions on;
    on.model = &view;
    ClinicalOptions off = on;
    off.afIrregularity = 0;
    auto shareS = [](const Analysed& r) {
        int s = 0, n = 0;
        for (const auto& b : r.beats) {
            if (b.r < 60 * 200) continue;  // 24 pairs of intervals known
            ++n;
            s += b.cls == BeatClass::S;
        }
        return n ? static_cast<double>(s) / n : -1.0;
    };
    const double regular = shareS(run(240, 0.0, {}, 0.03, on));
    const double irregular = shareS(run(240, 0.0, {}, 0.25, on));
    const double irregularRuleOff = shareS(run(240, 0.0, {}, 0.25, off));
    EXPECT_EQ(regular, 1.0);
    EXPECT_LT(irregular, 0.05);
    EXPECT_EQ(irregularRuleOff, 1.0);
}

}  // namespace
}  // namespace zq::clinical
