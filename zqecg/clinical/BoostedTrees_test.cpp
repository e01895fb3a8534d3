#include "zqecg/clinical/BoostedTrees.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace zq::clinical {
namespace {

// Three classes set by two features (class 0 below 0.3 in x0, class 2 above 0.7 in x1 among the
// rest, else class 1) and a third feature that is noise.
struct Toy {
    std::vector<float> x;
    std::vector<int> y;
    std::vector<double> w;
};
Toy toy(int n) {
    Toy t;
    std::uint32_t s = 12345;
    auto rnd = [&] {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
    };
    for (int i = 0; i < n; ++i) {
        const float a = rnd(), b = rnd(), c = rnd();
        t.x.insert(t.x.end(), {a, b, c});
        t.y.push_back(a < 0.3f ? 0 : (b > 0.7f ? 2 : 1));
        t.w.push_back(1.0);
    }
    return t;
}

int predict(const TreesView& v, const float* x) {
    float s[3];
    v.scores(x, s);
    softmax(s, 3);
    return s[0] >= s[1] && s[0] >= s[2] ? 0 : (s[1] >= s[2] ? 1 : 2);
}

TEST(BoostedTrees, AnAverageScoresAsTheMeanOfItsModelsAndRefusesOtherShapes) {
    const Toy t = toy(1500);
    const TrainedTrees a = trainTrees(t.x, t.y, t.w, 3, 3, {.depth = 3, .rounds = 10, .learningRate = 0.3});
    const TrainedTrees b = trainTrees(t.x, t.y, t.w, 3, 3, {.depth = 3, .rounds = 20, .learningRate = 0.1});
    const std::vector<TrainedTrees> both{a, b};
    const TrainedTrees mean = averageOf(both);
    EXPECT_EQ(mean.view().trees, 30);
    const Toy probe = toy(200);
    for (std::size_t i = 0; i < 200; ++i) {
        float sa[3], sb[3], sm[3];
        a.view().scores(&probe.x[i * 3], sa);
        b.view().scores(&probe.x[i * 3], sb);
        mean.view().scores(&probe.x[i * 3], sm);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(sm[k], 0.5f * (sa[k] + sb[k]), 1e-4f);
    }
    TrainedTrees deeper = trainTrees(t.x, t.y, t.w, 3, 3, {.depth = 4, .rounds = 2});
    EXPECT_THROW(averageOf(std::vector<TrainedTrees>{a, deeper}), std::invalid_argument);
    EXPECT_THROW(averageOf(std::vector<TrainedTrees>{}), std::invalid_argument);
}

TEST(BoostedTrees, RoundedLeavesAreWrittenAndReadBackAsTheyAre) {
    const Toy t = toy(1000);
    TrainedTrees m = trainTrees(t.x, t.y, t.w, 3, 3, {.depth = 3, .rounds = 5, .learningRate = 0.3});
    const std::string full = treesSource(m, "kToy", "toy");
    roundLeaves(m, 4);
    const std::string rounded = treesSource(m, "kToy", "toy");
    EXPECT_LT(rounded.size(), full.size());
    // Every leaf printed is the float itself (the shortest text that reads back as it).
    const std::size_t at = rounded.find("kToyLeaf[] = {");
    ASSERT_NE(at, std::string::npos);
    const char* p = rounded.c_str() + at + 14;
    for (const float v : m.leaf) {
        char* end = nullptr;
        EXPECT_EQ(std::strtof(p, &end), v);
        ASSERT_NE(end, p);
        p = end + 1;  // past the comma
    }
}

TEST(BoostedTrees, LearnsThresholdClassesAndRetrainsToTheSameBits) {
    const Toy t = toy(2000);
    const TrainingOptions o{.depth = 3, .rounds = 40, .learningRate = 0.3};
    const TrainedTrees m = trainTrees(t.x, t.y, t.w, 3, 3, o);
    const TreesView v = m.view();
    ASSERT_EQ(v.trees, 40);
    EXPECT_EQ(m.leaf.size(), 40u * 8u * 3u);
    // New points from the same rule.
    const Toy test = toy(4000);
    int right = 0;
    for (std::size_t i = 2000; i < 4000; ++i) right += predict(v, &test.x[i * 3]) == test.y[i];
    EXPECT_GT(right, 1950);
    // Deterministic: the same examples give the same model, and the same source text.
    const TrainedTrees again = trainTrees(t.x, t.y, t.w, 3, 3, o);
    EXPECT_EQ(again.leaf, m.leaf);
    EXPECT_EQ(again.threshold, m.threshold);
    EXPECT_EQ(again.split, m.split);
    EXPECT_EQ(treesSource(again, "kToy", "toy"), treesSource(m, "kToy", "toy"));
    // The first levels split on the two features that set the classes, never on the noise.
    EXPECT_NE(m.split[0], 2);
    EXPECT_NE(m.split[1], 2);
    EXPECT_NE(m.split[0], m.split[1]);
}

TEST(BoostedTrees, WeightsShiftTheDecision) {
    // One feature that does not separate the classes: the heavier class wins everywhere.
    std::vector<float> x;
    std::vector<int> y;
    std::vector<double> w;
    for (int i = 0; i < 200; ++i) {
        x.push_back(static_cast<float>((i / 2) % 10));
        y.push_back(i % 2);
        w.push_back(i % 2 ? 3.0 : 1.0);
    }
    const auto m = trainTrees(x, y, w, 1, 2, {.depth = 2, .rounds = 20});
    for (float v : {0.0f, 5.0f, 9.0f}) {
        float s[2];
        m.view().scores(&v, s);
        EXPECT_GT(s[1], s[0]) << v;
    }
}

TEST(BoostedTrees, RefusesInconsistentInput) {
    const std::vector<float> x(6, 0.0f);
    const std::vector<int> y = {0, 1};
    const std::vector<double> w = {1, 1};
    EXPECT_THROW(trainTrees(x, y, w, 2, 2), std::invalid_argument);            // 3 features per row given
    EXPECT_THROW(trainTrees(x, y, w, 3, 1), std::invalid_argument);            // one class
    EXPECT_THROW(trainTrees(x, y, w, 3, 2, {.depth = 0}), std::invalid_argument);
    EXPECT_NO_THROW(trainTrees(x, y, w, 3, 2, {.rounds = 2}));                 // constant features: no split
}

}  // namespace
}  // namespace zq::clinical
