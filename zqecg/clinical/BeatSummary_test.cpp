/*
 * Feeds BeatSummary a record spelt out as one letter per second and compares its totals, runs and
 * minutes with counts made by hand from the letters. A second test checks the values of a record
 * that got no beats at all.
 */
#include "zqecg/clinical/BeatSummary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::clinical {
namespace {

BeatClass fromLetter(char c) {
    switch (c) {
        case 'S': return BeatClass::S;
        case 'V': return BeatClass::V;
        case 'F': return BeatClass::F;
        case 'Q': return BeatClass::Q;
        case 'X': return BeatClass::Artefact;
        default: return BeatClass::N;
    }
}

TEST(BeatSummary, CountsClassesBurdenCoupletsAndRunsPerRecordAndMinute) {
    // One beat a second: minute 0 holds the first 60 letters, minute 1 the rest.
    const std::string first = "NNVVNVVVVNSSSNSSNXNF" + std::string(40, 'N');
    // Second 60 is a lone V, seconds 62 to 64 are a run of three, and the string ends at second
    // 69.
    const std::string second = "VNVVVNQ" + std::string(3, 'N');
    const std::string letters = first + second;
    std::vector<std::pair<std::int64_t, BeatCounts>> minutes;
    std::vector<EctopicRun> runs;
    BeatSummary s([&](std::int64_t m, const BeatCounts& c) { minutes.emplace_back(m, c); },
                  [&](const EctopicRun& r) { runs.push_back(r); });
    for (std::size_t i = 0; i < letters.size(); ++i) {
        SecondQuality q;
        q.second = static_cast<std::int64_t>(i);
        // One unreadable second, at index 3, shows that quality and beats are counted apart: the V
        // at that second still counts.
        q.level = i == 3 ? QualityLevel::Unreadable : QualityLevel::Good;
        s.add(q);
        ClinicalBeat b;
        b.r = static_cast<std::int64_t>(i) * kRate + 50;
        b.cls = fromLetter(letters[i]);
        s.add(b);
    }
    // Without this call minute 1 would not be handed out, since no later event closes it.
    s.finish();
    const BeatCounts& r = s.record();
    EXPECT_EQ(r.beats(), static_cast<std::int64_t>(letters.size()) - 1);  // the artefact is no beat
    // In order of appearance: the couplet, the run of four, the lone beat and the run of three.
    EXPECT_EQ(r.byClass[2], 2 + 4 + 1 + 3);
    EXPECT_EQ(r.byClass[1], 3 + 2);
    EXPECT_EQ(r.byClass[3], 1);
    EXPECT_EQ(r.byClass[4], 1);
    EXPECT_EQ(r.vCouplets, 1);
    EXPECT_EQ(r.vRuns, 2);  // VVVV, VVV
    EXPECT_EQ(r.sCouplets, 1);
    EXPECT_EQ(r.sRuns, 1);
    EXPECT_NEAR(r.vebBurden(), 100.0 * 10 / 69, 1e-9);
    EXPECT_NEAR(r.svebBurden(), 100.0 * 5 / 69, 1e-9);
    EXPECT_EQ(r.quality.unreadable, 1);
    EXPECT_EQ(r.quality.seconds(), 70);

    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].cls, BeatClass::V);
    EXPECT_EQ(runs[0].beats, 4);
    EXPECT_EQ(runs[0].first, 5 * kRate + 50);
    EXPECT_EQ(runs[0].last, 8 * kRate + 50);
    EXPECT_EQ(runs[1].cls, BeatClass::S);
    EXPECT_EQ(runs[1].beats, 3);
    EXPECT_EQ(runs[2].first, 62 * kRate + 50);

    ASSERT_EQ(minutes.size(), 2u);
    EXPECT_EQ(minutes[0].first, 0);
    // Sixty letters less the artefact at index 17.
    EXPECT_EQ(minutes[0].second.beats(), 59);
    EXPECT_EQ(minutes[0].second.byClass[2], 6);
    EXPECT_EQ(minutes[0].second.vRuns, 1);
    EXPECT_EQ(minutes[0].second.quality.seconds(), 60);
    EXPECT_EQ(minutes[1].first, 1);
    EXPECT_EQ(minutes[1].second.byClass[2], 4);
    EXPECT_EQ(minutes[1].second.vRuns, 1);
    // The V at second 60 has an N on either side, so it is neither a couplet nor part of the run
    // that follows.
    EXPECT_EQ(minutes[1].second.vCouplets, 0);
    EXPECT_EQ(minutes[1].second.quality.seconds(), 10);
}

TEST(BeatSummary, ARecordWithoutBeatsHasNoBurden) {
    BeatSummary s;
    s.finish();
    EXPECT_EQ(s.record().beats(), 0);
    EXPECT_EQ(s.record().vebBurden(), 0.0);
    // Without any seconds the coverage is expected to be full, not zero.
    EXPECT_DOUBLE_EQ(s.record().quality.coverage(), 1.0);
}

}  // namespace
}  // namespace zq::clinical
