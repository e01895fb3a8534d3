#pragma once
// Atrial fibrillation as a live pipeline sees it: beats arrive one at a time, and afOpen() says
// whether an AF episode is open now. Every `everySeconds` of beats the RR detector
// (AfDetector.h) runs over the last `historySeconds`; an episode is open while the newest episode
// it finds there has lasted the detector's minimum and no stretch of mergeSeconds without AF has
// followed it (the newest beat any run found in AF counts, so that the episode does not flicker
// when the newest window reads a stretch differently). Decisions near the newest beat use the window that ends there, so the monitor
// reports an onset about 30 s (the minimum episode) after it and an end about 20 s (the merge gap)
// after it. Not thread-safe; no allocation beyond the history.
#include <deque>
#include <optional>

#include "zqecg/clinical/AfDetector.h"

namespace zq::clinical {

class LiveAfMonitor {
public:
    explicit LiveAfMonitor(AfDetectorOptions options = {}, double historySeconds = 300, double everySeconds = 2);

    // The next beat (times increasing; a beat earlier than the last starts over).
    void addBeat(const RhythmBeat& beat);
    bool afOpen() const { return open_; }
    // Start (seconds, the beats' clock) of the open episode.
    std::optional<double> openSince() const { return open_ ? std::optional<double>(since_) : std::nullopt; }
    // Episodes opened so far.
    int episodesOpened() const { return opened_; }

private:
    void evaluate(double now);

    AfDetectorOptions options_;
    double history_, every_;
    std::deque<RhythmBeat> beats_;
    double lastRun_ = -1e300;
    double lastAf_ = -1e300;  // seconds: the newest beat found in AF while an episode is open
    bool open_ = false;
    double since_ = 0;
    int opened_ = 0;
};

}  // namespace zq::clinical
