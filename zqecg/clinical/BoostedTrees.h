#pragma once
// Gradient-boosted oblivious decision trees for several classes (softmax): every tree splits all
// its nodes of one level on the same feature and threshold, so a tree is `depth` comparisons
// that make a leaf index, and each leaf holds one score per class. Small, fast to evaluate
// (a few hundred comparisons per beat) and trained by a deterministic procedure: the same
// examples give the same model bit for bit (fixed order of every sum, no random numbers).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zq::clinical {

// A model's tables, in memory or compiled into the library.
struct TreesView {
    int classes = 0, features = 0, depth = 0, trees = 0;
    std::span<const float> base;           // classes
    std::span<const std::int16_t> split;   // trees * depth feature indices
    std::span<const float> threshold;      // trees * depth: go right when x > threshold
    std::span<const float> leaf;           // trees * 2^depth * classes
    // Class scores (log-odds, before softmax) into scores[0..classes).
    void scores(const float* x, float* scores) const;
};

struct TrainingOptions {
    int depth = 5;
    int rounds = 30;
    double learningRate = 0.1;
    double lambda = 1.0;   // L2 on leaf values
    int bins = 32;         // quantile cut points per feature, at most
};

struct TrainedTrees {
    int classes = 0, features = 0, depth = 0;
    std::vector<float> base, threshold, leaf;
    std::vector<std::int16_t> split;
    TreesView view() const;
};

// x: n rows of `features` values; y: class per row (0..classes); w: weight per row.
TrainedTrees trainTrees(std::span<const float> x, std::span<const int> y, std::span<const double> w, int features,
                        int classes, const TrainingOptions& options = {});

// One model whose scores are the mean of the models' scores (all of the same classes, features
// and depth): their trees one after the other, each leaf divided by their number.
TrainedTrees averageOf(std::span<const TrainedTrees> models);

// Every leaf value rounded to `digits` significant decimal digits (a smaller source; the
// scores change far less than the training's own spread).
void roundLeaves(TrainedTrees& model, int digits);

// The model as a C++ source to include (constexpr arrays named prefix + Base/Split/...).
std::string treesSource(const TrainedTrees& model, const std::string& prefix, const std::string& comment);

// Softmax in place.
void softmax(float* scores, int classes);

}  // namespace zq::clinical
