/*
 * Trains, merges, writes out and evaluates boosted trees in which all nodes of a level share one
 * comparison, so a tree is `depth` splits and 2^depth leaves holding one value per class.
 * trainTrees() fills flat tables; averageOf() and roundLeaves() rework them; treesSource() prints
 * them as C++ arrays, and view() exposes them for scores(). The scores are raw sums, which
 * softmax() turns into shares. Training and scoring must number the leaves alike: the first
 * comparison gives the highest bit, and a value above the threshold gives a 1.
 */
#include "zqecg/clinical/BoostedTrees.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zq::clinical {

namespace {
// The scores with the sizes known at compile time: the sums in local variables, the leaf's
// classes added as one vector where the compiler can. The same sums in the same order as the
// general loop below, so the same results bit for bit.
template <int kClasses, int kDepth>
void fixedScores(const TreesView& m, const float* x, float* out) {
    // Starts from the base scores; each tree then adds one leaf's values.
    float acc[kClasses];
    for (int k = 0; k < kClasses; ++k) acc[k] = m.base[static_cast<std::size_t>(k)];
    const std::int16_t* split = m.split.data();
    const float* threshold = m.threshold.data();
    const float* leaf = m.leaf.data();
    // The floats one tree takes in the leaf table: 32 leaves of 6 classes make 192 at depth 5.
    constexpr std::size_t kLeafSize = (std::size_t{1} << kDepth) * kClasses;
#if defined(__SSE2__)
    if constexpr (kDepth >= 4 && kClasses == 6) {
        // A tree's first four comparisons side by side (x > threshold, false for a NaN as the
        // plain comparison), the first one the highest bit of the index; the leaf's six scores
        // as four and two lanes (the same float sums, tree by tree).
        static constexpr std::uint8_t kReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
        // The last two scores travel as the bits of one double, so that exactly two floats are
        // read here and exactly two written at the end; a four-lane access would run past the six
        // elements.
        __m128 acc0 = _mm_loadu_ps(acc), acc1 = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(acc + 4)));
        for (int t = 0; t < m.trees; ++t, split += kDepth, threshold += kDepth, leaf += kLeafSize) {
            const __m128 v = _mm_movelh_ps(_mm_unpacklo_ps(_mm_load_ss(x + split[0]), _mm_load_ss(x + split[1])),
                                           _mm_unpacklo_ps(_mm_load_ss(x + split[2]), _mm_load_ss(x + split[3])));
            // The mask has the first comparison in its lowest bit, while the leaf index needs it
            // in the highest, hence the reversal: if only the first comparison holds, mask 1
            // becomes index 8.
            unsigned idx = kReversed[_mm_movemask_ps(_mm_cmpgt_ps(v, _mm_loadu_ps(threshold)))];
            for (int d = 4; d < kDepth; ++d) idx = 2 * idx + (x[split[d]] > threshold[d] ? 1u : 0u);
            const float* l = leaf + static_cast<std::size_t>(idx) * kClasses;
            acc0 = _mm_add_ps(acc0, _mm_loadu_ps(l));
            acc1 = _mm_add_ps(acc1, _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(l + 4))));
        }
        _mm_storeu_ps(out, acc0);
        _mm_store_sd(reinterpret_cast<double*>(out + 4), _mm_castps_pd(acc1));
        return;
    }
#endif
    for (int t = 0; t < m.trees; ++t, split += kDepth, threshold += kDepth, leaf += kLeafSize) {
        unsigned idx = 0;
        // Answers 1, 0, 1, 1, 0 take idx through 1, 2, 5, 11 to 22. A NaN fails the comparison and
        // counts as 0.
        for (int d = 0; d < kDepth; ++d) idx = 2 * idx + (x[split[d]] > threshold[d] ? 1u : 0u);
        const float* v = leaf + static_cast<std::size_t>(idx) * kClasses;
        for (int k = 0; k < kClasses; ++k) acc[k] += v[k];
    }
    for (int k = 0; k < kClasses; ++k) out[k] = acc[k];
}
}  // namespace

