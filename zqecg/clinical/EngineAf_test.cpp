#include "zqecg/clinical/EngineAf.h"

#include <gtest/gtest.h>

#include <vector>

#include "zqecg/ecg/DataProcessing.h"

namespace zq::clinical {
namespace {

// Beats every `interval(i)` samples (class 1 unless `cls` says otherwise).
template <class Interval, class Class>
std::vector<EngineBeatMark> marks(int count, Interval interval, Class cls) {
    std::vector<EngineBeatMark> m;
    std::int64_t at = 100;
    for (int i = 0; i < count; ++i) {
        m.push_back({at, cls(i)});
        at += interval(i);
    }
    return m;
}

TEST(EngineAf, RegularBeatsGiveNoEpisode) {
    const auto beats = marks(200, [](int) { return 160; }, [](int) { return 1; });
    EXPECT_TRUE(engineAfEpisodes(beats, beats.back().index + 100).empty());
}

TEST(EngineAf, ShorteningStepsOpenAnEpisodeAtAnEstimateAndRegularBeatsEndIt) {
    // Alternating 200 and 150 samples: every other step shortens by 25 %, ten or more steps in
    // each window of 20 or 30, so every estimate is positive; then 100 regular beats.
    const auto beats = marks(
        200, [](int i) { return i < 100 ? (i % 2 ? 150 : 200) : 160; }, [](int) { return 1; });
    const auto episodes = engineAfEpisodes(beats, beats.back().index + 100);
    ASSERT_EQ(episodes.size(), 1u);
    // The first estimate runs at the 20th analysed beat (the 21st beat), the first negative one at
    // the first multiple of ten whose window holds fewer than ten shortening steps.
    EXPECT_EQ(episodes[0].start, beats[20].index);
    EXPECT_GT(episodes[0].end, beats[100].index);
    EXPECT_LT(episodes[0].end, beats[140].index);
}

TEST(EngineAf, IntervalsTouchingClassTwoBeatsAreSkipped) {
    // The same irregular series, but every shortened beat is of class 2: nothing is analysed
    // that shortens, and no episode opens.
    const auto beats = marks(
        200, [](int i) { return i % 2 ? 150 : 200; }, [](int i) { return i % 2 ? 1 : 2; });
    EXPECT_TRUE(engineAfEpisodes(beats, beats.back().index + 100).empty());
}

TEST(EngineAf, LeavesTheEngineCountersAsTheyWere) {
    auto& g = dataProcessingGlobals();
    g.temptpe = 5;
    g.SEMR = 7;
    const auto beats = marks(100, [](int i) { return i % 2 ? 150 : 200; }, [](int) { return 1; });
    engineAfEpisodes(beats, beats.back().index + 1);
    EXPECT_EQ(g.temptpe, 5);
    EXPECT_EQ(g.SEMR, 7);
}

}  // namespace
}  // namespace zq::clinical
