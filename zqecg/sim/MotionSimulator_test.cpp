#include "zqecg/sim/MotionSimulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/support/TestSupport.h"
#include "zqecg/pipeline/Conversions.h"

namespace zq::sim {
namespace {

MotionSimulation make(const std::string& text, double turnEvery = 0, std::uint64_t seed = 3) {
    MotionScenario s;
    s.segments = parseScenario(text);
    s.turnEveryMetres = turnEvery;
    s.seed = seed;
    return simulateMotion(s);
}

TEST(MotionSimulator, TruthMatchesTheScenario) {
    auto sim = make("stand:10,walk:60@120,lie:5", 20);
    EXPECT_EQ(sim.samples.size(), 75u * 50);
    EXPECT_EQ(sim.truth.samples, 75 * 50);
    ASSERT_EQ(sim.truth.activity.size(), 75u);
    EXPECT_EQ(sim.truth.activity[0], 2);
    EXPECT_EQ(sim.truth.activity[10], 1);
    EXPECT_EQ(sim.truth.activity[74], 4);
    // About 120 steps per minute, all inside the walk, in order.
    EXPECT_NEAR(sim.truth.steps, 120, 6);
    EXPECT_EQ(sim.truth.stepTimes.size(), static_cast<std::size_t>(sim.truth.steps));
    EXPECT_TRUE(std::is_sorted(sim.truth.stepTimes.begin(), sim.truth.stepTimes.end()));
    EXPECT_GE(sim.truth.stepTimes.front(), 10);
    EXPECT_LT(sim.truth.stepTimes.back(), 70);
    // A turn every 20 m: about 120 * 0.69 m / 20 m.
    EXPECT_EQ(sim.truth.turns, static_cast<int>(sim.truth.turnTimes.size()));
    EXPECT_NEAR(sim.truth.turns, 4, 1);
    // The same seed gives the same stream; another seed another one.
    auto again = make("stand:10,walk:60@120,lie:5", 20);
    EXPECT_EQ(again.truth.stepTimes, sim.truth.stepTimes);
    auto other = make("stand:10,walk:60@120,lie:5", 20, 4);
    EXPECT_NE(other.truth.stepTimes, sim.truth.stepTimes);
}

TEST(MotionSimulator, WordsCarryGravityOnTheDevicesAxesAndTurnsOnGyroscopeX) {
    auto mean = [](const std::vector<MotionWords>& v, std::size_t from, std::size_t to, std::int16_t MotionWords::*f) {
        double s = 0;
        for (std::size_t i = from; i < to; ++i) s += motionCount(v[i].*f);
        return s / static_cast<double>(to - from);
    };
    auto stand = make("stand:20");
    EXPECT_NEAR(mean(stand.samples, 0, 1000, &MotionWords::accX), 512, 10);  // vertical
    EXPECT_NEAR(mean(stand.samples, 0, 1000, &MotionWords::accZ), 45, 10);   // slight lean
    for (const auto& w : stand.samples) ASSERT_EQ(w.accX & 31, 0) << "11-bit counts shifted left by 5";
    auto lie = make("lie:20");
    EXPECT_NEAR(mean(lie.samples, 0, 1000, &MotionWords::accZ), 504, 10);
    EXPECT_LT(std::abs(mean(lie.samples, 0, 1000, &MotionWords::accX)), 100);
    // A 180-degree turn integrates to 180 degrees on gyroscope X (0.0175 deg/s per count).
    auto walk = make("walk:60@100", 20);
    ASSERT_GE(walk.truth.turns, 1);
    double t = walk.truth.turnTimes[0];
    auto from = static_cast<std::size_t>((t - 1.3) * 50), to = static_cast<std::size_t>((t + 1.3) * 50);
    double degrees = 0;
    for (std::size_t i = from; i < to; ++i) degrees += walk.samples[i].gyroX * 0.0175 / 50;
    EXPECT_NEAR(std::abs(degrees), 180, 8);
}

TEST(MotionSimulator, TruthJsonRoundTrips) {
    auto sim = make("walk:30@100,sit:5", 10);
    const test::ScratchDir dir;
    const auto path = dir / "truth.json";
    writeTruthFile(path, sim.truth);
    std::ifstream in(path);
    auto j = nlohmann::json::parse(in);
    for (const char* key : {"steps", "turns", "step_times", "turn_times", "activity"}) EXPECT_TRUE(j.contains(key)) << key;
    auto back = motionTruthFromJson(j);
    EXPECT_EQ(back.steps, sim.truth.steps);
    EXPECT_EQ(back.activity, sim.truth.activity);
    EXPECT_EQ(back.turnTimes.size(), sim.truth.turnTimes.size());
    EXPECT_THROW(writeTruthFile(dir / "no-such-dir" / "x.json", sim.truth), std::runtime_error);
}

}  // namespace
}  // namespace zq::sim
