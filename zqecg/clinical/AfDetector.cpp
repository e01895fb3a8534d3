#include "zqecg/clinical/AfDetector.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zq::clinical {
namespace {

bool usableBeat(const RhythmBeat& b, bool dropS) {
    if (b.unreadable) return false;
    if (b.cls == BeatClass::V || b.cls == BeatClass::F || b.cls == BeatClass::Q) return false;
    return !(dropS && b.cls == BeatClass::S);
}

}  // namespace

std::vector<double> rrIrregularity(std::span<const RhythmBeat> beats, const AfDetectorOptions& o) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(beats.size(), nan);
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
    // The successive change of each usable pair of intervals, at the pair's middle beat.
    std::vector<double> change;
    struct Pair {
        double x, y;
    };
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
    std::vector<double> piece(w);
    for (std::size_t k = 0; k < change.size(); ++k) {
        // The window centred on k, moved inside the series at its ends.
        std::size_t lo = k >= w / 2 ? k - w / 2 : 0;
        lo = std::min(lo, change.size() - w);
        std::copy_n(change.begin() + static_cast<std::ptrdiff_t>(lo), w, piece.begin());
        std::nth_element(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(w / 2), piece.end());
        double irregular = piece[w / 2];
        if (o.spreadThreshold > 0 && irregular > o.threshold) {
            double mean = 0;
            for (std::size_t j = lo; j < lo + w; ++j) mean += pairs[j].y;
            mean /= static_cast<double>(w);
            for (std::size_t j = lo; j < lo + w; ++j) {
                double nearest = 1e9;
                for (std::size_t q = lo; q < lo + w; ++q)
                    if (q != j)
                        nearest = std::min(nearest, std::max(std::fabs(pairs[j].x - pairs[q].x), std::fabs(pairs[j].y - pairs[q].y)));
                piece[j - lo] = nearest / mean;
            }
            std::nth_element(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(w / 2), piece.end());
            // Below the spread needed, the window reads as regular however much its intervals change.
            if (piece[w / 2] <= o.spreadThreshold * irregular) irregular = 0;
        }
        out[at[k]] = irregular;
    }
    return out;
}

std::vector<Episode> detectAfEpisodes(std::span<const RhythmBeat> beats, double rate, const AfDetectorOptions& o) {
    const auto irr = rrIrregularity(beats, o);
    // Runs of AF beats [first, last] by time; undecided beats keep the state before them.
    struct Run {
        double start, end;
        bool afterGap;  // began at a gap: not joined to the run before it
    };
    std::vector<Run> runs;
    bool af = false, previousAf = false;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        if (!std::isnan(irr[i])) af = irr[i] > o.threshold;
        if (af) {
            // A gap closes a run: nothing is known inside it.
            if (previousAf && !beats[i].gapBefore)
                runs.back().end = beats[i].time;
            else
                runs.push_back({beats[i].time, beats[i].time, beats[i].gapBefore});
        }
        previousAf = af;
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
