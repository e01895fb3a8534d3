#pragma once
// RhythmGuard: a last look at the beats the beat model keeps, against the rhythm of the beats
// around them. In a second that is not of good quality, noise makes detections between the real
// beats; the model judges each detection on its own and keeps many of them. The guard looks a
// few beats ahead: a kept detection that comes early against the recent RR of the kept beats,
// where the next kept beat comes just one RR after the last one (so the detection is surplus:
// without it the rhythm is whole), and that does not look like the wearer's beat (its correlation
// with the template and its size against it), is dropped. A premature beat of the wearer's shape
// is kept, and so is one followed by a pause (a ventricular beat's compensatory pause, an atrial
// one's reset): there the next beat does not fit the rhythm without it. That early-beat rule
// stays out of an irregular rhythm (atrial fibrillation), judged on the RRs between beats of good
// seconds (noise would make any rhythm look irregular). Two kept detections closer than the
// ventricles' refractory span, in such a second, are one beat: the clearly larger one where the
// second detector sees it (the smaller is its P wave or a second look at its slow end), else the
// one that fits the rhythm and the shape better.
//
// In any second, of two detections within 250 ms one far steeper than the other (and not much
// smaller) is the beat and the other its slow wave or P wave: the flatter goes, and the steeper
// is taken back where the model dropped it.
//
// Where the kept beats around a dropped detection leave a gap the rhythm cannot bridge without a
// beat (1.3 RRs) and the detection lies well inside it, looks like no other detection's slow
// wave and the model is not all but sure it is an artefact, it is taken back as a beat (of the
// model's likeliest beat class).
//
// It never adds a detection of its own and never changes a class other than to Artefact or back
// to the model's. Beats come out in the order they came in, a few beats later; memory is fixed.
#include <array>
#include <cstdint>
#include <functional>

#include "zqecg/clinical/ClinicalBeat.h"

namespace zq::clinical {

struct RhythmGuardOptions {
    bool enabled = true;
    // A detection is early when it comes less than this share of the recent RR after the last
    // kept beat.
    double early = 0.8;
    // The next kept beat fits the rhythm when it comes within this share of the RR of one RR
    // after the last kept beat.
    double fit = 0.2;
    // A detection at least this like the template (QRS correlation), of the template's size
    // (peak-to-peak within [minSize, maxSize] of it), is the wearer's beat and never dropped as
    // an early one.
    double likeTemplate = 0.9;
    double minSize = 0.6, maxSize = 1.6;
    // The next kept beat must look at least this much like the wearer's beat (QRS correlation;
    // -1: any beat).
    double nextLike = -1;
    // Only where the rhythm is regular: at most this share of the recent RRs more than `fit` away
    // from their median.
    double maxSpread = 1.0;
    // And only where the rhythm is regular in the clean signal: the irregularity (mean change of
    // successive RRs against their mean) of the last RRs between kept beats both in good seconds
    // at most this. In an irregular rhythm (atrial fibrillation) an early beat between two beats
    // a median RR apart is common, and timing cannot tell it from noise; the RRs of noisy
    // seconds would show the noise's irregularity, not the rhythm's.
    double maxIrregularity = 0.2;
    // A detection within `slowWaveSpan` samples of one at least `slowWaveSlope` times as steep
    // (kSlopeRatio) and `slowWaveSize` times as large (in any second) is that beat's slow wave
    // or P wave: it goes, and the steeper one is the beat (taken back where the model dropped it,
    // unless the model's probability of an artefact is `rescueArtefact` or more). 0: off.
    double slowWaveSpan = 50;
    double slowWaveSlope = 1.5;
    double slowWaveSize = 0.8;
    // A dropped detection is taken back as a beat where the rhythm demands one (in any second):
    // the kept beats around it at least `rescueGap` RRs apart, it at least `rescueMargin` RRs from each, and
    // the model's probability of an artefact below `rescueArtefact`, and no detection within
    // 300 ms of it steeper than `rescueNeighbourSlope` times its slope (else it is that one's
    // slow wave). Of several such in one gap, the one that fits the rhythm and the wearer's shape
    // best. 0: off.
    double rescueGap = 1.3;
    double rescueMargin = 0.3;
    double rescueArtefact = 0.8;
    double rescueNeighbourSlope = 1.2;
    // Only where the two detectors disagree: the second's bSQI at most this.
    double maxBSqi = 0.9;
    // Two kept detections closer than this (samples at 200 Hz) compete for one beat.
    int refractory = 50;
    // Of two such, one at least `pairSize` times the other's size (peak to peak) that the second
    // detector sees (a curve-length detection within `pairDetector` samples) is the beat; else
    // the fit to rhythm and shape decides (pairSize 0: always).
    double pairSize = 1.2;
    double pairDetector = 10;
    // The rhythm is known once this many RRs of kept beats are (the RR is their median).
    int minIntervals = 4;
};

class RhythmGuard {
public:
    using Sink = std::function<void(const ClinicalBeat&)>;
    explicit RhythmGuard(Sink sink, const RhythmGuardOptions& options = {});

    // The next beat as the model decided it (artefacts included), in time order.
    void push(const ClinicalBeat& b);
    // End of the lead: every beat still held goes out.
    void finish();
    // Off: every beat goes out at once, as the model decided it.
    void setEnabled(bool on) {
        if (!on) finish();
        options_.enabled = on;
    }

private:
    static constexpr int kHeld = 16;       // beats waiting for their look-ahead (power of two)
    static constexpr int kLookahead = 3;   // kept beats after a beat before it is decided
    static constexpr int kIntervals = 8;   // RRs of kept beats the rhythm is the median of

    ClinicalBeat& held(std::int64_t i) { return held_[static_cast<std::size_t>(i & (kHeld - 1))]; }
    void decideFront();
    double rhythm() const;
    double spread() const;
    bool likeWearer(const ClinicalBeat& b) const;
    // How badly the beat at r fits: its distance from one RR after the last kept beat (in RRs)
    // and its unlikeness to the template.
    double misfit(const ClinicalBeat& b, double rr) const;
    // x steep and large enough against y for y to be its slow wave.
    bool steeper(const ClinicalBeat& x, const ClinicalBeat& y) const;
    // The slow waves within the span after b, and b as the slow wave of one there.
    void slowWaves(ClinicalBeat& b);
    // A dropped front beat that the rhythm demands back (see RhythmGuardOptions::rescueGap).
    bool rescues(const ClinicalBeat& b, double rr);

    Sink sink_;
    RhythmGuardOptions options_;
    std::array<ClinicalBeat, kHeld> held_{};
    std::int64_t first_ = 0, end_ = 0;
    int keptHeld_ = 0;  // beats held that the model kept

    // The irregularity of the rhythm in good seconds (see RhythmGuardOptions::maxIrregularity).
    double cleanIrregularity() const;

    std::int64_t lastKept_ = -1;
    bool lastKeptGood_ = false;
    std::array<double, kIntervals> clean_{};  // RRs between kept beats in good seconds, a ring
    int cleanCount_ = 0, cleanNext_ = 0;
    std::array<double, kIntervals> intervals_{};
    int intervalCount_ = 0, intervalNext_ = 0;
};

}  // namespace zq::clinical
