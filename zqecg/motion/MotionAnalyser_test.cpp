#include "zqecg/motion/MotionAnalyser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tests/support/TestSupport.h"
#include "zqecg/pipeline/EngineLogSinks.h"
#include "zqecg/platform/LogCapture.h"

namespace zq {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// What the kit's log received, one "level text" per message.
std::vector<std::string> messages(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.entries()) {
        const auto level = spdlog::level::to_string_view(e.level);
        out.push_back(std::string(level.data(), level.size()) + " " + e.message);
    }
    return out;
}

// A numeric locale with a decimal comma and digit grouping.
struct GroupingComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// Parallel arrays of one batch.
struct Batch {
    std::vector<int> index;
    std::vector<double> ax, ay, az, gx, gy, gz;
    void add(int i, double x, double y = 0, double z = 0, double gyroX = 0, double gyroY = 0, double gyroZ = 0) {
        index.push_back(i);
        ax.push_back(x);
        ay.push_back(y);
        az.push_back(z);
        gx.push_back(gyroX);
        gy.push_back(gyroY);
        gz.push_back(gyroZ);
    }
    int size() const { return static_cast<int>(index.size()); }
    void feed(MotionAnalyser& a) const {
        a.CalcMETs(index.data(), ax.data(), ay.data(), az.data(), gx.data(), gy.data(), gz.data(), size());
    }
};

// Magnitude of a step every 25 samples: valley (0.61 g) at multiples of 25, peak (1.38 g) 12 later,
// strictly rising then falling so that only those are extremes.
double stepWave(int i) {
    int p = i % 25;
    return p <= 12 ? 312 + 33 * p : 708 - 30 * (p - 12);
}

// Magnitude through the given (index, counts) anchors, exact at the anchors, linear between.
double throughAnchors(const std::vector<std::pair<int, double>>& anchors, int i) {
    for (std::size_t k = 1; k < anchors.size(); ++k) {
        auto [i0, v0] = anchors[k - 1];
        auto [i1, v1] = anchors[k];
        if (i == i1) return v1;
        if (i < i1) return v0 + (v1 - v0) * (i - i0) / (i1 - i0);
    }
    return anchors.front().second;
}

class MotionAnalyserTest : public ::testing::Test {
protected:
    void SetUp() override { motionAnalyserState() = MotionAnalyserState{}; }
    void TearDown() override { motionAnalyserState() = MotionAnalyserState{}; }

    // The adaptor's order: constructor, SetPersonInfo, Reset, SetAge, then SetEquipInfo per batch.
    MotionAnalyser make(int height = 175, int weight = 60, bool recal = false) {
        MotionAnalyser a(recal, 20, 50, 0, motionEngineLog());
        a.SetPersonInfo(height, weight);
        a.Reset();
        a.SetAge(20);
        a.SetEquipInfo(1);
        return a;
    }

    // Batches of `size` samples from `first`, values from fn(i).
    void stream(MotionAnalyser& a, int& next, int batches, int size, const std::function<double(int)>& x,
                const std::function<double(int)>& gyroX = [](int) { return 0.0; }) {
        for (int b = 0; b < batches; ++b) {
            Batch batch;
            for (int k = 0; k < size; ++k, ++next) batch.add(next, x(next), 0, 0, gyroX(next));
            batch.feed(a);
        }
    }
};

TEST_F(MotionAnalyserTest, ResetAndConfiguration) {
    MotionAnalyser a = make();
    EXPECT_EQ(a.getMets(), 1.0);
    EXPECT_EQ(a.getEnergy(), 0.0);
    EXPECT_EQ(MotionAnalyser::turnResultCount(), 0);
    a.SetAge(51);
    EXPECT_EQ(motionAnalyserState()._stepGravityUpperLimit, 1.09);
    EXPECT_EQ(motionAnalyserState()._stepGravityLowerLimit, 0.94);
    a.SetAge(30);
    EXPECT_EQ(motionAnalyserState()._stepGravityUpperLimit, 1.09);
    EXPECT_EQ(motionAnalyserState()._age, 30);
}

TEST_F(MotionAnalyserTest, Formulas) {
    EXPECT_NEAR(MotionAnalyser::GetMets(1.0, 0), 9.5 / 3.5, 1e-12);
    EXPECT_NEAR(MotionAnalyser::GetMets(2.0, 0), 21.194 / 3.5, 1e-9);
    EXPECT_NEAR(MotionAnalyser::GetMets(3.0, 0), 39.5 / 3.5, 1e-12);
    EXPECT_NEAR(MotionAnalyser::GetMets(1.5, 0), 1.0 + 0.1 * 90 / 3.5, 1e-12);  // S = 90: walking band
    EXPECT_NEAR(MotionAnalyser::GetCalorie(3.0, 60, 60000), 3.15, 1e-12);
    EXPECT_EQ(MotionAnalyser::GetMilliSecondsOfPoint(75), 1500);
    const std::pair<int, const char*> texts[] = {{1, "步行"}, {2, "站/坐"}, {3, "跑步"}, {4, "躺"}, {0, "其他"}, {9, "其他"}};
    for (auto [code, text] : texts) EXPECT_EQ(MotionAnalyser::MotionStateToString(code), text);
    AccData d{300, 400, 0, 0};
    EXPECT_EQ(d.GetTValue(), 500);
    EXPECT_EQ(d.GetGravity(), 500.0 / 512);
    EXPECT_EQ(AccData::GetZGravity(256), 0.5);
}

TEST_F(MotionAnalyserTest, ABatchShorterThanOneSecondIsRefusedAndChangesNothing) {
    MotionAnalyser a = make();
    Batch shortBatch;
    for (int i = 0; i < 49; ++i) shortBatch.add(i, 100, 0, 500, 5000);
    LogCapture log;
    shortBatch.feed(a);
    EXPECT_THAT(messages(log), ElementsAre("info 长度过短"));
    EXPECT_EQ(a.getMets(), 1.0);
    EXPECT_EQ(a.getEnergy(), 0.0);
    EXPECT_EQ(a.getHeading(), 0.0);
    EXPECT_EQ(a.getMotionState(), 0);
    EXPECT_TRUE(motionAnalyserState()._cacheRealTimeAccGryData.empty());
    shortBatch.add(49, 100, 0, 500, 5000);
    shortBatch.feed(a);
    EXPECT_EQ(a.getMotionState(), 4);
    EXPECT_GT(a.getEnergy(), 0.0);
    EXPECT_NE(a.getHeading(), 0.0);
}

