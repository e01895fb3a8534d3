#include "zqecg/clinical/RhythmGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zq::clinical {
namespace {

struct Detection {
    std::int64_t r;
    float corr;  // QRS correlation with the wearer's template
    QualityLevel quality = QualityLevel::Noisy;
    float bsqi = 0.6f;
    float pp = 1.0f;         // size against the template
    float detector = 0;      // distance of the second detector's nearest beat (40: none)
    float artefact = -1;     // the model's probability of an artefact; >= 0: the model dropped it
    float neighbourSlope = 1;  // slope of a detection within 300 ms against this one's
    float slope = 1;           // steepest step against the template's
};

ClinicalBeat beat(const Detection& d) {
    ClinicalBeat b;
    b.r = d.r;
    b.engineR = d.r;
    b.beatClass = BeatClass::V;  // the model's likeliest beat class
    b.cls = d.artefact >= 0 ? BeatClass::Artefact : b.beatClass;
    b.artefact = std::max(0.0f, d.artefact);
    b.confidence = d.artefact >= 0 ? d.artefact : 0.8f;
    b.quality = d.quality;
    b.features[kCorrelation] = d.corr;
    b.features[kPeakToPeak] = d.pp;
    b.features[kBSqi] = d.bsqi;
    b.features[kDetectorDistance] = d.detector;
    b.features[kNeighbourSlope] = d.neighbourSlope;
    b.features[kSlopeRatio] = d.slope;
    return b;
}

// The guard over the detections; the positions it keeps, in order.
std::vector<std::int64_t> kept(const std::vector<Detection>& in, const RhythmGuardOptions& o = {}) {
    std::vector<std::int64_t> out;
    std::vector<std::int64_t> all;
    RhythmGuard guard(
        [&](const ClinicalBeat& b) {
            all.push_back(b.r);
            if (b.cls != BeatClass::Artefact) {
                out.push_back(b.r);
                EXPECT_EQ(b.cls, BeatClass::V);  // a beat kept or taken back has the model's class
            }
        },
        o);
    for (const auto& d : in) guard.push(beat(d));
    guard.finish();
    // Every beat comes out, once, in order.
    EXPECT_EQ(all.size(), in.size());
    for (std::size_t i = 0; i < all.size() && i < in.size(); ++i) EXPECT_EQ(all[i], in[i].r);
    return out;
}

// Regular beats every 160 samples (0.8 s), like the template.
std::vector<Detection> regular(int n) {
    std::vector<Detection> v;
    for (int i = 0; i < n; ++i) v.push_back({1000 + 160 * i, 0.97f});
    return v;
}

void insert(std::vector<Detection>& v, const Detection& d) {
    auto it = v.begin();
    while (it != v.end() && it->r < d.r) ++it;
    v.insert(it, d);
}

TEST(RhythmGuard, DropsNoiseBetweenRegularBeatsAndKeepsPrematureBeats) {
    auto v = regular(30);
    const auto beats = kept(v);
    ASSERT_EQ(beats.size(), v.size());  // nothing to drop in a clean rhythm

    // Noise spikes unlike the template between beats 10/11 and 20/21 (noisy seconds).
    insert(v, {1000 + 160 * 10 + 70, 0.2f});
    insert(v, {1000 + 160 * 20 + 90, -0.3f});
    // A premature beat of the wearer's shape after beat 15, the next beat on time: kept.
    insert(v, {1000 + 160 * 15 + 100, 0.95f});
    // A premature beat unlike the template followed by a compensatory pause: beat 26 missing
    // (the engine or the rhythm skips it), so without it the next beat does not fit.
    std::erase_if(v, [](const Detection& d) { return d.r == 1000 + 160 * 26; });
    insert(v, {1000 + 160 * 25 + 95, 0.1f});
    const auto out = kept(v);
    EXPECT_EQ(std::count(out.begin(), out.end(), 1000 + 160 * 10 + 70), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), 1000 + 160 * 20 + 90), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), 1000 + 160 * 15 + 100), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), 1000 + 160 * 25 + 95), 1);
    EXPECT_EQ(out.size(), v.size() - 2);
}

