#include "zqecg/clinical/AfDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq::clinical {

AfDetectorOptions afOptionsWithoutQualityMarks() {
    AfDetectorOptions o;
    o.keptAtrialThreshold = std::numeric_limits<double>::quiet_NaN();
    return o;
}
namespace {

bool usableBeat(const RhythmBeat& b, bool dropS) {
    if (b.unreadable) return false;
    if (b.cls == BeatClass::V || b.cls == BeatClass::F || b.cls == BeatClass::Q) return false;
    return !(dropS && b.cls == BeatClass::S);
}

// A pair of successive intervals (seconds).
struct Pair {
    double x, y;
};

double chebyshev(const Pair& a, const Pair& b) { return std::max(std::fabs(a.x - b.x), std::fabs(a.y - b.y)); }

constexpr double kOff = std::numeric_limits<double>::infinity();

// The coefficient of sample entropy (Lake and Moorman 2011) of a window of pairs, m = 1:
// SampEn = -ln(A / B), B the pairs of pairs whose first intervals lie within r of each other, A
// those whose both intervals do; COSEn = SampEn + ln(2r) - ln(mean interval). r starts at the
// tolerance and widens until A holds at least `cosenMatches` (the minimum numerator count).
double cosen(std::span<const Pair> p, double mean, const AfDetectorOptions& o) {
    std::vector<double> both, first;
    both.reserve(p.size() * p.size() / 2);
    first.reserve(both.capacity());
    for (std::size_t j = 0; j < p.size(); ++j)
        for (std::size_t q = j + 1; q < p.size(); ++q) {
            both.push_back(chebyshev(p[j], p[q]));
            first.push_back(std::fabs(p[j].x - p[q].x));
        }
    const auto need = static_cast<std::size_t>(std::max(1, o.cosenMatches));
    if (both.size() < need || !(mean > 0)) return -kOff;
    std::vector<double> sorted = both;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(need - 1), sorted.end());
    const double r = std::max(o.cosenTolerance, sorted[need - 1]);
    if (!(r > 0)) return -kOff;
    double a = 0, b = 0;
    for (std::size_t k = 0; k < both.size(); ++k) {
        a += both[k] <= r;
        b += first[k] <= r;
    }
    return -std::log(a / b) + std::log(2 * r) - std::log(mean);
}

// The irregularity of each beat over the pairs of intervals whose three beats are all `usable`
// (see rrIrregularity). The atrial cue takes beats out of AF where the median consistency is at
// least `atrialThreshold`; with `atrialNeeded`, beats where too few carry it stay undecided.
// Beats already decided in `known` (not NaN) are left out (NaN).
template <class Usable>
std::vector<double> seriesIrregularity(std::span<const RhythmBeat> beats, const AfDetectorOptions& o, Usable usable,
                                       double atrialThreshold, bool atrialNeeded,
                                       const std::vector<double>* known = nullptr) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(beats.size(), nan);
    // The successive change of each usable pair of intervals, at the pair's middle beat.
    std::vector<double> change;
    std::vector<Pair> pairs;
    std::vector<std::size_t> at;
    for (std::size_t i = 2; i < beats.size(); ++i) {
        const RhythmBeat &a = beats[i - 2], &b = beats[i - 1], &c = beats[i];
        if (!usable(i - 2) || !usable(i - 1) || !usable(i) || b.gapBefore || c.gapBefore)
            continue;
        const double r1 = b.time - a.time, r2 = c.time - b.time;
        if (!(r1 > 0 && r2 > 0)) continue;
        change.push_back(std::fabs(r2 - r1) / (0.5 * (r1 + r2)));
        pairs.push_back({r1, r2});
        at.push_back(i - 1);
    }
    const auto w = static_cast<std::size_t>(std::max(1, o.window));
    if (change.size() < w) return out;
    std::vector<double> piece(w), atrial;
    atrial.reserve(w);
    for (std::size_t k = 0; k < change.size(); ++k) {
        if (known && !std::isnan((*known)[at[k]])) continue;
        // The window centred on k, moved inside the series at its ends.
        std::size_t lo = k >= w / 2 ? k - w / 2 : 0;
        lo = std::min(lo, change.size() - w);
        std::copy_n(change.begin() + static_cast<std::ptrdiff_t>(lo), w, piece.begin());
        std::nth_element(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(w / 2), piece.end());
        double irregular = piece[w / 2];
        if (irregular > o.threshold) {
            double mean = 0;
            for (std::size_t j = lo; j < lo + w; ++j) mean += pairs[j].y;
            mean /= static_cast<double>(w);
            if (o.spreadThreshold > 0) {
                for (std::size_t j = lo; j < lo + w; ++j) {
                    double nearest = 1e9;
                    for (std::size_t q = lo; q < lo + w; ++q)
                        if (q != j) nearest = std::min(nearest, chebyshev(pairs[j], pairs[q]));
                    piece[j - lo] = nearest / mean;
                }
                std::nth_element(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(w / 2), piece.end());
                // Below the spread needed, the window reads as regular however much its intervals change.
                if (piece[w / 2] <= o.spreadThreshold * irregular) irregular = 0;
            }
            if (irregular > 0 && o.cosenThreshold > -kOff &&
                cosen(std::span<const Pair>(pairs).subspan(lo, w), mean, o) <= o.cosenThreshold)
                irregular = 0;
            if (irregular > 0 && !std::isnan(atrialThreshold)) {
                // The beats next to this one (the P waves change at once at an onset, and need
                // no usable interval): the readable beats of class N or S among it and the
                // atrialWindow/2 on each side.
                const auto aw = static_cast<std::size_t>(std::max(1, o.atrialWindow));
                const std::size_t i = at[k], from = i >= aw / 2 ? i - aw / 2 : 0;
                const std::size_t to = std::min(beats.size(), from + aw + 1);
                atrial.clear();
                for (std::size_t j = from; j < to; ++j) {
                    const RhythmBeat& b = beats[j];
                    if (!b.unreadable && (b.cls == BeatClass::N || b.cls == BeatClass::S) && !std::isnan(b.atrial))
                        atrial.push_back(b.atrial);
                }
                if (2 * atrial.size() >= aw) {
                    const auto mid = atrial.begin() + static_cast<std::ptrdiff_t>(atrial.size() / 2);
                    std::nth_element(atrial.begin(), mid, atrial.end());
                    // A P wave before the beats: sinus rhythm, however irregular.
                    if (*mid >= atrialThreshold) irregular = 0;
                } else if (atrialNeeded) {
                    irregular = nan;
                }
            }
        }
        out[at[k]] = irregular;
    }
    return out;
}

}  // namespace

