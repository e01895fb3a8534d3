#pragma once
// A second QRS detector, independent of the engine's: the curve length of the 16 Hz low-passed
// signal over 130 ms (after Zong, Moody and Jiang, "A robust open-source algorithm to detect
// onset and duration of QRS complexes", Computers in Cardiology 2003), against an adaptive
// threshold. Its only jobs are the detector agreement of the signal quality (bSQI) and a second
// opinion for the false-beat guard, so it is kept simple and cheap: no allocation, a few
// operations per sample. Fed the baseline-free signal at 200 Hz.
#include <cstdint>

#include "zqecg/clinical/Filters.h"

namespace zq::clinical {

class LengthDetector {
public:
    LengthDetector();
    // Feeds the sample with index `index` (consecutive). Returns the R position of a beat found
    // now (a sample at least 20 samples back), or -1.
    std::int64_t push(std::int64_t index, double f);

private:
    static constexpr int kWindow = 26;     // 130 ms of curve length
    static constexpr int kHistory = 64;    // ring of the low-passed signal (power of two)
    static constexpr int kRefractory = 50;  // 250 ms
    Biquad lp_;
    double y_[kHistory] = {};
    double d_[kHistory] = {};
    double length_ = 0;
    double peakLevel_ = 0;  // running level of the curve-length peaks of beats
    double primeMax_ = 0;
    std::int64_t lastBeat_ = -1000000;
    std::int64_t onset_ = -1;  // threshold crossing being looked at
    double onsetPeak_ = 0;
    std::int64_t quietSince_ = 0;
};

}  // namespace zq::clinical