TEST(RhythmGuard, LeavesGoodSecondsAgreeingDetectorsAndUnknownRhythmAlone) {
    struct Case {
        const char* what;
        QualityLevel quality;
        float bsqi;
        int at;  // beat after which the spike comes
        bool enabled;
    };
    const Case cases[] = {
        {"good second", QualityLevel::Good, 0.6f, 10, true},
        {"detectors agree", QualityLevel::Noisy, 1.0f, 10, true},
        {"rhythm not known yet", QualityLevel::Unreadable, 0.3f, 1, true},
        {"guard off", QualityLevel::Unreadable, 0.3f, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = regular(20);
        insert(v, {1000 + 160 * c.at + 70, 0.2f, c.quality, c.bsqi});
        RhythmGuardOptions o;
        o.enabled = c.enabled;
        EXPECT_EQ(kept(v, o).size(), v.size());
    }
}

TEST(RhythmGuard, OfTwoDetectionsWithinTheRefractorySpanKeepsTheOneThatFits) {
    auto v = regular(20);
    // A second detection 30 samples after beat 10, unlike the template: it goes, beat 10 stays.
    insert(v, {1000 + 160 * 10 + 30, 0.3f});
    // One 30 samples before beat 15, off the rhythm and unlike the template: it goes.
    insert(v, {1000 + 160 * 15 - 30, 0.3f});
    const auto out = kept(v);
    EXPECT_EQ(out.size(), v.size() - 2);
    EXPECT_EQ(std::count(out.begin(), out.end(), 1000 + 160 * 10), 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), 1000 + 160 * 15), 1);
}

TEST(RhythmGuard, KeepsEarlyBeatsWhereTheRhythmOfGoodSecondsIsIrregular) {
    // Good seconds first (their RRs are the rhythm's), then noisy ones every 160 samples with a
    // detection unlike the template 90 samples after one: between two beats a median RR apart.
    struct Case {
        const char* what;
        std::vector<int> goodRRs;   // repeated over the good seconds
        std::vector<int> noisyRRs;  // before the early detection
        bool kept;
    };
    const Case cases[] = {
        {"regular rhythm", {160}, {160}, false},
        {"irregular rhythm (atrial fibrillation)", {110, 210, 130, 190, 150, 170}, {160}, true},
        // Noise makes the RRs of noisy seconds irregular; the rhythm is still judged regular.
        {"irregular only in noisy seconds", {160}, {110, 210, 130, 190, 160, 160, 160, 160}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Detection> v;
        std::int64_t r = 1000;
        for (int i = 0; i < 24; ++i) {
            v.push_back({r, 0.97f, QualityLevel::Good});
            r += c.goodRRs[static_cast<std::size_t>(i) % c.goodRRs.size()];
        }
        for (const int rr : c.noisyRRs) {
            v.push_back({r, 0.97f});
            r += rr;
        }
        for (int i = 0; i < 4; ++i, r += 160) v.push_back({r, 0.97f});
        const std::int64_t early = r - 4 * 160 + 90;  // after the first of those four
        insert(v, {early, 0.2f});
        const auto out = kept(v);
        EXPECT_EQ(std::count(out.begin(), out.end(), early), c.kept ? 1 : 0);
        EXPECT_EQ(out.size(), v.size() - (c.kept ? 0 : 1));
    }
}

TEST(RhythmGuard, OfTwoDetectionsOfClearlyDifferentSizeKeepsTheLargerWhereTheSecondDetectorSeesIt) {
    // A small detection on time (its P wave, like the template) and the beat 40 samples later:
    // larger, unlike the template, late. The larger wins only where the second detector sees it.
    struct Case {
        const char* what;
        float smallPP, detector;
        bool largerKept;
    };
    const Case cases[] = {
        {"second detector on the larger", 0.4f, 2, true},
        {"second detector elsewhere", 0.4f, 40, false},
        {"about the same size", 0.9f, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = regular(20);
        const std::int64_t at = 1000 + 160 * 10;
        std::erase_if(v, [&](const Detection& d) { return d.r == at; });
        insert(v, {at, 0.95f, QualityLevel::Noisy, 0.6f, c.smallPP, 40});
        insert(v, {at + 40, 0.3f, QualityLevel::Noisy, 0.6f, 1.0f, c.detector});
        const auto out = kept(v);
        EXPECT_EQ(out.size(), v.size() - 1);
        EXPECT_EQ(std::count(out.begin(), out.end(), at + 40), c.largerKept ? 1 : 0);
        EXPECT_EQ(std::count(out.begin(), out.end(), at), c.largerKept ? 0 : 1);
    }
}

TEST(RhythmGuard, TakesBackADroppedDetectionWhereTheRhythmDemandsABeat) {
    struct Case {
        const char* what;
        int offset;  // from where the beat is due
        float artefact, neighbourSlope;
        QualityLevel quality;
        bool takenBack;
    };
    const Case cases[] = {
        {"on time", 0, 0.6f, 1.0f, QualityLevel::Noisy, true},
        {"in a good second", 0, 0.75f, 1.0f, QualityLevel::Good, true},
        {"premature, its pause after it", -60, 0.6f, 1.0f, QualityLevel::Noisy, true},
        {"the model all but sure", 0, 0.95f, 1.0f, QualityLevel::Noisy, false},
        {"a steeper detection beside it", 0, 0.6f, 2.0f, QualityLevel::Noisy, false},
        {"too close to the last beat", -120, 0.6f, 1.0f, QualityLevel::Noisy, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = regular(20);
        const std::int64_t due = 1000 + 160 * 10, at = due + c.offset;
        std::erase_if(v, [&](const Detection& d) { return d.r == due; });
        insert(v, {at, 0.5f, c.quality, 0.6f, 1.0f, 0, c.artefact, c.neighbourSlope});
        const auto out = kept(v);
        EXPECT_EQ(std::count(out.begin(), out.end(), at), c.takenBack ? 1 : 0);
    }

    // A dropped detection where the rhythm is whole stays dropped; of two dropped ones in a gap
    // (a P wave 30 samples before the beat), only the one that fits is taken back.
    auto v = regular(30);
    insert(v, {1000 + 160 * 5 + 80, 0.5f, QualityLevel::Noisy, 0.6f, 1.0f, 0, 0.6f});
    const std::int64_t due = 1000 + 160 * 15;
    std::erase_if(v, [&](const Detection& d) { return d.r == due; });
    insert(v, {due - 30, 0.6f, QualityLevel::Noisy, 0.6f, 0.5f, 40, 0.7f});
    insert(v, {due, 0.6f, QualityLevel::Noisy, 0.6f, 1.0f, 0, 0.6f});
    const auto out = kept(v);
    EXPECT_EQ(std::count(out.begin(), out.end(), 1000 + 160 * 5 + 80), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), due - 30), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), due), 1);
    EXPECT_EQ(out.size(), v.size() - 2);

    // Off (rescueGap 0): nothing is taken back.
    RhythmGuardOptions off;
    off.rescueGap = 0;
    EXPECT_EQ(kept(v, off).size(), v.size() - 3);
}