// x must reach the highest feature index used in split, and out must hold `classes` floats. The
// two special cases only unroll the loops below for known sizes, so any other shape works as well,
// only with the sizes read at run time.
void TreesView::scores(const float* x, float* out) const {
    if (classes == 6 && depth == 5) return fixedScores<6, 5>(*this, x, out);  // the beat model's sizes
    if (classes == 5 && depth == 5) return fixedScores<5, 5>(*this, x, out);  // the class model's
    for (int k = 0; k < classes; ++k) out[k] = base[static_cast<std::size_t>(k)];
    const std::size_t leaves = std::size_t{1} << depth;
    for (int t = 0; t < trees; ++t) {
        std::size_t idx = 0;
        const std::size_t s0 = static_cast<std::size_t>(t) * static_cast<std::size_t>(depth);
        for (int d = 0; d < depth; ++d)
            idx = 2 * idx + (x[split[s0 + static_cast<std::size_t>(d)]] > threshold[s0 + static_cast<std::size_t>(d)] ? 1 : 0);
        // Skips the whole trees before this one, then the leaves before idx: tree 2 at depth 3
        // with idx 5 and 4 classes starts at (2 * 8 + 5) * 4 = 84.
        const float* v = leaf.data() + (static_cast<std::size_t>(t) * leaves + idx) * static_cast<std::size_t>(classes);
        for (int k = 0; k < classes; ++k) out[k] += v[k];
    }
}

// The view points into this object's tables, so it must not outlive them or be used after they are
// changed. A model of depth 0 counts as having no trees, which also avoids dividing by zero.
TreesView TrainedTrees::view() const {
    TreesView v;
    v.classes = classes;
    v.features = features;
    v.depth = depth;
    v.trees = depth ? static_cast<int>(split.size() / static_cast<std::size_t>(depth)) : 0;
    v.base = base;
    v.split = split;
    v.threshold = threshold;
    v.leaf = leaf;
    return v;
}

// Works in place and needs at least one class. Taking off the largest score first makes the
// largest exponential 1, so finite scores cannot overflow and the sum cannot be zero: 1000 and 999
// become 1 and 0.368, then 0.731 and 0.269.
void softmax(float* s, int classes) {
    float m = s[0];
    for (int k = 1; k < classes; ++k) m = std::max(m, s[k]);
    // Each exponential once (on the stack for the usual few classes).
    double few[16];
    std::vector<double> many;
    double* e = few;
    if (classes > 16) {
        many.resize(static_cast<std::size_t>(classes));
        e = many.data();
    }
    double sum = 0;
    for (int k = 0; k < classes; ++k) {
        e[k] = std::exp(static_cast<double>(s[k] - m));
        sum += e[k];
    }
    for (int k = 0; k < classes; ++k) s[k] = static_cast<float>(e[k] / sum);
}

