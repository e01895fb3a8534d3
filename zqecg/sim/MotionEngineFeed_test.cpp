// The motion engines on realistic simulated input, fed as the block pipeline feeds them, against
// the simulator's ground truth.
#include "zqecg/sim/MotionEngineFeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "zqecg/sim/MotionSimulator.h"

namespace zq::sim {
namespace {

struct Outcome {
    MotionTruth truth;
    std::vector<MotionBatchFigures> batches;
    // Share of batches in the steady part (after the first 10 s) with the given code.
    double analyserShare(int code) const { return share(code, &MotionBatchFigures::motionState); }
    double mainShare(int code) const { return share(code, &MotionBatchFigures::mainLevel); }
    double share(int code, int MotionBatchFigures::*field) const {
        int n = 0, hits = 0;
        for (const auto& b : batches) {
            if (b.lastIndex < 10 * 50) continue;
            ++n;
            hits += b.*field == code;
        }
        return n ? static_cast<double>(hits) / n : 0;
    }
};

Outcome run(const std::string& scenario, double turnEvery = 0, std::uint64_t seed = 11) {
    MotionScenario s;
    s.segments = parseScenario(scenario);
    s.turnEveryMetres = turnEvery;
    s.seed = seed;
    auto sim = simulateMotion(s);
    MotionEngineFeed feed;
    Outcome out{sim.truth, feed.run(sim.samples)};
    return out;
}

// Turns the engines can have seen: those that ended at least 3 s before the stream did.
int completedTurns(const MotionTruth& t) {
    double end = static_cast<double>(t.samples) / t.sampleRate;
    return static_cast<int>(std::count_if(t.turnTimes.begin(), t.turnTimes.end(), [&](double x) { return x < end - 3; }));
}

TEST(MotionEnginesOnSimulatedWalks, StepsTurnsAndStatesWhileWalking) {
    for (int cadence : {80, 100, 115, 130}) {
        for (std::uint64_t seed : {1u, 2u}) {
            Outcome o = run("walk:180@" + std::to_string(cadence), 20, seed);
            SCOPED_TRACE("cadence " + std::to_string(cadence) + " seed " + std::to_string(seed));
            const auto& last = o.batches.back();
            EXPECT_NEAR(last.totalStep, o.truth.steps, 0.03 * o.truth.steps);
            EXPECT_NEAR(last.turns, completedTurns(o.truth), 1);
            EXPECT_NEAR(last.mainTurns, completedTurns(o.truth), 1);
            EXPECT_GE(o.analyserShare(1), 0.9);
            EXPECT_GE(o.mainShare(1), 0.9);
            // Main's step frequency in the steady part is the cadence within 5 %.
            int near = 0, n = 0;
            for (const auto& b : o.batches) {
                if (b.lastIndex < 10 * 50) continue;
                ++n;
                near += std::abs(b.mainStepFrequency - cadence) <= 0.05 * cadence;
            }
            EXPECT_GE(near, 0.85 * n);
            // The analyser's step frequency, steps per second, as well.
            EXPECT_NEAR(o.batches[o.batches.size() / 2].stepFrequency * 60, cadence, 0.12 * cadence);
        }
    }
}

// Runs over the cadences of distance running. The activity classifier (Main's level) calls every
// one running. The MET analyser's state is running when its speed, the cadence times its step
// length from height and weight (0.77 m with the default profile), exceeds 134 m/min, so from
// about 174 steps/min: slower runs are walking pace for it. Cadences within 3 % of that bound
// are left out.
TEST(MotionEnginesOnSimulatedWalks, RunsAtEveryCadenceAreRunningForTheActivityClassifier) {
    for (int cadence : {140, 150, 160, 170, 180, 190, 200}) {
        SCOPED_TRACE("cadence " + std::to_string(cadence));
        Outcome o = run("run:120@" + std::to_string(cadence), 20);
        EXPECT_NEAR(o.batches.back().totalStep, o.truth.steps, 0.03 * o.truth.steps);
        EXPECT_GE(o.mainShare(3), 0.9);
        const double stepsPerSecond = cadence / 60.0;
        const double stepLength = 0.004292 * kDefaultBodyProfile.height + 0.000641 * kDefaultBodyProfile.weight +
                                  0.000334 * stepsPerSecond + 0.000182;
        const double metresPerMinute = stepsPerSecond * stepLength * 60;
        if (metresPerMinute > 134 * 1.03) {
            EXPECT_GE(o.analyserShare(3), 0.85) << metresPerMinute << " m/min";
        } else if (metresPerMinute < 134 * 0.97) {
            EXPECT_GE(o.analyserShare(1), 0.9) << metresPerMinute << " m/min";
        }
        // Main's step frequency follows the cadence.
        EXPECT_NEAR(o.batches[o.batches.size() / 2].mainStepFrequency, cadence, 0.08 * cadence);
    }
}

TEST(MotionEnginesOnSimulatedWalks, StillPosturesAndLyingToldFromUpright) {
    const std::pair<const char*, int> cases[] = {{"stand:120", 2}, {"sit:120", 2}, {"lie:120", 4}};
    for (auto [scenario, code] : cases) {
        Outcome o = run(scenario);
        SCOPED_TRACE(scenario);
        EXPECT_EQ(o.batches.back().totalStep, 0);
        EXPECT_EQ(o.batches.back().turns, 0);
        EXPECT_GE(o.analyserShare(code), 0.99);
        EXPECT_GE(o.mainShare(code), 0.99);
        EXPECT_NEAR(o.batches.back().mets, 1.0, 1e-12);
    }
}

TEST(MotionEnginesOnSimulatedWalks, AChainedDayFollowsTheTruthSecondBySecond) {
    Outcome o = run("stand:60,walk:120@100,run:60@190,lie:60,sit:60,walk:120@120", 20, 5);
    EXPECT_NEAR(o.batches.back().totalStep, o.truth.steps, 0.03 * o.truth.steps);
    EXPECT_NEAR(o.batches.back().turns, completedTurns(o.truth), 1);
    // Per batch, the MET analyser's state against the truth of that second: transitions take a
    // few seconds, so most but not all agree.
    int agree = 0;
    for (const auto& b : o.batches) {
        auto second = static_cast<std::size_t>(b.lastIndex / 50);
        agree += b.motionState == o.truth.activity.at(second);
    }
    EXPECT_GE(agree, 0.85 * static_cast<double>(o.batches.size()));
    // Energy grows only while moving faster than at rest.
    EXPECT_GT(o.batches.back().energy, 0);
}

}  // namespace
}  // namespace zq::sim