TEST_F(MotionAnalyserTest, OneStepPerValleyInterval) {
    for (bool bounded : {true, false}) {
        SetUp();
        motionAnalyserState().boundedHistory = bounded;
        MotionAnalyser a = make();
        // Valleys (0.8 g) at 10, 30, 50, 70; peaks (1.3 g) at 20, 40, 60; linear in between.
        const std::vector<std::pair<int, double>> anchors{{0, 512}, {10, 409}, {20, 666}, {30, 409}, {40, 666},
                                                          {50, 409}, {60, 666}, {70, 409}, {79, 512}};
        Batch first;
        for (int i = 0; i < 80; ++i) first.add(i, throughAnchors(anchors, i));
        a.setStepFrequency(1.5);
        first.feed(a);
        EXPECT_EQ(a.getTotalStep(), 3);
        EXPECT_EQ(a.getStepFrequency(), 1.5);  // fewer than four steps: the frequency stays
        std::vector<int> steps;
        for (const auto& p : motionAnalyserState()._cacheAccPeakPoints) steps.push_back(p.indexPos);
        EXPECT_EQ(steps, (std::vector<int>{20, 40, 60}));
    }
}

TEST_F(MotionAnalyserTest, AnIntervalThatHasItsStepTakesNoOther) {
    for (bool bounded : {true, false}) {
        SetUp();
        motionAnalyserState().boundedHistory = bounded;
        MotionAnalyser a = make();
        // Valleys (0.8 g) at 10, 30, 50, 70; only the peak at 40 passes 1.2 g: one step, at 40.
        const std::vector<std::pair<int, double>> first{{0, 512},  {10, 409}, {20, 589}, {30, 409}, {40, 666},
                                                        {50, 409}, {60, 589}, {70, 409}, {79, 512}};
        Batch one;
        for (int i = 0; i < 80; ++i) one.add(i, throughAnchors(first, i));
        one.feed(a);
        ASSERT_EQ(a.getTotalStep(), 1);
        // The same stretch again, on its own, with shallow valleys (no new valleys) and strong
        // peaks at 20 and 60 and a stronger one at 44 beside the step at 40.
        motionAnalyserState()._cacheRealTimeAccGryData.clear();
        const std::vector<std::pair<int, double>> again{{0, 512},  {10, 490}, {20, 680}, {30, 490}, {40, 650},
                                                        {42, 600}, {44, 700}, {50, 490}, {60, 680}, {70, 490},
                                                        {79, 512}};
        Batch two;
        for (int i = 0; i < 80; ++i) two.add(i, throughAnchors(again, i));
        two.feed(a);
        std::vector<int> steps;
        for (const auto& p : motionAnalyserState()._cacheAccPeakPoints) steps.push_back(p.indexPos);
        EXPECT_EQ(steps, (std::vector<int>{40, 20, 60})) << "bounded " << bounded;
        EXPECT_EQ(a.getTotalStep(), 3);
    }
}

TEST_F(MotionAnalyserTest, CandidateExtremes) {
    // One batch after Reset, 1.2 / 0.88 g: a step needs a strict peak between two strict valleys,
    // none of them among the first two points.
    struct Case {
        const char* name;
        std::vector<std::pair<int, double>> anchors;
        int steps;
    };
    const Case cases[] = {
        {"plain", {{0, 512}, {10, 400}, {25, 700}, {40, 400}, {59, 512}}, 1},
        {"flat top", {{0, 512}, {10, 400}, {24, 700}, {25, 700}, {40, 400}, {59, 512}}, 0},
        {"flat bottom", {{0, 512}, {10, 400}, {25, 700}, {39, 400}, {40, 400}, {59, 512}}, 0},
        {"valley at the second point", {{0, 512}, {1, 400}, {12, 700}, {25, 400}, {59, 512}}, 0},
        {"valley at the third point", {{0, 512}, {2, 400}, {12, 700}, {25, 400}, {59, 512}}, 1},
    };
    for (const auto& c : cases) {
        SetUp();
        MotionAnalyser a = make();
        Batch b;
        for (int i = 0; i < 60; ++i) b.add(i, throughAnchors(c.anchors, i));
        b.feed(a);
        EXPECT_EQ(a.getTotalStep(), c.steps) << c.name;
    }
}

TEST_F(MotionAnalyserTest, APauseIsMoreThanTwoSecondsBeforeTheSecondLastStep) {
    // Steps every 25 samples up to 87, a still stretch, then steps from 187 + shift: after the
    // fifth batch the last three steps are 87, 187 + shift and 212 + shift.
    struct Case {
        int shift;
        double frequency;
    };
    for (const Case c : {Case{0, 1000.0 / (125 * 20 / 2)}, Case{1, 0.0}}) {
        SetUp();
        MotionAnalyser a = make();
        int next = 0;
        stream(a, next, 5, 50, [&](int i) { return i <= 100 ? stepWave(i) : i < 175 + c.shift ? 512 : stepWave(i - c.shift); });
        const auto& steps = motionAnalyserState()._cacheAccPeakPoints;
        ASSERT_GE(steps.size(), 2u);
        ASSERT_EQ(steps.back().indexPos, 212 + c.shift);
        EXPECT_EQ(a.getStepFrequency(), c.frequency) << "gap " << 100 + c.shift;
    }
}