// Rows of x are stored one after another with F values each; y holds one class per row, which must
// lie in 0 to K - 1 since it is used as an index, and w one weight per row. Every round adds one
// tree, fitted to the gradients of the softmax loss at the current scores, with all classes
// sharing its splits.
TrainedTrees trainTrees(std::span<const float> x, std::span<const int> y, std::span<const double> w, int F, int K,
                        const TrainingOptions& o) {
    const std::size_t n = y.size();
    // At most 255 bins give at most 254 cuts, so a bin number fits the byte it is stored in.
    if (x.size() != n * static_cast<std::size_t>(F) || w.size() != n || n == 0 || K < 2 || o.depth < 1 ||
        o.depth > 8 || o.bins < 2 || o.bins > 255)
        throw std::invalid_argument("trainTrees: inconsistent sizes or options");
    const auto fs = static_cast<std::size_t>(F), ks = static_cast<std::size_t>(K);

    // Cut points: quantiles of each feature (distinct values only), and every row's bin (by
    // feature, then row).
    std::vector<std::vector<float>> cuts(fs);
    std::vector<std::uint8_t> bin(n * fs);
    std::vector<float> col(n);
    for (std::size_t f = 0; f < fs; ++f) {
        for (std::size_t i = 0; i < n; ++i) col[i] = x[i * fs + f];
        std::sort(col.begin(), col.end());
        auto& c = cuts[f];
        // Repeated values yield one cut, and the largest value yields none, since nothing would
        // lie to its right: 1, 1, 1, 2 with four bins gives the single cut 1. A constant feature
        // ends up without cuts and is passed over below.
        for (int b = 1; b < o.bins; ++b) {
            const std::size_t at = std::min(n - 1, n * static_cast<std::size_t>(b) / static_cast<std::size_t>(o.bins));
            const float v = col[at];
            // Cut between distinct values: x > v goes right.
            if (v < col.back() && (c.empty() || v > c.back())) c.push_back(v);
        }
        // A value equal to a cut must stay on its left, as in scoring: with cuts 1 and 3, the
        // value 3 gets bin 1 and 3.5 gets bin 2. Comparing bins in training thus sends a row the
        // same way as comparing it with the stored threshold.
        for (std::size_t i = 0; i < n; ++i) {
            const float v = x[i * fs + f];
            // The number of cut points below v: v > cuts[j] exactly when bin > j.
            bin[f * n + i] = static_cast<std::uint8_t>(std::lower_bound(c.begin(), c.end(), v) - c.begin());
        }
    }

    TrainedTrees m;
    m.classes = K;
    m.features = F;
    m.depth = o.depth;
    // Base scores: log of the weighted class shares.
    std::vector<double> prior(ks, 1e-3);
    double wsum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        prior[static_cast<std::size_t>(y[i])] += w[i];
        wsum += w[i];
    }
    // A class without rows still has its starting 1e-3, so the logarithm stays finite. Softmax of
    // these scores gives about the class shares back: weights 3 and 1 give -0.29 and -1.39, that
    // is 0.75 and 0.25.
    for (std::size_t k = 0; k < ks; ++k) m.base.push_back(static_cast<float>(std::log(prior[k] / wsum)));

    std::vector<float> score(n * ks);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < ks; ++k) score[i * ks + k] = m.base[k];
    std::vector<double> g(n * ks), h(n * ks);
    std::vector<std::uint32_t> leafOf(n);
    const std::size_t maxLeaves = std::size_t{1} << o.depth;
    const std::size_t B = static_cast<std::size_t>(o.bins);
    std::vector<double> hg, hh;  // [leaf][bin][class]
    std::vector<float> p(ks);

    for (int round = 0; round < o.rounds; ++round) {
        // First and second derivatives of the weighted loss by each score. For weight 1, share
        // 0.25 and the true class, g is -0.75 and h is 0.1875. The floor on h keeps a row with a
        // share near 0 or 1 from losing all its curvature.
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < ks; ++k) p[k] = score[i * ks + k];
            softmax(p.data(), K);
            for (std::size_t k = 0; k < ks; ++k) {
                const double target = static_cast<std::size_t>(y[i]) == k ? 1.0 : 0.0;
                g[i * ks + k] = w[i] * (p[k] - target);
                h[i * ks + k] = w[i] * std::max(1e-6, static_cast<double>(p[k]) * (1.0 - p[k]));
            }
        }
        // Each tree starts with all rows in one leaf; the loop below doubles the number of leaves
        // per level.
        std::fill(leafOf.begin(), leafOf.end(), 0u);
        for (int level = 0; level < o.depth; ++level) {
            const std::size_t leaves = std::size_t{1} << level;
            // Starting below zero lets a split without any gain be accepted, so a feature with a
            // cut is normally enough for `found`.
            double bestGain = -1;
            std::size_t bestF = 0, bestCut = 0;
            bool found = false;
            for (std::size_t f = 0; f < fs; ++f) {
                const std::size_t nc = cuts[f].size();
                if (nc == 0) continue;
                hg.assign(leaves * B * ks, 0.0);
                hh.assign(leaves * B * ks, 0.0);
                for (std::size_t i = 0; i < n; ++i) {
                    // Cells are ordered by leaf, then bin, then class: leaf 1 and bin 5 with 32
                    // bins and 6 classes start at (32 + 5) * 6 = 222.
                    const std::size_t cell = (leafOf[i] * B + bin[f * n + i]) * ks;
                    for (std::size_t k = 0; k < ks; ++k) {
                        hg[cell + k] += g[i * ks + k];
                        hh[cell + k] += h[i * ks + k];
                    }
                }
                // Gain of "bin > cut" over all leaves of the level.
                std::vector<double> gl(leaves * ks), hl(leaves * ks), gt(leaves * ks, 0.0), ht(leaves * ks, 0.0);
                // Totals per leaf and class. nc cuts make nc + 1 bins, hence the inclusive bound.
                for (std::size_t l = 0; l < leaves; ++l)
                    for (std::size_t b = 0; b <= nc; ++b)
                        for (std::size_t k = 0; k < ks; ++k) {
                            gt[l * ks + k] += hg[(l * B + b) * ks + k];
                            ht[l * ks + k] += hh[(l * B + b) * ks + k];
                        }
                std::fill(gl.begin(), gl.end(), 0.0);
                std::fill(hl.begin(), hl.end(), 0.0);
                // The left sums grow by one bin per cut and the right ones follow by subtraction,
                // so trying all cuts takes a single pass over the bins. The sums must therefore
                // carry over from one cut to the next.
                for (std::size_t c = 0; c < nc; ++c) {
                    double gain = 0;
                    for (std::size_t l = 0; l < leaves; ++l)
                        for (std::size_t k = 0; k < ks; ++k) {
                            gl[l * ks + k] += hg[(l * B + c) * ks + k];
                            hl[l * ks + k] += hh[(l * B + c) * ks + k];
                            const double GL = gl[l * ks + k], HL = hl[l * ks + k];
                            const double GR = gt[l * ks + k] - GL, HR = ht[l * ks + k] - HL;
                            const double G = gt[l * ks + k], H = ht[l * ks + k];
                            // What the split gains in this leaf and class, added up over all of
                            // them because the level shares one comparison. With lambda 1, left
                            // sums -2 and 1 and right sums 2 and 1 give 4/2 + 4/2 - 0 = 4. A
                            // larger lambda lowers the worth of sides with little curvature.
                            gain += GL * GL / (HL + o.lambda) + GR * GR / (HR + o.lambda) - G * G / (H + o.lambda);
                        }
                    // On a tie the first feature and the lowest cut stay, which keeps the result
                    // repeatable.
                    if (gain > bestGain) {
                        bestGain = gain;
                        bestF = f;
                        bestCut = c;
                        found = true;
                    }
                }
            }
            // With nothing to split on, the level is still written, so that every tree has the
            // same number of entries. The huge threshold sends ordinary values left, matching the
            // 0 bit the rows get below.
            if (!found) {
                bestF = 0;
                bestCut = 0;
            }
            const float thr = found ? cuts[bestF][bestCut] : 3.0e38f;
            m.split.push_back(static_cast<std::int16_t>(bestF));
            m.threshold.push_back(thr);
            // The same numbering as idx in scores(); a different one would attach the leaf values
            // to the wrong answers.
            for (std::size_t i = 0; i < n; ++i)
                leafOf[i] = leafOf[i] * 2 + (found && bin[bestF * n + i] > bestCut ? 1u : 0u);
        }
        // Leaf values: one Newton step per class, scaled by the learning rate.
        std::vector<double> G(maxLeaves * ks, 0.0), H(maxLeaves * ks, 0.0);
        // Summed from the g and h the splits were chosen with, so this must come before the scores
        // change.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < ks; ++k) {
                G[leafOf[i] * ks + k] += g[i * ks + k];
                H[leafOf[i] * ks + k] += h[i * ks + k];
            }
        const std::size_t first = m.leaf.size();
        // With learning rate 0.1, lambda 1, G = -3 and H = 1 the value is 0.15: a negative
        // gradient raises the score. With lambda above zero, a leaf no row reached gets zero.
        // Leaves without rows are written too, since scoring finds a leaf by its position.
        for (std::size_t l = 0; l < maxLeaves; ++l)
            for (std::size_t k = 0; k < ks; ++k)
                m.leaf.push_back(static_cast<float>(-o.learningRate * G[l * ks + k] / (H[l * ks + k] + o.lambda)));
        // Adds the stored float values, not the doubles behind them, so the next round corrects
        // what scoring will really add up.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < ks; ++k) score[i * ks + k] += m.leaf[first + leafOf[i] * ks + k];
    }
    return m;
}

