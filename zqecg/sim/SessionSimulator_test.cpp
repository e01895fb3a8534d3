/*
 * Runs two simulators that differ only in keepEventTimes in lockstep, then checks that their
 * notifications, counts and per-second figures agree while the stored event times differ.
 */
#include "zqecg/sim/SessionSimulator.h"

#include <gtest/gtest.h>

namespace zq::sim {
namespace {

TEST(SessionSimulator, WithoutEventTimesTheStreamIsTheSameInBoundedMemory) {
    SessionOptions keep;
    keep.motion.segments = parseScenario("walk:600@105,run:300@170,stand:300");
    keep.motion.turnEveryMetres = 20;
    SessionOptions flat = keep;
    flat.keepEventTimes = false;
    SessionSimulator a(keep), b(flat);
    std::size_t notifications = 0;
    for (;;) {
        const auto na = a.nextNotification();
        // Equal vectors also mean both sessions end together, so one emptiness test stops the loop
        // for both.
        ASSERT_EQ(na, b.nextNotification()) << "notification " << notifications;
        if (na.empty()) break;
        ++notifications;
    }
    const SessionTruth ta = a.truth(), tb = b.truth();
    EXPECT_GT(notifications, 20000u);
    EXPECT_EQ(ta.motion.steps, tb.motion.steps);
    EXPECT_EQ(ta.motion.turns, tb.motion.turns);
    EXPECT_EQ(ta.heartRate, tb.heartRate);
    EXPECT_EQ(ta.motion.activity, tb.motion.activity);
    // Twenty minutes hold some 1,800 beats and 2,000 steps; without event times a few hundred
    // recent beats at most are kept.
    EXPECT_GT(ta.beatTimes.size(), 1500u);
    EXPECT_LT(tb.beatTimes.size(), 520u);
    // Walking gives 10 x 105 = 1050 steps and running 5 x 170 = 850, about 1900 in all.
    EXPECT_GT(ta.motion.stepTimes.size(), 1500u);
    EXPECT_TRUE(tb.motion.stepTimes.empty());
    EXPECT_TRUE(tb.motion.turnTimes.empty());
}

}  // namespace
}  // namespace zq::sim