TEST_F(MotionAnalyserTest, RepeatedValleysKeepALatePeakOfThePreviousBatchUnconfirmed) {
    for (bool bounded : {true, false}) {
        SetUp();
        motionAnalyserState().boundedHistory = bounded;
        MotionAnalyser a = make();
        // Batch 1: valleys at 10, 30, 50, 70; peaks of 1.3 g at 20 and 40, and one of 1.15 g at
        // 60, below the upper threshold (1.2 g) while the wearer goes straight.
        const std::vector<std::pair<int, double>> anchors{{0, 512}, {10, 409}, {20, 666}, {30, 409}, {40, 666},
                                                          {50, 409}, {60, 589}, {70, 409}, {79, 512}};
        Batch first;
        for (int i = 0; i < 80; ++i) {
            for (std::size_t k = 1; k < anchors.size(); ++k) {
                auto [i0, v0] = anchors[k - 1];
                auto [i1, v1] = anchors[k];
                if (i <= i1) {
                    first.add(i, v0 + (v1 - v0) * (i - i0) / (i1 - i0));
                    break;
                }
            }
        }
        first.feed(a);
        EXPECT_EQ(a.getTotalStep(), 2);
        // Batch 2: no extremes of its own, but turning fast, so the thresholds drop (1.08 g) and
        // the peak at 60 is kept when the previous batch is examined again. The valleys of batch 1
        // enter the list a second time, the search starts after them and ends at 70 in the
        // first copy: no interval is examined and nothing is confirmed.
        Batch second;
        for (int i = 80; i < 160; ++i) second.add(i, 512, 0, 0, 3000);
        second.feed(a);
        EXPECT_EQ(motionAnalyserState()._cacheAccValleyPoints.size(), bounded ? 2u : 8u);  // bounded: the reachable tail
        EXPECT_EQ(a.getTotalStep(), 2);
        EXPECT_EQ(a.getStepFrequency(), 0.0);
    }
}

TEST_F(MotionAnalyserTest, OfEqualPeaksInAnIntervalTheLaterIsTheStep) {
    MotionAnalyser a = make();
    // Valleys at 10 and 40; two peaks of the same magnitude at 18 and 30, with a shallow dip
    // (above the valley threshold) between them.
    const std::vector<std::pair<int, double>> anchors{{0, 512}, {10, 400}, {18, 660}, {24, 600},
                                                      {30, 660}, {40, 400}, {59, 512}};
    Batch b;
    for (int i = 0; i < 60; ++i) {
        for (std::size_t k = 1; k < anchors.size(); ++k) {
            auto [i0, v0] = anchors[k - 1];
            auto [i1, v1] = anchors[k];
            if (i <= i1) {
                b.add(i, v0 + (v1 - v0) * (i - i0) / (i1 - i0));
                break;
            }
        }
    }
    b.feed(a);
    ASSERT_EQ(motionAnalyserState()._cacheAccPeakPoints.size(), 1u);
    EXPECT_EQ(motionAnalyserState()._cacheAccPeakPoints[0].indexPos, 30);
}

TEST_F(MotionAnalyserTest, StepFrequencyAndDerivedFigures) {
    MotionAnalyser a = make(175, 60);
    int next = 0;
    stream(a, next, 6, 50, stepWave);
    // Steps every 25 samples: 1000 / ((50 * 1000 / 50) / 2) = 2.0 per second.
    EXPECT_EQ(a.getStepFrequency(), 2.0);
    EXPECT_NEAR(MotionAnalyser::getStepDistance(), 0.79041, 1e-12);
    EXPECT_NEAR(a.getSpeed(), 1.58082, 1e-12);
    EXPECT_EQ(a.getMotionState(), 1);  // 94.85 m/min
    EXPECT_NEAR(a.getMets(), 4.006, 1e-3);
    // Energy follows the batch's duration: a batch of 50 adds one second's worth ...
    double before = a.getEnergy();
    stream(a, next, 1, 50, stepWave);
    EXPECT_NEAR(a.getEnergy() - before, 0.0701, 1e-4);
    EXPECT_DOUBLE_EQ(a.getEnergy() - before, a.getMets() * 3.5 * 60 / 1000 * 5 * (1.0 / 60));
    // ... and one of 64 samples 1.28 seconds' worth.
    before = a.getEnergy();
    stream(a, next, 1, 64, stepWave);
    EXPECT_NEAR(a.getEnergy() - before, a.getMets() * 3.5 * 60 / 1000 * 5 * (64.0 / 50 / 60), 1e-15);
    // A pause of more than two seconds between the third-last and the second-last step.
    const int totalBefore = a.getTotalStep();
    stream(a, next, 3, 50, [](int) { return 512.0; });
    EXPECT_EQ(a.getStepFrequency(), 0.0);
    EXPECT_EQ(a.getMotionState(), 2);
    stream(a, next, 1, 50, stepWave);
    EXPECT_GT(a.getTotalStep(), totalBefore);
    EXPECT_EQ(a.getStepFrequency(), 0.0);
}

TEST_F(MotionAnalyserTest, PostureAtRestFromTheLastSample) {
    struct Case {
        int equip;
        double x, y, z;
        int state;
    };
    const Case cases[] = {{1, 100, 0, 500, 4}, {1, 500, 0, 100, 2}, {1, -300, 0, 300, 2}, {1, 0, 0, -1, 4},
                          {0, 500, 100, 400, 4}, {0, 0, 500, 100, 2}, {0, 0, -500, 100, 2}};
    for (const auto& c : cases) {
        SetUp();
        MotionAnalyser a = make();
        a.SetEquipInfo(c.equip);
        Batch b;
        for (int i = 0; i < 50; ++i) b.add(i, c.x, c.y, c.z);
        b.feed(a);
        EXPECT_EQ(a.getMotionState(), c.state) << c.equip << " " << c.x << " " << c.z;
    }
    // Other equipment types keep the state.
    SetUp();
    MotionAnalyser a = make();
    a.setMotionState(4);
    a.SetEquipInfo(7);
    Batch b;
    for (int i = 0; i < 50; ++i) b.add(i, 512);
    b.feed(a);
    EXPECT_EQ(a.getMotionState(), 4);
}