// Joins the models into one whose raw scores are the mean of theirs: it keeps all their trees and
// divides every base score and leaf by the number of models. Two models scoring 2 and 4 give 3. It
// is the scores that are averaged, not the softmax shares, and the cost of scoring grows with the
// total number of trees.
TrainedTrees averageOf(std::span<const TrainedTrees> models) {
    if (models.empty()) throw std::invalid_argument("averageOf: no models");
    if (models.size() == 1) return models[0];
    TrainedTrees m;
    m.classes = models[0].classes;
    m.features = models[0].features;
    m.depth = models[0].depth;
    const auto share = 1.0f / static_cast<float>(models.size());
    m.base.assign(static_cast<std::size_t>(m.classes), 0.0f);
    for (const auto& x : models) {
        // Trees of different shapes cannot share one table, as positions are computed from a
        // single depth and class count.
        if (x.classes != m.classes || x.features != m.features || x.depth != m.depth)
            throw std::invalid_argument("averageOf: models of different shapes");
        for (std::size_t k = 0; k < m.base.size(); ++k) m.base[k] += x.base[k] * share;
        m.split.insert(m.split.end(), x.split.begin(), x.split.end());
        m.threshold.insert(m.threshold.end(), x.threshold.begin(), x.threshold.end());
        for (const float v : x.leaf) m.leaf.push_back(v * share);
    }
    return m;
}

