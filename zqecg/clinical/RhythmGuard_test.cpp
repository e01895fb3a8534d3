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
};

ClinicalBeat beat(const Detection& d) {
    ClinicalBeat b;
    b.r = d.r;
    b.engineR = d.r;
    b.cls = BeatClass::N;
    b.confidence = 0.8f;
    b.quality = d.quality;
    b.features[kCorrelation] = d.corr;
    b.features[kPeakToPeak] = 1.0f;
    b.features[kBSqi] = d.bsqi;
    return b;
}

// The guard over the detections; the positions it keeps, in order.
std::vector<std::int64_t> kept(const std::vector<Detection>& in, const RhythmGuardOptions& o = {}) {
    std::vector<std::int64_t> out;
    std::vector<std::int64_t> all;
    RhythmGuard guard(
        [&](const ClinicalBeat& b) {
            all.push_back(b.r);
            if (b.cls != BeatClass::Artefact) out.push_back(b.r);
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

}  // namespace
}  // namespace zq::clinical