TEST_F(MotionAnalyserTest, ATurnDuringAWalkMeasuresTheStepLength) {
    for (bool bounded : {true, false}) {
        SetUp();
        motionAnalyserState().boundedHistory = bounded;
        MotionAnalyser a = make(175, 60, true);
        a.StartWalk();
        int next = 0;
        // 300 samples turning at 1268 counts (about 130 degrees), then still rotation.
        auto gyro = [](int i) { return i < 300 ? 1268.0 : 0.0; };
        stream(a, next, 6, 50, stepWave, gyro);
        EXPECT_EQ(MotionAnalyser::turnResultCount(), 0);
        EXPECT_GT(a.getHeading(), 120);
        const int stepsBeforeTurn = a.getTotalStep();
        stream(a, next, 1, 50, stepWave, gyro);
        EXPECT_EQ(MotionAnalyser::turnResultCount(), 1);
        EXPECT_TRUE(motionAnalyserState()._directionList.empty());
        ASSERT_EQ(MotionAnalyser::GetStepDistance_Calc().size(), 1u);
        EXPECT_DOUBLE_EQ(MotionAnalyser::GetStepDistance_Calc()[0], 20.0 / stepsBeforeTurn);
        EXPECT_DOUBLE_EQ(MotionAnalyser::getAvgStepDistance(), 20.0 / stepsBeforeTurn);
        EXPECT_EQ(MotionAnalyser::minuteResults().at(0).turnCount, 1);
        // The heading is steady again: no second turn.
        stream(a, next, 10, 50, stepWave);
        EXPECT_EQ(MotionAnalyser::turnResultCount(), 1);
        // Turning back over 300 samples from 850 with a longer corridor: the second length is
        // measured over the steps strictly between the two turns.
        MotionAnalyser::setTurnDistance(25);
        const int firstTurn = motionAnalyserState()._turnResults.back().indexPos;
        for (int b = 0; b < 10 && MotionAnalyser::turnResultCount() == 1; ++b) {
            stream(a, next, 1, 50, stepWave, [](int i) { return i >= 850 && i < 1150 ? -1268.0 : 0.0; });
        }
        ASSERT_EQ(MotionAnalyser::turnResultCount(), 2);
        const int secondTurn = motionAnalyserState()._turnResults.back().indexPos;
        // A wave step at 25k + 12 is confirmed by the batch that holds the sample after its
        // closing valley at 25k + 25; the turn is seen before the steps of its own batch.
        int between = 0;
        for (int k = 0; 25 * k + 25 <= secondTurn - 51; ++k) between += 25 * k + 12 > firstTurn;
        ASSERT_GT(between, 10);
        ASSERT_EQ(MotionAnalyser::GetStepDistance_Calc().size(), 2u);
        EXPECT_DOUBLE_EQ(MotionAnalyser::GetStepDistance_Calc()[1], 25.0 / between);
        EXPECT_DOUBLE_EQ(MotionAnalyser::getAvgStepDistance(), (20.0 / stepsBeforeTurn + 25.0 / between) / 2);
    }
}

TEST_F(MotionAnalyserTest, MinutesOfATimedWalk) {
    MotionAnalyser a = make(175, 60, true);
    a.StartWalk();
    int next = 0;
    stream(a, next, 1, 50, stepWave);
    ASSERT_EQ(MotionAnalyser::minuteResultCount(), 1);
    EXPECT_EQ(MotionAnalyser::minuteResults()[0].label, "1分钟");
    EXPECT_EQ(motionAnalyserState()._minuteCacheCount, 50);  // the opening batch once
    stream(a, next, 59, 50, stepWave);  // 3000 samples for minute 1
    EXPECT_EQ(MotionAnalyser::minuteResultCount(), 1);
    const int minuteOneSteps = MotionAnalyser::minuteResults()[0].step;
    EXPECT_NEAR(minuteOneSteps, 3000 / 25, 2);
    motionAnalyserState().StepDistance_Calc = {0.5, 0.7};  // as if measured between two pairs of turns
    stream(a, next, 1, 50, stepWave);  // the first batch after 3000 samples closes minute 1
    ASSERT_EQ(MotionAnalyser::minuteResultCount(), 2);
    const MinuteResult& one = MotionAnalyser::minuteResults()[0];
    EXPECT_EQ(one.step, minuteOneSteps);
    EXPECT_EQ(MotionAnalyser::minuteResults()[1].label, "2分钟");
    EXPECT_DOUBLE_EQ(one.distance, 0.6 * one.step);  // the mean measured step length
    EXPECT_EQ(one.speed, one.distance);
    EXPECT_DOUBLE_EQ(one.mets, MotionAnalyser::GetMets(one.distance / 60, 0));
    EXPECT_EQ(motionAnalyserState()._minuteCacheCount, 50);
    EXPECT_GT(MotionAnalyser::minuteResults()[1].step, 0);
    a.EndWalk();
    const int minuteTwoSteps = MotionAnalyser::minuteResults()[1].step;
    // After the walk: the open minute is closed from its steps, later steps no longer count for
    // it, a turn still does, and no step length is measured.
    const int turnStart = next;
    stream(a, next, 10, 50, stepWave, [&](int i) { return i - turnStart < 300 ? 1268.0 : 0.0; });
    ASSERT_EQ(MotionAnalyser::minuteResultCount(), 2);
    const MinuteResult& two = MotionAnalyser::minuteResults()[1];
    EXPECT_EQ(two.step, minuteTwoSteps);
    EXPECT_DOUBLE_EQ(two.distance, MotionAnalyser::getAvgStepDistance() * minuteTwoSteps);
    EXPECT_EQ(MotionAnalyser::turnResultCount(), 1);
    EXPECT_EQ(two.turnCount, 1);
    EXPECT_EQ(MotionAnalyser::GetStepDistance_Calc().size(), 2u);  // nothing measured
    EXPECT_EQ(motionAnalyserState()._minuteCacheCount, 0);
}

TEST_F(MotionAnalyserTest, TurnRule) {
    // Equipment type 0 with gyroY 32 turns 1.25 degrees per sample pair of a batch, 8 turns
    // 0.3125; pairs do not cross batches (of 50 here).
    struct Case {
        int turning;       // samples at gyroY 32 from sample 101
        double driftGyro;  // then this rotation
        int turns;
    };
    const Case cases[] = {
        {98, 0, 1},   // 121.25 degrees, then still
        {97, 0, 0},   // exactly 120 degrees is no turn
        {104, 8, 1},  // about 130 degrees, then 15.3 degrees over 50 headings: steady enough
        {104, 16, 0}, // 30.6 degrees over 50 headings: never steady
    };
    for (const auto& c : cases) {
        SetUp();
        MotionAnalyser a = make();
        a.SetEquipInfo(0);
        Batch b;
        for (int i = 0; i < 600; ++i) {
            double gyro = 0;
            if (i >= 101 && i < 101 + c.turning) gyro = 32;
            if (i >= 101 + c.turning) gyro = c.driftGyro;
            b.add(i, 512, 0, 0, 0, gyro);
            if (b.size() == 50) {
                b.feed(a);
                b = Batch{};
            }
        }
        EXPECT_EQ(MotionAnalyser::turnResultCount(), c.turns) << c.turning << " " << c.driftGyro;
    }
    // 130 degrees spread over 849 samples: never more than 120 within the last 500 headings.
    SetUp();
    MotionAnalyser a = make();
    a.SetEquipInfo(0);
    Batch slow;
    for (int i = 0; i < 1200; ++i) {
        slow.add(i, 512, 0, 0, 0, i >= 100 && i < 949 ? 4 : 0);
        if (slow.size() == 50) {
            slow.feed(a);
            slow = Batch{};
        }
    }
    EXPECT_EQ(a.getHeading(), 130.078125);
    EXPECT_EQ(MotionAnalyser::turnResultCount(), 0);
}