bool rrIrregularityMayExceed(std::span<const RhythmBeat> beats, const AfDetectorOptions& o) {
    if (!(o.threshold >= 0)) return true;  // the tests that set a window's value to 0 would exceed it
    const auto w = static_cast<std::size_t>(std::max(1, o.window));
    // The same change as rrIrregularity's, over every successive pair (usable or not).
    std::size_t above = 0;
    for (std::size_t i = 2; i < beats.size(); ++i) {
        const double r1 = beats[i - 1].time - beats[i - 2].time, r2 = beats[i].time - beats[i - 1].time;
        if (!(r1 > 0 && r2 > 0)) continue;
        above += std::fabs(r2 - r1) / (0.5 * (r1 + r2)) > o.threshold;
    }
    return above >= w - w / 2;
}

std::vector<double> rrIrregularity(std::span<const RhythmBeat> beats, const AfDetectorOptions& o) {
    // Beats taken as premature from the pattern of their intervals: a short one (against the
    // median of the 17 around it) followed by a long one.
    std::vector<char> premature(beats.size(), 0);
    if (o.prematureRule && beats.size() > 2) {
        std::vector<double> rr(beats.size(), 0.0);  // rr[i]: interval ending at beat i
        for (std::size_t i = 1; i < beats.size(); ++i) rr[i] = beats[i].time - beats[i - 1].time;
        constexpr std::size_t kHalf = 8;
        std::vector<double> around;
        for (std::size_t i = 1; i + 1 < beats.size(); ++i) {
            around.clear();
            for (std::size_t j = i > kHalf ? i - kHalf : 1; j <= std::min(beats.size() - 1, i + kHalf); ++j)
                around.push_back(rr[j]);
            std::nth_element(around.begin(), around.begin() + static_cast<std::ptrdiff_t>(around.size() / 2), around.end());
            const double m = around[around.size() / 2];
            if (rr[i] <= o.prematureShort * m && rr[i + 1] >= o.prematureLong * m) premature[i] = 1;
        }
    }
    auto usable = [&](std::size_t i) { return !premature[i] && usableBeat(beats[i], o.dropSupraventricular); };
    auto out = seriesIrregularity(beats, o, usable, o.atrialThreshold, false);
    if (std::isnan(o.keptAtrialThreshold) ||
        std::none_of(beats.begin(), beats.end(), [](const RhythmBeat& b) { return !std::isnan(b.atrial); }))
        return out;
    // Where ectopic beats (or beats taken for them) leave a beat undecided, the series with them
    // kept decides it, as AF only where the atrial cue says so on its own.
    auto kept = [&](std::size_t i) { return !beats[i].unreadable && beats[i].cls != BeatClass::Q; };
    const auto alt = seriesIrregularity(beats, o, kept, o.keptAtrialThreshold, true, &out);
    for (std::size_t i = 0; i < out.size(); ++i)
        if (std::isnan(out[i])) out[i] = alt[i];
    return out;
}

std::vector<Episode> detectAfEpisodes(std::span<const RhythmBeat> beats, double rate, const AfDetectorOptions& o) {
    const auto irr = rrIrregularity(beats, o);
    // Runs of AF beats [first, last] by time, from the decided beats: a run ends at its last
    // beat decided as AF, so that a stretch without usable intervals (ectopic runs, noise) after
    // it is not counted as AF; undecided beats between two AF beats are inside the run unless
    // they last mergeSeconds or more or hold a gap.
    struct Run {
        double start, end;
        bool afterGap;  // began at a gap: not joined to the run before it
    };
    std::vector<Run> runs;
    bool previousAf = false, gap = false;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        gap = gap || beats[i].gapBefore;
        if (std::isnan(irr[i])) continue;
        const bool af = irr[i] > o.threshold;
        if (af) {
            // A gap closes a run: nothing is known inside it.
            if (previousAf && !gap && beats[i].time - runs.back().end < o.mergeSeconds)
                runs.back().end = beats[i].time;
            else
                runs.push_back({beats[i].time, beats[i].time, gap});
        }
        previousAf = af;
        gap = false;
    }
    std::vector<Run> merged;
    for (const auto& r : runs) {
        if (!merged.empty() && !r.afterGap && r.start - merged.back().end < o.mergeSeconds)
            merged.back().end = r.end;
        else
            merged.push_back(r);
    }
    std::vector<Episode> out;
    for (const auto& r : merged)
        if (r.end - r.start >= o.minSeconds)
            out.push_back({std::llround(r.start * rate), std::llround(r.end * rate)});
    return out;
}

}  // namespace zq::clinical
