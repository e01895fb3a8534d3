#include "zqecg/clinical/LiveAfMonitor.h"

#include <vector>

namespace zq::clinical {

LiveAfMonitor::LiveAfMonitor(AfDetectorOptions options, double historySeconds, double everySeconds)
    : options_(options), history_(historySeconds), every_(everySeconds) {}

void LiveAfMonitor::addBeat(const RhythmBeat& beat) {
    if (!beats_.empty() && beat.time < beats_.back().time) {
        beats_.clear();
        lastRun_ = -1e300;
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
    const bool openNow = !episodes.empty() && now - static_cast<double>(episodes.back().end) / kRate < options_.mergeSeconds;
    if (openNow && !open_) {
        since_ = static_cast<double>(episodes.back().start) / kRate;
        ++opened_;
    }
    open_ = openNow;
}

}  // namespace zq::clinical
