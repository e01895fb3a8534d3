#pragma once
// Atrial-fibrillation episodes from RR irregularity, with ectopic beats taken out.
//
// Only intervals between two readable beats that are not ventricular, fusion or unclassified
// (and, with dropSupraventricular, not supraventricular ectopic), not premature by the pattern of
// their intervals (prematureRule), with no gap between them are used, so that frequent premature
// beats do not read as an irregular rhythm. For each pair of such intervals sharing a beat the
// successive change is |RR_i - RR_i-1| / mean(RR_i, RR_i-1). The irregularity at a pair is the
// median of the changes of the `window` pairs centred on it (the median filter of Petrenas et al.
// 2015: one premature beat moves two changes, which a median of many ignores); a beat is in AF
// while the irregularity exceeds `threshold`, the pairs scatter (spreadThreshold) and the
// window's sample entropy says the intervals do not follow from the ones before (COSEn, a rhythm
// whose intervals swing slowly, as sinus arrhythmia does, stays below it) and, where the beats
// carry their atrial consistency, no P wave repeats before them (AtrialActivity.h). Where the
// ectopic beats leave beats without a decision (frequent ventricular beats, or beats taken for
// them, in AF), and the beats carry the consistency, a second series with them kept decides
// those beats, as AF only where the atrial cue finds no P wave on its own. Runs of AF
// beats closer than `mergeSeconds` are joined (never across a gap), and episodes shorter than
// `minSeconds` dropped. Beats without enough usable pairs around them keep the state before them.
//
// Latency: a beat's state needs the window/2 usable pairs after it (12 by default), and an episode
// counts once it has lasted minSeconds, so a live detector reports an onset about 30 s after it.
#include <span>
#include <vector>

#include "zqecg/clinical/AfEpisodes.h"
#include "zqecg/clinical/RrSeries.h"

namespace zq::clinical {

struct AfDetectorOptions {
    int window = 24;              // usable pairs in the median
    double threshold = 0.08;      // median successive change above which a beat is AF
    double mergeSeconds = 20;     // AF runs closer than this are one episode
    double minSeconds = 30;       // shorter episodes are dropped
    bool dropSupraventricular = false;
    // A beat whose interval is short (at most prematureShort of the local median interval) and is
    // followed by a long one (at least prematureLong of it) is taken as premature, whatever its
    // class: a premature beat that the classifier took for normal has this pattern.
    bool prematureRule = true;
    // Second cue: in AF the pairs of successive intervals scatter, while ectopic patterns
    // (bigeminy, couplets, double detections) repeat a few pairs. The spread of a window is the
    // median, over its pairs, of each pair's distance to its nearest other pair (largest
    // coordinate difference / mean interval); AF needs it above spreadThreshold times the
    // irregularity (a ratio, so that it does not depend on how irregular the AF is). 0: off.
    double spreadThreshold = 0.2;
    double prematureShort = 0.85, prematureLong = 1.1;
    // Third cue: the coefficient of sample entropy (COSEn, Lake and Moorman 2011) of the window's
    // pairs must exceed cosenThreshold (their published -1.4); -infinity: off. The tolerance r
    // starts at cosenTolerance seconds and widens until cosenMatches pairs of pairs match.
    double cosenThreshold = -1.4;
    double cosenTolerance = 0.03;
    int cosenMatches = 5;
    // Fourth cue, where the beats carry it (RhythmBeat::atrial): the median atrial consistency
    // of the beats next to the window's middle beat (it and atrialWindow/2 beats on each side,
    // the readable ones of class N or S, whether or not their intervals are usable) must be below
    // atrialThreshold: no P wave repeats before the beats. It is applied when at least
    // atrialWindow/2 of them have it. NaN: off.
    double atrialThreshold = 0.5;
    int atrialWindow = 12;
    // Where the beats carry the atrial consistency, a beat that the series above leaves undecided
    // (ectopic beats all around it) is decided on a second series with the ectopic beats kept
    // (every readable beat but Q, and no premature rule), which counts as AF only where the median
    // consistency (as above) is below keptAtrialThreshold, and leaves the beat undecided where
    // fewer than atrialWindow/2 beats have it: in AF with frequent ventricular beats (or beats taken for them) the
    // intervals are irregular and no P wave repeats, while sinus rhythm with frequent premature
    // beats keeps its P waves. NaN: off.
    double keptAtrialThreshold = 0.1;
};

// The options for beats that carry no quality marks (the engine's): no second series, where
// noise would read as an irregular rhythm without P waves.
AfDetectorOptions afOptionsWithoutQualityMarks();

// The irregularity of each beat (NaN where undecided; 0 where the spread or the entropy test
// says regular), in beat order.
std::vector<double> rrIrregularity(std::span<const RhythmBeat> beats, const AfDetectorOptions& options = {});

// False when no beat of `beats` can have an irregularity above options.threshold (>= 0), from a
// count alone: a median above it needs more than half of a window's successive changes above
// it, and a window's changes are among those of all successive pairs of intervals. A cheap test
// before rrIrregularity where only "above the threshold or not" is asked; keep it in step with
// rrIrregularity's window.
bool rrIrregularityMayExceed(std::span<const RhythmBeat> beats, const AfDetectorOptions& options = {});

// AF episodes of beats (time order), in samples at `rate`.
std::vector<Episode> detectAfEpisodes(std::span<const RhythmBeat> beats, double rate,
                                      const AfDetectorOptions& options = {});

}  // namespace zq::clinical
