#include "zqecg/clinical/RhythmGuard.h"

#include <algorithm>
#include <cmath>

namespace zq::clinical {

RhythmGuard::RhythmGuard(Sink sink, const RhythmGuardOptions& options) : sink_(std::move(sink)), options_(options) {}

void RhythmGuard::push(const ClinicalBeat& b) {
    if (!options_.enabled) {
        if (sink_) sink_(b);
        return;
    }
    if (end_ - first_ == kHeld) decideFront();
    held(end_++) = b;
    if (b.cls != BeatClass::Artefact) ++keptHeld_;
    // The front is decided once kLookahead kept beats follow it.
    while (first_ < end_ && keptHeld_ - (held(first_).cls != BeatClass::Artefact ? 1 : 0) >= kLookahead) decideFront();
}

void RhythmGuard::finish() {
    while (first_ < end_) decideFront();
}

double RhythmGuard::rhythm() const {
    if (intervalCount_ < options_.minIntervals) return 0;
    std::array<double, kIntervals> v{};
    std::copy_n(intervals_.begin(), intervalCount_, v.begin());
    const auto mid = v.begin() + intervalCount_ / 2;
    std::nth_element(v.begin(), mid, v.begin() + intervalCount_);
    return *mid;
}

double RhythmGuard::spread() const {
    // Share of the intervals more than `fit` away from their median.
    const double rr = rhythm();
    if (rr <= 0) return 1;
    int off = 0;
    for (int i = 0; i < intervalCount_; ++i)
        if (std::fabs(intervals_[static_cast<std::size_t>(i)] - rr) > options_.fit * rr) ++off;
    return static_cast<double>(off) / intervalCount_;
}

double RhythmGuard::cleanIrregularity() const {
    if (cleanCount_ < options_.minIntervals) return 0;  // not known: regular, as before
    double change = 0, sum = 0;
    for (int i = 0; i < cleanCount_; ++i) {
        // Oldest first.
        const double rr = clean_[static_cast<std::size_t>((cleanNext_ - cleanCount_ + i + kIntervals) % kIntervals)];
        if (i > 0) change += std::fabs(rr - clean_[static_cast<std::size_t>((cleanNext_ - cleanCount_ + i - 1 + kIntervals) % kIntervals)]);
        sum += rr;
    }
    return change / (cleanCount_ - 1) / (sum / cleanCount_);
}

bool RhythmGuard::likeWearer(const ClinicalBeat& b) const {
    const double pp = b.features[kPeakToPeak];
    return b.features[kCorrelation] >= options_.likeTemplate && pp >= options_.minSize && pp <= options_.maxSize;
}

double RhythmGuard::misfit(const ClinicalBeat& b, double rr) const {
    const double pre = static_cast<double>(b.r - lastKept_);
    return std::fabs(pre / rr - 1.0) + (1.0 - b.features[kCorrelation]) + (1.0 - b.confidence);
}

bool RhythmGuard::rescues(const ClinicalBeat& b, double rr) {
    // The next kept beat; the dropped ones before it compete.
    std::int64_t next = first_ + 1;
    while (next < end_ && held(next).cls == BeatClass::Artefact) ++next;
    if (next == end_) return false;
    const double gap = static_cast<double>(held(next).r - lastKept_);
    if (gap < options_.rescueGap * rr) return false;
    const double margin = options_.rescueMargin * rr;
    auto eligible = [&](const ClinicalBeat& x) {
        return x.artefact < options_.rescueArtefact && x.features[kNeighbourSlope] <= options_.rescueNeighbourSlope &&
               static_cast<double>(x.r - lastKept_) >= margin &&
               static_cast<double>(held(next).r - x.r) >= margin;
    };
    if (!eligible(b)) return false;
    auto score = [&](const ClinicalBeat& x) {
        return std::fabs(static_cast<double>(x.r - lastKept_) / rr - 1.0) + (1.0 - x.features[kCorrelation]) + x.artefact;
    };
    const double own = score(b);
    for (std::int64_t i = first_ + 1; i < next; ++i)
        if (eligible(held(i)) && score(held(i)) < own) return false;
    return true;
}

bool RhythmGuard::steeper(const ClinicalBeat& x, const ClinicalBeat& y) const {
    return x.features[kSlopeRatio] >= options_.slowWaveSlope * y.features[kSlopeRatio] &&
           x.features[kPeakToPeak] >= options_.slowWaveSize * y.features[kPeakToPeak];
}

void RhythmGuard::slowWaves(ClinicalBeat& b) {
    // The detections within the span after b; b itself and those held are decided against it
    // (those before b were, when b was one of theirs).
    for (std::int64_t i = first_ + 1; i < end_ && held(i).r - b.r < options_.slowWaveSpan; ++i) {
        ClinicalBeat& x = held(i);
        const bool xKept = x.cls != BeatClass::Artefact;
        if (b.cls != BeatClass::Artefact) {
            if (xKept && steeper(b, x)) {
                x.cls = BeatClass::Artefact;  // x is b's slow wave
                --keptHeld_;
            } else if (steeper(x, b) && (xKept || x.artefact < options_.rescueArtefact)) {
                b.cls = BeatClass::Artefact;  // b is x's slow wave (or its P wave)
                if (!xKept) {
                    x.cls = x.beatClass;
                    ++keptHeld_;
                }
                --keptHeld_;
                return;
            }
        } else if (xKept && b.artefact < options_.rescueArtefact && steeper(b, x)) {
            // A dropped beat and its slow wave kept: the beat is taken back, the wave goes.
            b.cls = b.beatClass;
            x.cls = BeatClass::Artefact;
            return;  // keptHeld_ the same
        }
    }
}

void RhythmGuard::decideFront() {
    ClinicalBeat& b = held(first_);
    if (options_.slowWaveSpan > 0) slowWaves(b);
    const bool kept = b.cls != BeatClass::Artefact;
    const double rr = rhythm();
    if (!kept && options_.rescueGap > 0 && rr > 0 && lastKept_ >= 0 && rescues(b, rr)) {
        b.cls = b.beatClass;
        lastKept_ = b.r;  // its RR stays out of the rhythm (the gap it splits is no RR)
        lastKeptGood_ = false;
    } else if (kept) {
        bool drop = false;
        if (options_.enabled && rr > 0 && lastKept_ >= 0 && b.quality != QualityLevel::Good) {
            const double pre = static_cast<double>(b.r - lastKept_);
            ClinicalBeat* c = nullptr;
            for (std::int64_t i = first_ + 1; i < end_ && !c; ++i)
                if (held(i).cls != BeatClass::Artefact) c = &held(i);
            if (c && c->r - b.r < options_.refractory) {
                // One beat, two detections.
                // Of two of clearly different size, where the second detector sees the larger,
                // the larger is the beat (the smaller is its P wave or a second look at its slow
                // end); otherwise the worse fit goes.
                const double size = b.features[kPeakToPeak], other = c->features[kPeakToPeak];
                const bool bLarger = options_.pairSize > 0 && size >= options_.pairSize * other &&
                                     b.features[kDetectorDistance] <= options_.pairDetector;
                const bool cLarger = options_.pairSize > 0 && other >= options_.pairSize * size &&
                                     c->features[kDetectorDistance] <= options_.pairDetector;
                if (cLarger || (!bLarger && misfit(b, rr) > misfit(*c, rr))) {
                    drop = true;
                } else {
                    c->cls = BeatClass::Artefact;
                    --keptHeld_;
                }
            } else if (c && pre < options_.early * rr && spread() <= options_.maxSpread &&
                       cleanIrregularity() <= options_.maxIrregularity &&
                       b.features[kBSqi] <= options_.maxBSqi &&
                       std::fabs(static_cast<double>(c->r - lastKept_) - rr) <= options_.fit * rr && !likeWearer(b) &&
                       c->features[kCorrelation] >= options_.nextLike) {
                drop = true;
            }
        }
        if (drop) {
            b.cls = BeatClass::Artefact;
        } else {
            const bool good = b.quality == QualityLevel::Good;
            if (lastKept_ >= 0) {
                intervals_[static_cast<std::size_t>(intervalNext_)] = static_cast<double>(b.r - lastKept_);
                intervalNext_ = (intervalNext_ + 1) % kIntervals;
                intervalCount_ = std::min(intervalCount_ + 1, kIntervals);
                if (good && lastKeptGood_) {
                    clean_[static_cast<std::size_t>(cleanNext_)] = static_cast<double>(b.r - lastKept_);
                    cleanNext_ = (cleanNext_ + 1) % kIntervals;
                    cleanCount_ = std::min(cleanCount_ + 1, kIntervals);
                }
            }
            lastKept_ = b.r;
            lastKeptGood_ = good;
        }
        --keptHeld_;
    }
    const ClinicalBeat out = b;
    ++first_;
    if (sink_) sink_(out);
}

}  // namespace zq::clinical
