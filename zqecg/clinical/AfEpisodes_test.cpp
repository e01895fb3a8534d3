#include "zqecg/clinical/AfEpisodes.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq::clinical {
namespace {

// Hand-made episode sets for the comparison rules (samples; scoring from 0 unless stated).
struct EpisodeCase {
    const char* name;
    std::vector<Episode> reference, test;
    std::int64_t from, to;
    int refDetected, refTotal, testConfirmed, testTotal;
    std::int64_t overlap, refDuration, testDuration;
};

class EpisodeRules : public ::testing::TestWithParam<EpisodeCase> {};

TEST_P(EpisodeRules, CountsAndDurations) {
    const EpisodeCase& c = GetParam();
    const EpisodeScore s = scoreEpisodes(c.reference, c.test, c.from, c.to);
    EXPECT_EQ(s.refDetected, c.refDetected);
    EXPECT_EQ(s.refTotal, c.refTotal);
    EXPECT_EQ(s.testConfirmed, c.testConfirmed);
    EXPECT_EQ(s.testTotal, c.testTotal);
    EXPECT_EQ(s.overlap, c.overlap);
    EXPECT_EQ(s.refDuration, c.refDuration);
    EXPECT_EQ(s.testDuration, c.testDuration);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EpisodeRules,
    ::testing::Values(
        // Exactly half of the reference covered: detected; the test episode lies wholly inside: confirmed.
        EpisodeCase{"HalfCovered", {{100, 200}}, {{150, 200}}, 0, 1000, 1, 1, 1, 1, 50, 100, 50},
        // Less than half covered, and less than half of the (longer) test episode overlapped: neither counts.
        EpisodeCase{"SmallOverlapOfLongTest", {{100, 200}}, {{160, 400}}, 0, 1000, 0, 1, 0, 1, 40, 100, 240},
        // A short reference episode wholly inside a long test episode: detected, and the test episode
        // confirmed too (it overlaps the whole of one reference episode), though most of it is not AF.
        EpisodeCase{"ShortInsideLong", {{300, 320}}, {{100, 500}}, 0, 1000, 1, 1, 1, 1, 20, 20, 400},
        // Two test episodes each covering 30 % of a reference: together 60 %, detected; each test
        // episode lies inside the reference, so both are confirmed.
        EpisodeCase{"CoveredByTwo", {{0, 100}}, {{0, 30}, {70, 100}}, 0, 1000, 1, 1, 2, 2, 60, 100, 60},
        // One test episode over the end of one reference episode (40 % of it) and all of another: the
        // first is missed, the second detected, and the test episode confirmed by the second.
        EpisodeCase{"OneTestTwoReferences", {{0, 100}, {150, 170}}, {{60, 200}}, 0, 1000, 1, 2, 1, 1, 60, 120, 140},
        // No overlap at all.
        EpisodeCase{"Disjoint", {{0, 100}}, {{200, 300}}, 0, 1000, 0, 1, 0, 1, 0, 100, 100},
        // Scoring starts at 150 (5:00 in a real record): the part before is cut off on both sides, an
        // episode wholly before it is not counted, and the rest of the reference is then covered.
        EpisodeCase{"ClippedAtStart", {{0, 100}, {120, 300}}, {{0, 90}, {200, 300}}, 150, 1000, 1, 1, 1, 1, 100, 150,
                    100},
        // Nothing on either side.
        EpisodeCase{"Empty", {}, {}, 0, 1000, 0, 0, 0, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EpisodeScore, FiguresAndUndefinedOnes) {
    const EpisodeScore s = scoreEpisodes(std::vector<Episode>{{0, 100}, {500, 600}}, std::vector<Episode>{{0, 80}}, 0, 1000);
    EXPECT_DOUBLE_EQ(*s.episodeSe(), 50.0);
    EXPECT_DOUBLE_EQ(*s.episodePp(), 100.0);
    EXPECT_DOUBLE_EQ(*s.durationSe(), 40.0);
    EXPECT_DOUBLE_EQ(*s.durationPp(), 100.0);
    const EpisodeScore none = scoreEpisodes({}, {}, 0, 1000);
    EXPECT_FALSE(none.episodeSe());
    EXPECT_FALSE(none.durationPp());
}

TEST(RhythmLabels, EpisodesAndBackWithFlutterAsAf) {
    // AFIB then AFL without a normal rhythm between them is one episode; the last runs to the end.
    const std::vector<RhythmLabel> labels = {{10, "N"}, {100, "AFIB"}, {200, "AFL"}, {300, "N"}, {400, "B"},
                                             {500, "AFIB"}};
    const auto e = afEpisodesOf(labels, 900);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].start, 100);
    EXPECT_EQ(e[0].end, 300);
    EXPECT_EQ(e[1].start, 500);
    EXPECT_EQ(e[1].end, 900);
    // Written back: N at the first beat, AFIB at each start, N at each end before the record's end.
    const auto back = labelsOf(e, 10, 900);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0].rhythm, "N");
    EXPECT_EQ(back[1].sample, 100);
    EXPECT_EQ(back[2].rhythm, "N");
    EXPECT_EQ(back[2].sample, 300);
    EXPECT_EQ(back[3].rhythm, "AFIB");
    const auto again = afEpisodesOf(back, 900);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].end, 900);
    EXPECT_DOUBLE_EQ(afBurden(e, 0, 1000), 0.6);
    EXPECT_EQ(longestEpisode(e), 400);
}

}  // namespace
}  // namespace zq::clinical
