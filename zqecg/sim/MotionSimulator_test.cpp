#include "zqecg/sim/MotionSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The vertical reading of the chest (physical, before the 11-bit counts clip it at 2 g) against
// published gait figures: walking swings about 1 g by a few tenths, more at a faster cadence;
// running peaks at 2-3 g in mid-contact and drops to near free fall in flight, and its steps
// average 1 g (the feet carry the body's weight, neither more nor less).
TEST(MotionSimulator, VerticalReadingFollowsTheGaitAtEachCadence) {
    struct Case {
        const char* scenario;
        double peakLow, peakHigh;  // median per-step peak, g
        double lowLow, lowHigh;    // median per-step minimum, g
    } cases[] = {
        {"walk:60@80", 1.25, 1.36, 0.64, 0.76},   {"walk:60@105", 1.32, 1.45, 0.55, 0.68},
        {"walk:60@130", 1.4, 1.53, 0.47, 0.6},    {"run:60@140", 1.9, 2.4, 0.0, 0.1},
        {"run:60@170", 1.9, 2.4, 0.0, 0.15},      {"run:60@200", 1.9, 2.4, 0.0, 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        MotionScenario s;
        s.segments = parseScenario(c.scenario);
        s.seed = 5;
        MotionSimulator sim(s);
        std::vector<double> x;
        while (!sim.done()) {
            sim.next();
            x.push_back(sim.lastPhysical().accX);
        }
        const auto& steps = sim.truth().stepTimes;
        ASSERT_GT(steps.size(), 60u);
        std::vector<double> peaks, lows;
        double sum = 0;
        std::size_t n = 0;
        // Whole steps between the truth's step times, away from the start and end.
        for (std::size_t k = 5; k + 6 < steps.size(); ++k) {
            auto from = static_cast<std::size_t>(steps[k] * 50), to = static_cast<std::size_t>(steps[k + 1] * 50);
            peaks.push_back(*std::max_element(x.begin() + from, x.begin() + to));
            lows.push_back(*std::min_element(x.begin() + from, x.begin() + to));
            for (std::size_t i = from; i < to; ++i, ++n) sum += x[i];
        }
        auto median = [](std::vector<double> v) {
            std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
            return v[v.size() / 2];
        };
        EXPECT_GE(median(peaks), c.peakLow);
        EXPECT_LE(median(peaks), c.peakHigh);
        EXPECT_GE(median(lows), c.lowLow);
        EXPECT_LE(median(lows), c.lowHigh);
        EXPECT_NEAR(sum / static_cast<double>(n), 1.0, 0.04);  // upright: vertical ~ device X (tilted 7-10 degrees)
    }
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
