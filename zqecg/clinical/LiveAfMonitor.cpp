#include "zqecg/clinical/LiveAfMonitor.h"

#include <algorithm>
#include <vector>

namespace zq::clinical {

LiveAfMonitor::LiveAfMonitor(AfDetectorOptions options, double historySeconds, double everySeconds)
    : options_(options), history_(historySeconds), every_(everySeconds) {}

void LiveAfMonitor::addBeat(const RhythmBeat& beat) {
    if (!beats_.empty() && beat.time < beats_.back().time) {
        beats_.clear();
        lastRun_ = -1e300;
        lastAf_ = -1e300;
        open_ = false;
    }
    beats_.push_back(beat);
    while (!beats_.empty() && beats_.front().time < beat.time - history_) beats_.pop_front();
    if (beat.time - lastRun_ >= every_) evaluate(beat.time);
}

void LiveAfMonitor::evaluate(double now) {
    lastRun_ = now;
    const std::vector<RhythmBeat> window(beats_.begin(), beats_.end());
    constexpr double kRate = 1000.0;  // episodes in milliseconds
    const auto episodes = detectAfEpisodes(window, kRate, options_);
    // The newest AF seen: while an episode is open, a beat once found in AF stays so even when a
    // later window (the newest beats share the last one) reads it otherwise.
    double lastAf = episodes.empty() ? -1e300 : static_cast<double>(episodes.back().end) / kRate;
    if (open_) lastAf = std::max(lastAf, lastAf_);
    const bool openNow = now - lastAf < options_.mergeSeconds;
    if (openNow && !open_) {
        since_ = static_cast<double>(episodes.back().start) / kRate;
        ++opened_;
    }
    lastAf_ = lastAf;
    open_ = openNow;
}

}  // namespace zq::clinical
