/*
 * Turns rhythm labels into AF episodes and back, and scores one set of episodes against another.
 * Scoring first cuts both lists to the scored range, then counts matches in each direction and
 * sums overlap and durations in samples; percentages are derived only when asked for. Overlaps are
 * summed pair by pair, so the episodes within one list must not overlap each other, or shared time
 * counts twice.
 */
#include "zqecg/clinical/AfEpisodes.h"

#include <algorithm>

namespace zq::clinical {
namespace {

// Episodes left empty by the cut are dropped, so they enter no total: from 150, {0, 100} becomes
// {150, 100} and goes, while {120, 300} stays as {150, 300}.
std::vector<Episode> clipped(std::span<const Episode> e, std::int64_t from, std::int64_t to) {
    std::vector<Episode> out;
    for (const auto& x : e) {
        const Episode c{std::max(x.start, from), std::min(x.end, to)};
        if (c.end > c.start) out.push_back(c);
    }
    return out;
}

std::int64_t overlapOf(const Episode& a, const Episode& b) {
    // Disjoint episodes give a negative difference, which would reduce the sums if it were not
    // raised to 0.
    return std::max<std::int64_t>(0, std::min(a.end, b.end) - std::max(a.start, b.start));
}

// Episodes of `of` matched by `by` under the half-overlap rule.
int matched(std::span<const Episode> of, std::span<const Episode> by) {
    int n = 0;
    for (const auto& x : of) {
        std::int64_t covered = 0;
        bool halfOfOne = false;
        for (const auto& y : by) {
            const std::int64_t o = overlapOf(x, y);
            covered += o;
            // Without o > 0, an empty y would match every x, as 0 >= 0. Doubling the overlap keeps
            // the half test exact for odd lengths.
            if (o > 0 && 2 * o >= y.length()) halfOfOne = true;
        }
        // For x {100, 200} and y {160, 400} the overlap is 40: 80 is below both 100 and 240, so x
        // is not matched.
        if (2 * covered >= x.length() || halfOfOne) ++n;
    }
    return n;
}

std::optional<double> percent(double num, double den) {
    if (den <= 0) return std::nullopt;
    return 100.0 * num / den;
}

}  // namespace

bool isAfRhythm(const std::string& rhythm) { return rhythm == "AFIB" || rhythm == "AFL"; }

std::vector<Episode> afEpisodesOf(std::span<const RhythmLabel> labels, std::int64_t recordEnd) {
    std::vector<Episode> out;
    bool open = false;
    std::int64_t start = 0;
    for (const auto& l : labels) {
        const bool af = isAfRhythm(l.rhythm);
        if (af && !open) {
            open = true;
            start = l.sample;
        } else if (!af && open) {
            open = false;
            // A label of another rhythm at the same sample as the AF label leaves no empty
            // episode.
            if (l.sample > start) out.push_back({start, l.sample});
        }
    }
    if (open && recordEnd > start) out.push_back({start, recordEnd});
    return out;
}

std::vector<RhythmLabel> labelsOf(std::span<const Episode> episodes, std::int64_t first, std::int64_t recordEnd) {
    std::vector<RhythmLabel> out;
    if (episodes.empty() || episodes.front().start > first) out.push_back({first, "N"});
    for (const auto& e : episodes) {
        out.push_back({e.start, "AFIB"});
        if (e.end < recordEnd) out.push_back({e.end, "N"});
    }
    return out;
}

// Adds raw counts and samples, so percentages of a sum weight records by their size: 1 of 1 plus 1
// of 3 gives 50 %, not the mean of 100 and 33.
EpisodeScore& EpisodeScore::operator+=(const EpisodeScore& o) {
    refDetected += o.refDetected;
    refTotal += o.refTotal;
    testConfirmed += o.testConfirmed;
    testTotal += o.testTotal;
    overlap += o.overlap;
    refDuration += o.refDuration;
    testDuration += o.testDuration;
    return *this;
}

std::optional<double> EpisodeScore::episodeSe() const { return percent(refDetected, refTotal); }
std::optional<double> EpisodeScore::episodePp() const { return percent(testConfirmed, testTotal); }
std::optional<double> EpisodeScore::durationSe() const {
    return percent(static_cast<double>(overlap), static_cast<double>(refDuration));
}
std::optional<double> EpisodeScore::durationPp() const {
    return percent(static_cast<double>(overlap), static_cast<double>(testDuration));
}

EpisodeScore scoreEpisodes(std::span<const Episode> reference, std::span<const Episode> test, std::int64_t from,
                           std::int64_t to) {
    const auto ref = clipped(reference, from, to);
    const auto tst = clipped(test, from, to);
    EpisodeScore s;
    s.refTotal = static_cast<int>(ref.size());
    s.testTotal = static_cast<int>(tst.size());
    s.refDetected = matched(ref, tst);
    s.testConfirmed = matched(tst, ref);
    for (const auto& r : ref) {
        s.refDuration += r.length();
        for (const auto& t : tst) s.overlap += overlapOf(r, t);
    }
    for (const auto& t : tst) s.testDuration += t.length();
    return s;
}

double afBurden(std::span<const Episode> episodes, std::int64_t from, std::int64_t to) {
    // An empty or reversed range gives 0 rather than a division by zero.
    if (to <= from) return 0;
    std::int64_t in = 0;
    for (const auto& e : clipped(episodes, from, to)) in += e.length();
    return static_cast<double>(in) / static_cast<double>(to - from);
}

std::int64_t longestEpisode(std::span<const Episode> episodes) {
    std::int64_t m = 0;
    for (const auto& e : episodes) m = std::max(m, e.length());
    return m;
}

}  // namespace zq::clinical