TEST_F(MotionAnalyserTest, MinuteResultsNeverWritePastTheCallersArrays) {
    double distance[7], speed[7], mets[7];
    int turns[7], steps[7];
    std::fill(std::begin(steps), std::end(steps), -7);
    EXPECT_EQ(MotionAnalyser::getMinuteResult(distance, turns, steps, speed, mets, 6), 0);
    EXPECT_EQ(steps[0], -7);
    for (int m = 0; m < 8; ++m) motionAnalyserState()._minuteResults.push_back({std::to_string(m + 1) + "分钟", 0, 0, m});
    EXPECT_EQ(MotionAnalyser::getMinuteResult(distance, turns, steps, speed, mets, 6), 6);
    EXPECT_EQ(steps[5], 5);   // the first six minutes
    EXPECT_EQ(steps[6], -7);  // the seventh slot is untouched
    EXPECT_EQ(MotionAnalyser::getMinuteResult(nullptr, turns, steps, speed, mets, 6), 0);
}

TEST_F(MotionAnalyserTest, LogResultWritesOneLine) {
    MotionAnalyser a = make();
    LogCapture log;
    a.LogResult();
    EXPECT_THAT(messages(log),
                ElementsAre("info 步频:0, 步长:0, 步速:0, 总步数:0, 代谢当量:1, 总能量：0, 转身次数:0, 姿态：其他"));
    // Default number formatting, whatever locale the host has made global.
    log.clear();
    int next = 0;
    stream(a, next, 6, 50, stepWave);
    const std::locale before = std::locale::global(std::locale(std::locale::classic(), new GroupingComma));
    a.LogResult();
    std::locale::global(before);
    EXPECT_THAT(messages(log), ElementsAre(StartsWith("info 步频:2, 步长:0.79041, 步速:1.58082, 总步数:")));
}

// Standard output (fd 1) goes to a file while it lives; text() tells what reached it.
class StdoutToFile {
public:
    explicit StdoutToFile(std::filesystem::path path) : path_(std::move(path)) {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 1);
        ::close(file);
    }
    ~StdoutToFile() { restore(); }
    void restore() {
        if (saved_ < 0) return;
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

TEST_F(MotionAnalyserTest, DiagnosticsGoToTheMotionLoggerAndNeverToStandardOutput) {
    test::ScratchDir dir;
    std::ostringstream written;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(written);
    sink->set_pattern("%n|%l|%v");
    setLogSink(sink);
    Batch shortBatch;
    for (int i = 0; i < 49; ++i) shortBatch.add(i, 512);
    StdoutToFile out(dir / "stdout");
    {
        MotionAnalyser a = make();
        shortBatch.feed(a);
        a.LogResult();
        a.CalcMETs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 64);
        MotionAnalyser zeroRate(false, 20, 0, 0, motionEngineLog());
        // The kit-wide level applies to motion messages too ...
        setLogLevel(spdlog::level::warn);
        shortBatch.feed(a);
        a.CalcMETs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 64);
        setLogLevel(spdlog::level::info);
        // ... and a host may set the motion logger's own level through its name.
        if (auto motion = spdlog::get("zq.motion")) {
            motion->set_level(spdlog::level::off);
            shortBatch.feed(a);
            motion->set_level(spdlog::level::info);
        }
    }
    out.restore();
    useStderrLog();
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(&motionLog(), spdlog::get("zq.motion").get());
    EXPECT_EQ(written.str(),
              "zq.motion|info|长度过短\n"
              "zq.motion|info|步频:0, 步长:0, 步速:0, 总步数:0, 代谢当量:1, 总能量：0, 转身次数:0, 姿态：其他\n"
              "zq.motion|warning|CalcMETs: 数据为空 (missing sample arrays), batch ignored\n"
              "zq.motion|warning|MotionAnalyser: 采样率无效 (sample rate below 1), keeping the previous rate\n"
              "zq.motion|warning|CalcMETs: 数据为空 (missing sample arrays), batch ignored\n");
}

TEST_F(MotionAnalyserTest, BadInputNeverCrashesOrReadsOutside) {
    for (bool bounded : {true, false}) {
        SetUp();
        motionAnalyserState().boundedHistory = bounded;
        MotionAnalyser a = make();
        const double big = std::numeric_limits<double>::max();
        int next = 0;
        LogCapture log;
        for (int size : {0, 1, 49, 50, 64, 5000}) stream(a, next, 2, size, stepWave);
        stream(a, next, 3, 64, [](int) { return 0.0; });
        stream(a, next, 3, 64, [&](int i) { return i % 2 ? big : -big; }, [&](int i) { return i % 3 ? big : -big; });
        stream(a, next, 3, 64, [](int i) { return i % 2 ? 1e200 : 0.0; });
        stream(a, next, 3, 64, [](int) { return -1024.0; });
        // Indexes that go back and repeat.
        for (int b = 0; b < 4; ++b) {
            Batch batch;
            for (int i = 0; i < 64; ++i) batch.add((i * 7) % 13 - b, stepWave(i));
            batch.feed(a);
        }
        a.CalcMETs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 64);
        EXPECT_TRUE(log.contains("CalcMETs: 数据为空 (missing sample arrays), batch ignored", spdlog::level::warn));
        EXPECT_GE(a.getTotalStep(), 0);
        EXPECT_THAT(a.getMotionState(), ::testing::AnyOf(1, 2, 3, 4));
    }
    // An unusable sample rate is refused.
    LogCapture log;
    MotionAnalyser zeroRate(false, 20, 0, 0, motionEngineLog());
    EXPECT_EQ(motionAnalyserState().ECGSample, 50);
    EXPECT_THAT(messages(log),
                ElementsAre("warning MotionAnalyser: 采样率无效 (sample rate below 1), keeping the previous rate"));
}

