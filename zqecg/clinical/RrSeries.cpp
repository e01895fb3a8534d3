/*
 * Turns each pair of neighbouring beats that qualifies into an NN interval, in one pass.
 */
#include "zqecg/clinical/RrSeries.h"

namespace zq::clinical {

std::vector<NnInterval> nnIntervals(std::span<const RhythmBeat> beats, std::vector<double>* allIntervalEnds) {
    std::vector<NnInterval> nn;
    if (allIntervalEnds) allIntervalEnds->clear();
    bool previousKept = false;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        const RhythmBeat& a = beats[i - 1];
        const RhythmBeat& b = beats[i];
        if (allIntervalEnds && !b.gapBefore) allIntervalEnds->push_back(b.time);
        // Equal or backward times fail too, so an interval is never zero or negative.
        const bool kept = a.cls == BeatClass::N && b.cls == BeatClass::N && !a.unreadable && !b.unreadable &&
                          !b.gapBefore && b.time > a.time;
        if (kept) nn.push_back({b.time, (b.time - a.time) * 1000.0, previousKept});
        // Updated on rejected pairs too: in N N V N N both NN intervals get follows false.
        previousKept = kept;
    }
    return nn;
}

}  // namespace zq::clinical
