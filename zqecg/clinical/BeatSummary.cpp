/*
 * Turns a time-ordered stream of beats and quality seconds into totals for the record and for each
 * minute. Each event first moves the open minute forward, which hands out the finished ones, and
 * is then counted; consecutive ectopic beats of one class are held as a sequence until another
 * beat or finish() ends it.
 */
#include "zqecg/clinical/BeatSummary.h"

namespace zq::clinical {

namespace {
constexpr std::int64_t kMinute = 60 * kRate;
}

std::int64_t BeatCounts::beats() const {
    std::int64_t n = 0;
    for (auto c : byClass) n += c;
    return n;
}

double BeatCounts::vebBurden() const {
    const auto n = beats();
    return n ? 100.0 * static_cast<double>(byClass[2]) / static_cast<double>(n) : 0.0;
}

double BeatCounts::svebBurden() const {
    const auto n = beats();
    return n ? 100.0 * static_cast<double>(byClass[1]) / static_cast<double>(n) : 0.0;
}

BeatSummary::BeatSummary(MinuteSink minutes, RunSink runs) : minutes_(std::move(minutes)), runs_(std::move(runs)) {}

void BeatSummary::toMinute(std::int64_t minute) {
    if (!anyMinute_) {
        anyMinute_ = true;
        currentMinute_ = minute;
        return;
    }
    // Minutes without events are handed out too, with zero counts. An event from an earlier minute
    // leaves the open one as it is.
    while (currentMinute_ < minute) {
        if (minutes_) minutes_(currentMinute_, minute_);
        minute_ = BeatCounts{};
        ++currentMinute_;
    }
}

void BeatSummary::endSequence() {
    if (seqBeats_ >= 2) {
        // Counted in the record and in the minute the sequence began (if that one is still open).
        const bool v = seqClass_ == BeatClass::V;
        const bool run = seqBeats_ >= 3;
        auto count = [&](BeatCounts& c) {
            if (v) (run ? c.vRuns : c.vCouplets) += 1;
            else (run ? c.sRuns : c.sCouplets) += 1;
        };
        count(record_);
        // A sequence that runs past its first minute is counted in the record only, as that minute
        // has already been handed out.
        if (seqMinute_ == currentMinute_) count(minute_);
        if (run && runs_) runs_({seqClass_, seqFirst_, seqLast_, seqBeats_});
    }
    seqBeats_ = 0;
}

void BeatSummary::add(const ClinicalBeat& b) {
    // Returning here keeps the index within byClass's five entries and leaves an open sequence
    // alone: V, artefact, V is still a couplet.
    if (b.cls == BeatClass::Artefact) return;
    toMinute(b.r / kMinute);
    const auto k = static_cast<std::size_t>(b.cls);
    ++record_.byClass[k];
    ++minute_.byClass[k];
    const bool ectopic = b.cls == BeatClass::V || b.cls == BeatClass::S;
    // A change from V to S ends the V sequence, and the same beat then starts the S one.
    if (seqBeats_ > 0 && (!ectopic || b.cls != seqClass_)) endSequence();
    if (ectopic) {
        if (seqBeats_ == 0) {
            seqClass_ = b.cls;
            seqFirst_ = b.r;
            seqMinute_ = currentMinute_;
        }
        seqLast_ = b.r;
        ++seqBeats_;
    }
}

void BeatSummary::add(const SecondQuality& q) {
    toMinute(q.second / 60);
    record_.quality.add(q.level);
    if (q.second / 60 == currentMinute_) minute_.quality.add(q.level);
}

void BeatSummary::finish() {
    // Comes before the minute is handed out, so that a last run can still be counted in it.
    endSequence();
    if (anyMinute_ && minutes_) minutes_(currentMinute_, minute_);
    minute_ = BeatCounts{};
    anyMinute_ = false;
}

}  // namespace zq::clinical
