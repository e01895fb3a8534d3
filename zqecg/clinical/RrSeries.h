#pragma once
// Beats as the rhythm analyses take them, and the NN interval series made from them.
//
// A beat carries its time, its AAMI class and two marks: `unreadable` for a beat in a stretch
// whose signal could not be read (noise, electrode off), `gapBefore` when data are missing
// between the previous beat and this one (a link loss, a gap in the record). Any beat source
// (reference annotations, the engine's detections, a beat classifier) fills these. A source that
// reads the signal also gives `atrial`, the consistency of the atrial activity before the beat
// (AtrialActivity.h; NaN where unknown), which the AF detector takes as a cue when it is there.
//
// An NN interval joins two consecutive beats that are both of class N, both readable, with no
// gap between them. Intervals are never joined across a left-out beat or a gap: an interval
// records whether it shares its first beat with the NN interval before it, and only such pairs
// form successive differences (RMSSD, SDSD, pNNx, Poincaré).
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "zqecg/clinical/BeatClass.h"

namespace zq::clinical {

struct RhythmBeat {
    double time = 0;  // seconds from the start of the record
    BeatClass cls = BeatClass::N;
    bool unreadable = false;
    bool gapBefore = false;
    double atrial = std::numeric_limits<double>::quiet_NaN();
};

struct NnInterval {
    double time = 0;      // seconds: the time of the interval's second beat
    double ms = 0;        // the interval, milliseconds
    bool follows = false;  // shares its first beat with the NN interval just before it
};

// The NN intervals of beats in time order. With allIntervalEnds, also the time of the second beat
// of every interval between consecutive beats that does not span a gap (the intervals the share
// kept is taken of).
std::vector<NnInterval> nnIntervals(std::span<const RhythmBeat> beats, std::vector<double>* allIntervalEnds = nullptr);

}  // namespace zq::clinical