TEST_F(MotionAnalyserTest, AStreamThatGoesBackKeepsItsHeadingsBoundedAndIsTrimmedOnceItPassesItsHighestIndex) {
    MotionAnalyser a = make();
    const auto& s = motionAnalyserState();
    int next = 0;
    stream(a, next, 100, 50, stepWave);  // indexes 0 .. 4999
    ASSERT_LT(s._cacheAccValleyPoints.size(), 10u);
    const int stepsBefore = a.getTotalStep();
    next = 0;  // back to the start: nothing above 4999 comes for 100 batches
    std::size_t mostValleys = 0, mostHeadings = 0;
    for (int b = 0; b < 150; ++b) {
        stream(a, next, 1, 50, stepWave);
        mostValleys = std::max(mostValleys, s._cacheAccValleyPoints.size());
        mostHeadings = std::max(mostHeadings, s._directionList.size());
    }
    EXPECT_GT(mostValleys, 100u);        // kept while the indexes were below those seen
    EXPECT_LE(mostHeadings, 1000u + 49);  // headings never depend on the indexes
    EXPECT_LT(s._cacheAccValleyPoints.size(), 10u);
    EXPECT_LT(s._cacheAccPeakPoints.size(), 10u);
    EXPECT_GE(a.getTotalStep() - stepsBefore, 2500 / 25 - 2);  // the steps above 4999 all count
}

TEST_F(MotionAnalyserTest, GravityThresholdsByEquipmentAgeAndTurning) {
    // Valleys at 10 and 40, a peak at 25: one step exactly when the peak and both valleys pass.
    struct Case {
        int equip, age;
        double gyro;  // turning fast when non-zero: the last 50 headings span more than 45 degrees
        double peakG, valleyG;
        int steps;
        int size = 60;
    };
    const Case cases[] = {
        {1, 20, 3000, 1.1, 0.87, 0, 50},  // 49 headings: too few to call it turning
        {1, 20, 0, 1.21, 0.87, 1},    {1, 20, 0, 1.2, 0.87, 0},     {1, 20, 0, 1.21, 0.88, 0},
        {1, 51, 0, 1.095, 0.93, 1},   {1, 51, 0, 1.09, 0.93, 0},    {1, 51, 0, 1.095, 0.94, 0},
        {0, 20, 0, 1.15, 0.89, 1},    {0, 20, 0, 1.1, 0.85, 0},     {0, 20, 0, 1.15, 0.9, 0},
        {0, 51, 0, 1.095, 0.85, 0},   {7, 20, 0, 1.15, 0.89, 1},
        {1, 20, 3000, 1.1, 0.89, 1},  {1, 20, 3000, 1.07, 0.89, 0}, {1, 20, 3000, 1.1, 0.9, 0},
        {0, 20, 100, 1.0, 0.91, 1},
    };
    for (const auto& c : cases) {
        SetUp();
        MotionAnalyser a = make();
        a.SetAge(c.age);
        a.SetEquipInfo(c.equip);
        const double v = c.valleyG * 512, pk = c.peakG * 512;
        const std::vector<std::pair<int, double>> anchors{{0, 512}, {10, v}, {25, pk}, {40, v}, {59, 512}};
        Batch b;
        for (int i = 0; i < c.size; ++i) b.add(i, throughAnchors(anchors, i), 0, 0, c.gyro, c.gyro);
        b.feed(a);
        EXPECT_EQ(a.getTotalStep(), c.steps) << "equip " << c.equip << " age " << c.age << " gyro " << c.gyro
                                             << " peak " << c.peakG << " valley " << c.valleyG;
    }
}

TEST_F(MotionAnalyserTest, HeadingByEquipmentTypeWithZeroPointOffsets) {
    // gyroX 2048 less offset 1024, gyroY 512 less offset -512: 1024 counts on either axis.
    struct Case {
        int equip, rate;
        double heading;
    };
    const Case cases[] = {
        {0, 50, 49 * 40.0},      // (1024 + 1024) * 0.5 * 20 ms / 1024 * 2 per sample pair
        {1, 50, 49 * 0.35},      // (1024 * 0.0175) * 2 * 0.5 * 20 ms / 1024
        {1, 64, 63 * 0.2625},    // 1000 / 64 is 15 whole milliseconds
        {7, 50, 0.0},
    };
    for (const auto& c : cases) {
        SetUp();
        MotionAnalyser a(false, 20, c.rate, 0, motionEngineLog());
        a.SetPersonInfo(175, 60);
        a.Reset();
        a.SetEquipInfo(c.equip);
        motionAnalyserState()._ZeroPointOffset = std::pair{1024.0, -512.0};
        Batch b;
        for (int i = 0; i < c.rate; ++i) b.add(i, 512, 0, 0, 2048, 512, 999);
        b.feed(a);
        EXPECT_NEAR(a.getHeading(), c.heading, 1e-9) << "equip " << c.equip << " rate " << c.rate;
        ASSERT_EQ(motionAnalyserState()._directionList.size(), static_cast<std::size_t>(c.rate - 1));
        EXPECT_EQ(motionAnalyserState()._directionList.back(), a.getHeading());
    }
}

