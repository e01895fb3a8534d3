#pragma once
// The atrial activity before each beat, as a cue for atrial fibrillation that the RR intervals
// cannot give: in sinus rhythm (however irregular, as strong sinus arrhythmia is) every beat has
// the same P wave before its QRS, while in AF the atria fibrillate and the stretch before the QRS
// holds fibrillatory waves that bear no fixed relation to the beat.
//
// For each beat, the segment from `from` to `to` seconds before its R (300-80 ms: the P wave of
// a PR interval up to about 250 ms, short of the QRS onset) is taken from the lead, its mean and
// linear trend removed (baseline wander), and correlated with the running average of the same
// segment over the last `average` normal readable beats (sample by sample their median, which
// beats wrongly taken for normal do not move). The consistency is that correlation:
// near 1 where a P wave (or any fixed atrial pattern) precedes every beat, near 0 in AF, where
// the average of unrelated f waves is nearly flat and each segment differs from it.
//
// Samples are pushed as they come; a beat is asked for once its segment has been pushed, and
// the last `bufferSeconds` of the lead are kept, so beats may come late (a beat analysis that
// reports a beat some seconds after its R). Beats are taken in the order they are asked for.
#include <cstdint>
#include <span>
#include <vector>

namespace zq::clinical {

struct AtrialActivityOptions {
    double from = 0.30, to = 0.08;  // seconds before the R
    // Seconds of a centred moving average the lead is smoothed with first (rounded to an odd
    // count of samples; 0: none). Off by default: 35 ms raised the consistency of noisy sinus
    // rhythm, but that of AF too, and cost AF time on the records it was chosen on.
    double smoothing = 0;
    int average = 8;  // normal beats in the running average
    double bufferSeconds = 60;
};

class AtrialActivity {
public:
    explicit AtrialActivity(double rate, AtrialActivityOptions options = {});
    void push(std::span<const int> samples);
    std::int64_t length() const { return length_; }
    // The consistency of the segment before the R at sample `r` (NaN when the segment is not in
    // the buffer, or fewer than half the running average's beats have been seen); with `normal`
    // the segment then joins the average (a readable beat of class N: a ventricular beat has no
    // P wave of its own).
    double beat(std::int64_t r, bool normal);

private:
    AtrialActivityOptions options_;
    std::int64_t from_, to_, smooth_;
    std::vector<int> ring_;
    std::int64_t length_ = 0;
    std::vector<std::vector<double>> last_;  // the newest segments, oldest first
    std::size_t next_ = 0;                   // where the next segment goes once last_ is full
    std::vector<double> segment_, template_, column_;
};

// The consistency of each beat (R at samples `r`, time order; `normal` as for beat()) on a whole
// lead at `rate`.
std::vector<double> atrialConsistency(std::span<const int> lead, double rate, std::span<const std::int64_t> r,
                                      std::span<const char> normal, AtrialActivityOptions options = {});

}  // namespace zq::clinical