// Keeps `digits` significant digits of each leaf, so 0.123456 becomes 0.123 with three. Splits and
// thresholds stay as they are, so every input still reaches the same leaves and only the amounts
// added change.
void roundLeaves(TrainedTrees& model, int digits) {
    char buf[32];
    for (float& v : model.leaf) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
        v = std::strtof(buf, nullptr);
    }
}

namespace {
// The shortest decimal text that reads back as the same float.
void shortestFloat(char* buf, std::size_t size, float v) {
    // Nine significant digits are enough for any float, so the loop tries fewer and the line after
    // it needs no check. 0.1f already reads back from "0.1".
    for (int digits = 1; digits < 9; ++digits) {
        std::snprintf(buf, size, "%.*g", digits, static_cast<double>(v));
        if (std::strtof(buf, nullptr) == v) return;
    }
    std::snprintf(buf, size, "%.9g", static_cast<double>(v));
}

void appendFloats(std::string& s, const std::vector<float>& v) {
    if (v.empty()) s += "0.0,";  // an array needs an element; the counts say it is not used
    char buf[32];
    for (std::size_t i = 0; i < v.size(); ++i) {
        shortestFloat(buf, sizeof buf, v[i]);
        s += buf;
        s += ",";
        s += (i % 8 == 7) ? "\n" : " ";
    }
}
}  // namespace

// Writes the sizes and the four tables under names that start with `prefix`, in the form
// BeatModel.cpp includes and binds to a view. The comment must be a single line, as only its start
// is marked as one.
std::string treesSource(const TrainedTrees& m, const std::string& prefix, const std::string& comment) {
    std::string s = "// " + comment + "\n";
    s += "// clang-format off\n";
    char buf[200];
    // The prefix goes into this fixed buffer four times and snprintf cuts what does not fit, so it
    // has to be short. The tree count is derived as in view().
    std::snprintf(buf, sizeof buf, "inline constexpr int %sClasses = %d, %sFeatures = %d, %sDepth = %d, %sTrees = %d;\n",
                  prefix.c_str(), m.classes, prefix.c_str(), m.features, prefix.c_str(), m.depth, prefix.c_str(),
                  m.depth ? static_cast<int>(m.split.size()) / m.depth : 0);
    s += buf;
    s += "inline constexpr float " + prefix + "Base[] = {\n";
    appendFloats(s, m.base);
    s += "};\ninline constexpr std::int16_t " + prefix + "Split[] = {\n";
    if (m.split.empty()) s += "0,";
    for (std::size_t i = 0; i < m.split.size(); ++i) {
        s += std::to_string(m.split[i]) + ",";
        s += (i % 16 == 15) ? "\n" : " ";
    }
    s += "};\ninline constexpr float " + prefix + "Threshold[] = {\n";
    appendFloats(s, m.threshold);
    s += "};\ninline constexpr float " + prefix + "Leaf[] = {\n";
    appendFloats(s, m.leaf);
    s += "};\n// clang-format on\n";
    return s;
}

}  // namespace zq::clinical