TEST_F(MotionAnalyserTest, RunningAboveOneHundredThirtyFourMetresPerMinute) {
    // Steps every 25 samples give 2.0 per second; the fixed step length sets the speed.
    struct Case {
        double metresPerMinute;
        int state;
    };
    for (const Case c : {Case{134, 1}, Case{135, 3}, Case{200, 3}, Case{60, 1}}) {
        SetUp();
        MotionAnalyser a(false, 20, 50, c.metresPerMinute / 60 / 2, motionEngineLog());
        a.SetPersonInfo(175, 60);
        a.Reset();
        a.SetEquipInfo(1);
        int next = 0;
        stream(a, next, 6, 50, stepWave);
        ASSERT_EQ(a.getStepFrequency(), 2.0);
        EXPECT_EQ(a.getSpeed() * 60, c.metresPerMinute);
        EXPECT_EQ(a.getMotionState(), c.state) << c.metresPerMinute;
        EXPECT_EQ(a.getMets(), MotionAnalyser::GetMets(a.getSpeed(), 0));
    }
    // At exactly 134 m/min MET still comes from the band below the running equation.
    EXPECT_NEAR(MotionAnalyser::GetMets(134.0 / 60, 0), (-0.3593 * 134 + 21.11 + 0.003 * 134 * 134) / 3.5, 1e-12);
    EXPECT_NEAR(MotionAnalyser::GetMets(2.5, 0.1), (0.2 * 150 + 0.9 * 150 * 0.1 + 3.5) / 3.5, 1e-12);
    EXPECT_NEAR(MotionAnalyser::GetMets(1.0, 0.1), (0.1 * 60 + 1.8 * 60 * 0.1 + 3.5) / 3.5, 1e-12);
    EXPECT_NEAR(MotionAnalyser::GetMets(2.0, 0.1), (21.194 + 0.018 * 120 * 0.1) / 3.5, 1e-9);
}

TEST_F(MotionAnalyserTest, StepFrequencyUsesWholeMillisecondsAtOtherRates) {
    // 64 samples per second, steps every 25: (50 * 1000 / 64) = 781 ms, half 390 ms.
    MotionAnalyser a(false, 20, 64, 0, motionEngineLog());
    a.SetPersonInfo(175, 60);
    a.Reset();
    a.SetEquipInfo(1);
    int next = 0;
    stream(a, next, 5, 64, stepWave);
    EXPECT_EQ(a.getStepFrequency(), 1000.0 / 390);
    EXPECT_EQ(MotionAnalyser::GetMilliSecondsOfPoint(75), 1171);
    // Shorter than one second at this rate: refused.
    const double energy = a.getEnergy();
    LogCapture log;
    stream(a, next, 1, 63, stepWave);
    EXPECT_THAT(messages(log), ElementsAre("info 长度过短"));
    EXPECT_EQ(a.getEnergy(), energy);
}

TEST_F(MotionAnalyserTest, ConstructorKeepsTheSharedStateAndResetKeepsTheConfiguration) {
    MotionAnalyser a = make(180, 70);
    a.SetAge(60);
    a.StartWalk();
    int next = 0;
    stream(a, next, 8, 50, stepWave, [](int i) { return i < 300 ? 1268.0 : 0.0; });
    auto& s = motionAnalyserState();
    ASSERT_GT(s._cacheAccPeakPoints.size(), 0u);
    ASSERT_EQ(a.getMotionState(), 1);
    ASSERT_EQ(MotionAnalyser::turnResultCount(), 1);
    const std::size_t steps = s._cacheAccPeakPoints.size();

    // A second object takes its settings but clears nothing.
    MotionAnalyser second(true, 30, 50, 0.7, motionEngineLog());
    EXPECT_EQ(s._cacheAccPeakPoints.size(), steps);
    EXPECT_EQ(s._minuteResults.size(), 1u);
    EXPECT_EQ(MotionAnalyser::turnResultCount(), 1);
    EXPECT_TRUE(s._enableStepReCal);
    EXPECT_EQ(s._turnDistance, 30.0);
    EXPECT_EQ(MotionAnalyser::getStepDistance(), 0.7);
    EXPECT_EQ(s._stepGravityUpperLimit, 1.09);

    s._fixStepDistance = 0;
    s.StepDistance_Calc.push_back(0.5);
    a.Reset();
    EXPECT_TRUE(s._cacheAccPeakPoints.empty());
    EXPECT_TRUE(s._cacheAccValleyPoints.empty());
    EXPECT_TRUE(s._cacheRealTimeAccGryData.empty());
    EXPECT_TRUE(s._directionList.empty());
    EXPECT_TRUE(s._minuteResults.empty());
    EXPECT_EQ(s._minuteCacheCount, 0);
    EXPECT_TRUE(s.StepDistance_Calc.empty());
    EXPECT_EQ(MotionAnalyser::turnResultCount(), 0);
    EXPECT_EQ(MotionAnalyser::getStepDistance(), 0.0);
    EXPECT_EQ(a.getHeading(), 0.0);
    EXPECT_EQ(a.getStepFrequency(), 0.0);
    EXPECT_EQ(a.getSpeed(), 0.0);
    EXPECT_EQ(a.getTotalStep(), 0);
    EXPECT_EQ(a.getEnergy(), 0.0);
    EXPECT_EQ(a.getMets(), 1.0);
    // Kept: the state, the walk, the wearer, the thresholds and the equipment type.
    EXPECT_EQ(a.getMotionState(), 1);
    EXPECT_TRUE(s._walkInProgress);
    EXPECT_EQ(a.getHeight(), 180);
    EXPECT_EQ(a.getWeight(), 70);
    EXPECT_EQ(s._age, 60);
    EXPECT_EQ(s._stepGravityLowerLimit, 0.94);
    EXPECT_EQ(s._ecgEquipType, 1);
    EXPECT_EQ(s._turnDistance, 30.0);
    // The walk goes on: the next batch opens minute 1 again.
    stream(a, next, 1, 50, stepWave, [](int) { return 500.0; });
    ASSERT_EQ(MotionAnalyser::minuteResultCount(), 1);
    EXPECT_EQ(MotionAnalyser::minuteResults()[0].label, "1分钟");
    // A new start of the walk turns the heading back to 0 and keeps the minutes.
    ASSERT_NE(a.getHeading(), 0.0);
    a.StartWalk();
    EXPECT_EQ(a.getHeading(), 0.0);
    EXPECT_TRUE(s._directionList.empty());
    EXPECT_EQ(MotionAnalyser::minuteResultCount(), 1);
}

}  // namespace
}  // namespace zq

// ---- bounded history against the straightforward form, on a simulated hour ----

#include "zqecg/pipeline/Conversions.h"
#include "zqecg/sim/MotionSimulator.h"