TEST(RhythmGuard, OfTwoDetectionsWithin250MsTheFarFlatterIsTheOthersSlowWaveInAnySecond) {
    // A beat due at 1000 + 160 * 10 and a second detection 40 samples after or before it, in a
    // good second (where the guard's other rules stay out). The one the model dropped is marked.
    struct Case {
        const char* what;
        int offset;             // of the second detection from the beat
        float beatSlope, otherSlope, otherPP;
        bool beatDropped;       // the model dropped the beat
        std::vector<int> keptOffsets;
    };
    const Case cases[] = {
        {"slow wave after the beat", 40, 1.0f, 0.4f, 0.9f, false, {0}},
        {"P wave before the beat", -40, 1.0f, 0.4f, 0.9f, false, {0}},
        {"slow wave kept, the beat dropped: swapped", 40, 1.0f, 0.4f, 0.9f, true, {0}},
        {"P wave kept, the beat dropped: swapped", -40, 1.0f, 0.4f, 0.9f, true, {0}},
        {"both about as steep: both stay", 40, 1.0f, 0.8f, 0.9f, false, {0, 40}},
        {"the flatter one much larger: both stay", 40, 1.0f, 0.4f, 2.0f, false, {0, 40}},
        {"farther apart than 250 ms: both stay", 55, 1.0f, 0.4f, 0.9f, false, {0, 55}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = regular(20);
        for (auto& d : v) d.quality = QualityLevel::Good;
        const std::int64_t at = 1000 + 160 * 10;
        std::erase_if(v, [&](const Detection& d) { return d.r == at; });
        Detection beat{at, 0.5f, QualityLevel::Good, 1.0f, 1.0f, 0, c.beatDropped ? 0.6f : -1.0f};
        beat.slope = c.beatSlope;
        Detection other{at + c.offset, 0.5f, QualityLevel::Good, 1.0f, c.otherPP, 0};
        other.slope = c.otherSlope;
        insert(v, beat);
        insert(v, other);
        const auto out = kept(v);
        std::vector<int> near;
        for (auto r : out)
            if (std::llabs(r - at) < 100) near.push_back(static_cast<int>(r - at));
        EXPECT_EQ(near, c.keptOffsets);
    }
}

}  // namespace
}  // namespace zq::clinical
