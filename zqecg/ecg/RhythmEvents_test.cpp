/*
 * Pins the exact results of DataProcessing's beat-event rules, its fibrillation estimate and its
 * noise and wave helpers. The event rules are driven by writing ten beats of history straight into
 * the object and asking once for a verdict, while the fibrillation state has to be built up sample
 * by sample, since it depends on the calls before. Part of that state, temptpe, is reached through
 * dataProcessingGlobals() and not through the object, so a fresh DataProcessing does not clear it
 * and the tests set it to 0 themselves.
 */
#include <gtest/gtest.h>

#include <array>

#include "zqecg/ecg/DataProcessing.h"

namespace zq {
namespace {

struct EventCase {
    const char* name;
    std::array<int, 10> classes;  // oldest first, [9] = this beat
    std::array<int, 10> rr;       // preceding intervals, [9] = the previous one
    // Set on its own, not worked out from rr: the run at 120 uses intervals of 160, which would be
    // a rate of 75.
    int heartRate;
    // As the row names use it: -1 unknown, 1 walking, 2 still, 3 running. Unknown lets the
    // fast-interval event through just as still does.
    int motion;
    // 0 is no event. It is also the result when a pattern matches but its balance check fails.
    int expected;
};

constexpr std::array<int, 10> kNormal = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// 160 samples at 200 per second are 0.8 s, a rate of 75, well clear of the fast, slow and pause
// rows.
constexpr std::array<int, 10> kRR = {160, 160, 160, 160, 160, 160, 160, 160, 160, 160};

TEST(EventRules, Table) {
    // Many rows come in pairs on either side of a limit, so changing a limit by one breaks one of
    // them. The bigeminy rows compare rr[6] + rr[7] with rr[8] + rr[9]: 120 + 200 against 139 +
    // 200 differs by 19 and gives 4, while 140 makes it 20 and gives 0. In the unmeasured rows the
    // sums agree (0 + 190 and 120 + 70), so only the zero interval can be what prevents the event.
    const EventCase cases[] = {
        {"nothing", kNormal, kRR, 75, -1, 0},
        {"isolated", {1, 1, 1, 1, 1, 1, 1, 1, 2, 1}, kRR, 75, -1, 1},
        {"pair", {1, 1, 1, 1, 1, 1, 1, 2, 2, 1}, kRR, 75, -1, 2},
        {"bigeminy balanced", {1, 1, 1, 1, 1, 1, 2, 1, 2, 1}, {160, 160, 160, 160, 160, 160, 120, 200, 120, 200}, 75, -1, 4},
        {"bigeminy unbalanced is 0, not 1", {1, 1, 1, 1, 1, 1, 2, 1, 2, 1}, {160, 160, 160, 160, 160, 160, 100, 200, 130, 200}, 75, -1, 0},
        {"bigeminy off by 19 is balanced", {1, 1, 1, 1, 1, 1, 2, 1, 2, 1}, {160, 160, 160, 160, 160, 160, 120, 200, 139, 200}, 75, -1, 4},
        {"bigeminy off by 20 is not", {1, 1, 1, 1, 1, 1, 2, 1, 2, 1}, {160, 160, 160, 160, 160, 160, 120, 200, 140, 200}, 75, -1, 0},
        {"trigeminy", {1, 1, 1, 1, 1, 2, 1, 1, 2, 1}, {160, 160, 160, 160, 160, 120, 200, 160, 120, 200}, 75, -1, 5},
        {"isolated class 3", {1, 1, 1, 1, 1, 1, 1, 1, 3, 1}, kRR, 75, -1, 6},
        {"pair of class 3", {1, 1, 1, 1, 1, 1, 1, 3, 3, 1}, kRR, 75, -1, 7},
        {"class 3 alternating", {1, 1, 1, 1, 1, 1, 3, 1, 3, 1}, {160, 160, 160, 160, 160, 160, 120, 200, 120, 200}, 75, -1, 9},
        {"class 3 every third", {1, 1, 1, 1, 1, 3, 1, 1, 3, 1}, {160, 160, 160, 160, 160, 120, 200, 160, 120, 200}, 75, -1, 10},
        {"run of class 2 at 120", {1, 1, 1, 1, 1, 1, 2, 2, 2, 2}, kRR, 120, -1, 3},
        {"six class 2 at 120", {2, 2, 1, 2, 2, 1, 2, 2, 1, 2}, kRR, 120, -1, 3},
        {"five class 2 at 120", {2, 2, 1, 2, 1, 1, 2, 1, 1, 2}, kRR, 120, -1, 0},
        {"run of class 2 at 120 with fast intervals while running", {1, 1, 1, 1, 1, 1, 2, 2, 2, 2}, {160, 160, 160, 160, 160, 160, 100, 90, 95, 100}, 120, 3, 3},
        {"run of class 2 at 120 with fast intervals while still", {1, 1, 1, 1, 1, 1, 2, 2, 2, 2}, {160, 160, 160, 160, 160, 160, 100, 90, 95, 100}, 120, 2, 15},
        {"run of class 2 at 119", {1, 1, 1, 1, 1, 1, 2, 2, 2, 2}, kRR, 119, -1, 0},
        {"three class 3 at 120", {1, 3, 1, 1, 3, 1, 1, 1, 1, 3}, kRR, 120, -1, 8},
        {"two class 3 at 120", {1, 3, 1, 1, 1, 1, 1, 1, 1, 3}, kRR, 120, -1, 0},
        {"three class 3 at 119", {1, 3, 1, 1, 3, 1, 1, 1, 1, 3}, kRR, 119, -1, 0},
        {"code 8 ends the rules before the pause rule", {1, 3, 1, 1, 3, 1, 1, 1, 1, 3}, {160, 160, 160, 160, 160, 160, 160, 160, 160, 500}, 120, -1, 8},
        {"pause", kNormal, {160, 160, 160, 160, 160, 160, 160, 160, 160, 500}, 75, -1, 11},
        {"pause beats a matched pattern", {1, 1, 1, 1, 1, 1, 1, 1, 2, 1}, {160, 160, 160, 160, 160, 160, 160, 160, 160, 520}, 75, -1, 11},
        {"499 is no pause", kNormal, {160, 160, 160, 160, 160, 160, 160, 160, 160, 499}, 75, -1, 0},
        {"fast while still", kNormal, {160, 160, 160, 160, 160, 160, 100, 100, 100, 100}, 75, 2, 15},
        {"fast while running", kNormal, {160, 160, 160, 160, 160, 160, 100, 100, 100, 100}, 75, 3, 0},
        {"fast while walking", kNormal, {160, 160, 160, 160, 160, 160, 100, 100, 100, 100}, 75, 1, 0},
        {"fast, motion unknown", kNormal, {160, 160, 160, 160, 160, 160, 100, 100, 100, 100}, 75, -1, 15},
        {"slow", kNormal, {160, 160, 160, 160, 160, 160, 220, 230, 240, 220}, 75, -1, 16},
        // Intervals not measured yet (0, as the history starts) are no intervals.
        {"first beat", kNormal, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, -1, 0},
        {"three fast intervals so far", kNormal, {0, 0, 0, 0, 0, 0, 0, 90, 90, 90}, 133, 2, 0},
        {"four fast intervals", kNormal, {0, 0, 0, 0, 0, 0, 90, 90, 90, 90}, 133, 2, 15},
        {"three slow intervals so far", kNormal, {0, 0, 0, 0, 0, 0, 0, 240, 240, 240}, 50, -1, 0},
        {"balance against an unmeasured interval", {1, 1, 1, 1, 1, 1, 2, 1, 2, 1}, {0, 0, 0, 0, 0, 0, 0, 190, 120, 70}, 75, -1, 0},
        {"every-third balance against an unmeasured interval", {1, 1, 1, 1, 1, 2, 1, 1, 2, 1}, {0, 0, 0, 0, 0, 0, 160, 200, 120, 40}, 75, -1, 0},
        {"a pause as the only interval", kNormal, {0, 0, 0, 0, 0, 0, 0, 0, 0, 520}, 0, -1, 11},
        {"slow but one normal", kNormal, {160, 160, 160, 160, 160, 160, 220, 219, 240, 220}, 75, -1, 0},
    };
    for (const auto& c : cases) {
        // A new object for each row, so that no lastEvent or history carries over from the row
        // before.
        DataProcessing dp;
        for (int i = 0; i < 10; ++i) {
            dp.classHistory[i] = c.classes[i];
            dp.rrHistory[i] = c.rr[i];
        }
        dp.heartRate = c.heartRate;
        dp.motionType = c.motion;
        EXPECT_EQ(dp.ECG_Judge_event(0, 0), c.expected) << c.name;
        // The code must be stored as well as returned.
        EXPECT_EQ(dp.lastEvent, c.expected) << c.name;
    }
}

TEST(AtrialFibrillation, TenShorteningStepsAreFibrillationWhateverTheRate) {
    DataProcessing dp;
    dataProcessingGlobals().temptpe = 0;
    int intervals[30];
    // 300 is 25 percent below 400, clearly past the ten percent limit of the next test. The first
    // 21 entries hold 20 neighbouring pairs, ten of them 300 beside 400.
    for (int j = 0; j < 30; ++j) intervals[j] = (j % 2 == 0) ? 300 : 400;  // newer shorter every other step
    EXPECT_EQ(dp.entropyestimate(intervals, nullptr, nullptr, 21), 1);
    // Cleared again so that the second result does not depend on what the first call left there.
    dataProcessingGlobals().temptpe = 0;
    EXPECT_EQ(dp.entropyestimate(intervals, nullptr, nullptr, 0), 0);
}

TEST(AtrialFibrillation, ExactlyTenPercentShorterIsNotShortening) {
    DataProcessing dp;
    dataProcessingGlobals().temptpe = 0;
    int intervals[30];
    // 90 is exactly ten percent below 100, so this fails if the comparison ever becomes inclusive.
    for (int j = 0; j < 30; ++j) intervals[j] = (j % 2 == 0) ? 90 : 100;
    EXPECT_EQ(dp.entropyestimate(intervals, nullptr, nullptr, 30), 0);
    EXPECT_EQ(dataProcessingGlobals().temptpe, 0);
}

TEST(AtrialFibrillation, StateMovesFromDetectionToOngoingToEnded) {
    DataProcessing dp;
    // Feeds gap - 1 samples without a beat, then one with a beat of class cls, so beats lie gap
    // samples apart. The last sample before the beat must return 0 even during an episode: the
    // state shows only on beats.
    auto beatAfter = [&](int gap, int cls) {
        int s = 0;
        for (int i = 0; i < gap - 1; ++i) s = dp.atrialFibrillation(0, 0, 0);
        EXPECT_EQ(s, 0);
        dataProcessingGlobals().temptpe = 0;  // ecgProcessing clears it on every sample
        return dp.atrialFibrillation(0, 1, cls);
    };
    beatAfter(1, 1);  // first mark
    int state = 0;
    // Alternating 180 and 120 makes every second interval a third shorter than the one before.
    for (int b = 0; b < 20; ++b) state = beatAfter(b % 2 ? 120 : 180, 1);
    EXPECT_GE(state, 10);
    EXPECT_LE(state, 19);
    state = beatAfter(150, 1);
    EXPECT_EQ(state, 2);
    // Regular again: once the irregular intervals have left the window, the estimate is
    // negative and the episode ends (3), then the state returns to 0.
    int beats = 0;
    // The limit of 40 ends the loop if the episode never does; the check for 3 then fails instead
    // of the test hanging.
    while (state == 2 && beats < 40) {
        state = beatAfter(150, 1);
        ++beats;
    }
    EXPECT_EQ(state, 3);
    // Detection came on the 20th interval and the beat that gave 2 was the 21st, so nine more
    // reach the 30th, where an estimate is due.
    EXPECT_EQ(beats % 10, 9);  // estimates run on every tenth analysed beat
    EXPECT_EQ(beatAfter(150, 1), 0);
    // Class-2 beats are skipped.
    const int analysed = dp.afAnalysedBeats;
    beatAfter(100, 2);
    // This beat is class 1 but follows a class-2 beat, and it must not be counted either.
    beatAfter(100, 1);
    EXPECT_EQ(dp.afAnalysedBeats, analysed);
}

TEST(NoiseOperations, NoiseStateAndRepresentativeValues) {
    DataProcessing dp;
    // The two arrays differ only by one count at each extreme: 2800 and 1100 give 2, 2799 and 1101
    // give 0.
    const int noisy[] = {2000, 2800, 2000, 1500, 1100, 1500, 2000};
    EXPECT_EQ(dp.noise(noisy, 7), 2);
    // Takes no samples, so its answer rests on the noise() call just before; keep the two in this
    // order.
    EXPECT_EQ(dp.noisePrecessing(), 1);
    const int calm[] = {2000, 2799, 2000, 1500, 1101, 1500, 2000};
    EXPECT_EQ(dp.noise(calm, 7), 0);
    EXPECT_EQ(dp.noisePrecessing(), 0);

    // No large jump, so the result is the truncated mean: 101 / 4 = 25.
    const int smooth[] = {10, 20, 30, 41};
    EXPECT_EQ(dp.deletenoise(smooth, 4), 25);
    const int jumpy[] = {10, 60, 30, 41, 7};
    EXPECT_EQ(dp.deletenoise(jumpy, 5), 41);  // values[n / 2 + 1]
    const int two[] = {0, 100};
    EXPECT_EQ(dp.deletenoise(two, 2), 100);  // n / 2 + 1 would be past the end: the last value
    EXPECT_EQ(dp.deletenoise(two, 0), 0);
}

TEST(NoiseOperations, OnsetOffsetAndFWaves) {
    DataProcessing dp;
    // AFstart gives the index of the first 150, and -1 when only the three equal values are
    // passed. AFend answers 0, not -1, in its negative cases.
    const int series[] = {100, 100, 100, 150, 150, 151};
    EXPECT_EQ(dp.AFstart(series, 6), 3);
    EXPECT_EQ(dp.AFstart(series, 3), -1);
    EXPECT_EQ(dp.AFend(series, 6), 1);
    EXPECT_EQ(dp.AFend(series + 2, 3), 0);
    EXPECT_EQ(dp.AFend(series, 2), 0);

    // The three bumps stand apart on a flat line, so each is judged by its height alone.
    int wave[90];
    for (int i = 0; i < 90; ++i) wave[i] = 1000;
    wave[15] = 1100;  // swing 100: counted
    wave[45] = 1200;  // swing 200: too big
    wave[75] = 1040;  // swing 40: too small
    EXPECT_EQ(dp.F_waveCalculation(wave, 90, nullptr, 0), 1);
    // Same swing as the counted peak at 15, so only its place at the end rules it out; looking at
    // its right neighbour would read past the array.
    wave[89] = 1100;  // the last sample has no right neighbour: never a peak
    EXPECT_EQ(dp.F_waveCalculation(wave, 90, nullptr, 0), 1);
}

}  // namespace
}  // namespace zq