namespace zq {
namespace {

struct Figures {
    int totalStep;
    double stepFrequency, speed, mets, energy, heading, stepDistance, avgStepDistance;
    int motionState, turns, minutes;
    std::vector<double> stepLengths;
    std::vector<int> minuteSteps, minuteTurns;
    std::vector<double> minuteDistances;
    bool operator==(const Figures&) const = default;
};

struct AnalyserRun {
    std::vector<Figures> figures;   // after every batch
    std::size_t peakPoints = 0;     // steps and valleys held at once
    std::size_t peakHeldBytes = 0;  // the lists' storage
};

// A scenario through the analyser as the pipeline feeds it (batches of 64, equipment type 1),
// optionally as a timed walk with step-length measurement, ended after batch 1000 and started
// again after batch 1200, so that every list of the analyser is exercised.
AnalyserRun runScenario(bool bounded, const char* segments, bool timedWalk) {
    motionAnalyserState() = MotionAnalyserState{};
    motionAnalyserState().boundedHistory = bounded;
    sim::MotionScenario scenario;
    scenario.segments = sim::parseScenario(segments);
    scenario.turnEveryMetres = 20;
    scenario.seed = 42;
    sim::MotionSimulator simulator(scenario);
    MotionAnalyser a(timedWalk, 20, 50, 0, motionEngineLog());
    a.SetPersonInfo(170, 65);
    a.Reset();
    a.SetAge(35);
    if (timedWalk) a.StartWalk();
    AnalyserRun run;
    Batch batch;
    int index = 0;
    int batchNumber = 0;
    while (!simulator.done()) {
        MotionWords w = simulator.next();
        batch.add(index++, motionCount(w.accX), motionCount(w.accY), motionCount(w.accZ), w.gyroX, w.gyroY, w.gyroZ);
        if (batch.size() < 64) continue;
        a.SetEquipInfo(1);
        batch.feed(a);
        batch = Batch{};
        ++batchNumber;
        if (timedWalk && batchNumber == 1000) a.EndWalk();
        if (timedWalk && batchNumber == 1200) a.StartWalk();
        Figures f{a.getTotalStep(), a.getStepFrequency(), a.getSpeed(), a.getMets(), a.getEnergy(), a.getHeading(),
                  MotionAnalyser::getStepDistance(), MotionAnalyser::getAvgStepDistance(), a.getMotionState(),
                  MotionAnalyser::turnResultCount(), MotionAnalyser::minuteResultCount(),
                  MotionAnalyser::GetStepDistance_Calc(), {}, {}, {}};
        for (const auto& m : MotionAnalyser::minuteResults()) {
            f.minuteSteps.push_back(m.step);
            f.minuteTurns.push_back(m.turnCount);
            f.minuteDistances.push_back(m.distance);
        }
        run.figures.push_back(std::move(f));
        const auto& s = motionAnalyserState();
        run.peakPoints = std::max(run.peakPoints, s._cacheAccPeakPoints.size() + s._cacheAccValleyPoints.size());
        run.peakHeldBytes = std::max(run.peakHeldBytes, s.heldBytes());
    }
    return run;
}

void expectSameFigures(const AnalyserRun& full, const AnalyserRun& bounded) {
    ASSERT_EQ(full.figures.size(), bounded.figures.size());
    for (std::size_t i = 0; i < full.figures.size(); ++i) {
        const Figures& f = full.figures[i];
        const Figures& b = bounded.figures[i];
        ASSERT_TRUE(f == b) << "first difference after batch " << i << ": steps " << f.totalStep << " vs "
                            << b.totalStep << ", frequency " << f.stepFrequency << " vs " << b.stepFrequency
                            << ", turns " << f.turns << " vs " << b.turns;
    }
}

// What the bounded form may hold in all: the last 500 to 1000 headings, a handful of points, the
// scratch of a batch and, in a timed walk, a few hours' minute results.
constexpr std::size_t kBoundedHeldBytes = 48 * 1024;

TEST(MotionAnalyserBounded, AnHourGivesTheSameFiguresAfterEveryBatchAsTheStraightforwardForm) {
    const char* hour =
        "stand:120,walk:600@100,sit:300,walk:420@85,run:300@165,stand:60,walk:300@125,lie:600,"
        "walk:360@110,run:240@190,sit:300";
    const AnalyserRun full = runScenario(false, hour, true);
    const AnalyserRun bounded = runScenario(true, hour, true);
    expectSameFigures(full, bounded);
    // The hour exercised what matters: steps, turns with measured step lengths, minutes.
    const Figures& last = full.figures.back();
    EXPECT_GT(last.totalStep, 3000);
    EXPECT_GT(last.turns, 40);
    EXPECT_GT(last.stepLengths.size(), 20u);
    EXPECT_GT(last.minutes, 20);
    // And the bounded form held a handful of points where the other kept them all.
    EXPECT_LT(bounded.peakPoints, 100u);
    EXPECT_GT(full.peakPoints, 5000u);
    EXPECT_LT(bounded.peakHeldBytes, kBoundedHeldBytes);
    motionAnalyserState() = MotionAnalyserState{};
}

TEST(MotionAnalyserBounded, KeepingStillGivesTheSameFiguresInBoundedMemory) {
    // Still from the start (no valley is ever found), as the pipeline runs the analyser, and a
    // timed walk mostly spent still, with walks between long still stretches.
    struct Case {
        const char* name;
        const char* segments;
        bool timedWalk;
    };
    const Case cases[] = {
        {"stand", "stand:7200", false},
        {"sit", "sit:7200", false},
        {"lie", "lie:7200", false},
        {"mixed", "stand:2400,walk:300@100,lie:3600,walk:240@115,sit:2400,run:120@170,stand:1800,lie:1200", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnalyserRun full = runScenario(false, c.segments, c.timedWalk);
        const AnalyserRun bounded = runScenario(true, c.segments, c.timedWalk);
        expectSameFigures(full, bounded);
        // The straightforward form keeps a heading per sample; the bounded one stays small.
        EXPECT_GT(full.peakHeldBytes, 2'000'000u);
        EXPECT_LT(bounded.peakHeldBytes, kBoundedHeldBytes);
        const Figures& last = full.figures.back();
        if (c.timedWalk) {
            EXPECT_GT(last.totalStep, 700);
            EXPECT_GT(last.turns, 10);
            EXPECT_GT(last.minutes, 100);
        } else {
            EXPECT_LT(last.totalStep, 10);  // still: hardly a step
        }
    }
    motionAnalyserState() = MotionAnalyserState{};
}

}  // namespace
}  // namespace zq
