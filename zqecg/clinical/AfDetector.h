#pragma once
// Atrial-fibrillation episodes from RR irregularity, with ectopic beats taken out.
//
// Only intervals between two readable beats that are not ventricular, fusion or unclassified
// (and, with dropSupraventricular, not supraventricular ectopic) with no gap between them are
// used, so that frequent premature beats do not read as an irregular rhythm. For each pair of
// such intervals sharing a beat the successive change is |RR_i - RR_i-1| / mean(RR_i, RR_i-1).
// The irregularity at a pair is the median of the changes of the `window` pairs centred on it
// (the median filter of Petrėnas et al. 2015: one premature beat moves two changes, which a
// median of many ignores); a beat is in AF while the irregularity exceeds `threshold`. Runs of AF
// beats closer than `mergeSeconds` are joined, and episodes shorter than `minSeconds` dropped.
// Beats without enough usable pairs around them keep the state before them.
//
// Latency: a beat's state needs the window/2 usable pairs after it, so a live detector would
// report an onset window/2 beats late (12 beats by default).
#include <span>
#include <vector>

#include "zqecg/clinical/AfEpisodes.h"
#include "zqecg/clinical/RrSeries.h"

namespace zq::clinical {

struct AfDetectorOptions {
    int window = 24;              // usable pairs in the median
    double threshold = 0.09;      // median successive change above which a beat is AF
    double mergeSeconds = 20;     // AF runs closer than this are one episode
    double minSeconds = 30;       // shorter episodes are dropped
    bool dropSupraventricular = false;
};

// The irregularity of each beat (NaN where undecided), in beat order.
std::vector<double> rrIrregularity(std::span<const RhythmBeat> beats, const AfDetectorOptions& options = {});

// AF episodes of beats (time order), in samples at `rate`.
std::vector<Episode> detectAfEpisodes(std::span<const RhythmBeat> beats, double rate,
                                      const AfDetectorOptions& options = {});

}  // namespace zq::clinical
