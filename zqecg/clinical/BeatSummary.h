#pragma once
// BeatSummary: what a wearer's report shows of the clinical layer's beats: beats by class, the
// ventricular and supraventricular burden (share of the beats, %), couplets (exactly two ectopic
// beats of one kind in a row) and runs (three or more in a row, with their times), and the
// quality coverage, for the whole record and per minute. Fed the analyzer's beats and seconds in
// time order; artefacts are not beats. Memory is fixed: minutes and runs are handed out as they
// end. Not thread-safe.
#include <array>
#include <cstdint>
#include <functional>

#include "zqecg/clinical/ClinicalAnalyzer.h"
#include "zqecg/clinical/SignalQuality.h"

namespace zq::clinical {

struct BeatCounts {
    std::array<std::int64_t, 5> byClass{};  // N, S, V, F, Q
    std::int64_t vCouplets = 0, vRuns = 0, sCouplets = 0, sRuns = 0;
    QualityTally quality;
    std::int64_t beats() const;
    double vebBurden() const;   // % of the beats that are V (0 without beats)
    double svebBurden() const;  // % that are S
};

// Three or more ectopic beats of one kind in a row.
struct EctopicRun {
    BeatClass cls = BeatClass::V;
    std::int64_t first = 0, last = 0;  // R positions (samples) of its first and last beat
    int beats = 0;
};

class BeatSummary {
public:
    using MinuteSink = std::function<void(std::int64_t minute, const BeatCounts&)>;
    using RunSink = std::function<void(const EctopicRun&)>;
    explicit BeatSummary(MinuteSink minutes = {}, RunSink runs = {});

    void add(const ClinicalBeat& beat);
    void add(const SecondQuality& second);
    // Ends the last run and minute.
    void finish();

    const BeatCounts& record() const { return record_; }

private:
    void endSequence();
    void toMinute(std::int64_t minute);
    MinuteSink minutes_;
    RunSink runs_;
    BeatCounts record_, minute_;
    std::int64_t currentMinute_ = 0;
    bool anyMinute_ = false;
    // The ectopic beats in a row so far.
    BeatClass seqClass_ = BeatClass::N;
    int seqBeats_ = 0;
    std::int64_t seqFirst_ = 0, seqLast_ = 0, seqMinute_ = 0;
};

}  // namespace zq::clinical
