#include "zqecg/clinical/LiveAfMonitor.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace zq::clinical {
namespace {

// Sinus rhythm (850 ms with a slow swing), AF from 300 to 600 s (intervals 400-1000 ms), sinus again.
std::vector<RhythmBeat> sinusAfSinus() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> af(0.4, 1.0);
    std::vector<RhythmBeat> beats;
    for (double t = 1; t < 900;) {
        beats.push_back({t, BeatClass::N, false, false});
        t += (t >= 300 && t < 600) ? af(rng) : 0.85 + 0.03 * std::sin(t / 4);
    }
    return beats;
}

TEST(LiveAfMonitor, OpensAndClosesWithTheEpisodeAsTheOfflineDetectorFindsIt) {
    const auto beats = sinusAfSinus();
    LiveAfMonitor live;
    double opened = -1, closed = -1;
    for (const auto& b : beats) {
        const bool was = live.afOpen();
        live.addBeat(b);
        if (!was && live.afOpen()) opened = b.time;
        if (was && !live.afOpen()) closed = b.time;
        if (b.time < 290) {
            EXPECT_FALSE(live.afOpen()) << b.time;
        }
    }
    EXPECT_EQ(live.episodesOpened(), 1);
    // Reported once the episode has lasted the minimum (30 s) and a little of the window; ended
    // once the merge gap (20 s) has passed without AF after its last AF beat (which the median
    // window places somewhat before the end).
    EXPECT_GT(opened, 300 + 29);
    EXPECT_LT(opened, 300 + 50);
    EXPECT_GT(closed, 600);
    EXPECT_LT(closed, 600 + 45);
    const auto offline = detectAfEpisodes(beats, 1.0);
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_NEAR(static_cast<double>(offline[0].start), 300, 15);
    EXPECT_NEAR(static_cast<double>(offline[0].end), 600, 15);
}

TEST(LiveAfMonitor, EarlierBeatStartsOver) {
    const auto beats = sinusAfSinus();
    LiveAfMonitor live;
    for (const auto& b : beats)
        if (b.time < 450) live.addBeat(b);
    ASSERT_TRUE(live.afOpen());
    live.addBeat({1.0, BeatClass::N, false, false});  // a new stream
    EXPECT_FALSE(live.afOpen());
}

}  // namespace
}  // namespace zq::clinical
