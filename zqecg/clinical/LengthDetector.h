#pragma once
// A second QRS detector, independent of the engine's: the slope energy of the 5-15 Hz band over
// 130 ms (the window of Zong, Moody and Jiang's curve-length detector, "A robust open-source
// algorithm to detect onset and duration of QRS complexes", Computers in Cardiology 2003)
// against an adaptive threshold, with a 250 ms refractory period and the usual T-wave test (a
// crossing within 360 ms of a beat with less than half its slope energy is not a beat). Its only
// jobs are the detector agreement of the signal quality (bSQI) and a second opinion for the
// false-beat guard, so it is kept simple and cheap: no allocation, a few operations per sample.
// Runs at 100 Hz: fed the 5-15 Hz band of the lead on pairs of samples (SignalQuality's QRS band).
#include <cstdint>
#include <span>


namespace zq::clinical {

class LengthDetector {
public:
    LengthDetector() = default;
    // Feeds the 100 Hz sample with index `index` (consecutive). Returns the R position (100 Hz
    // sample) of a beat found now (at least 10 samples back), or -1.
    std::int64_t push(std::int64_t index, double f);
    // The same for consecutive samples from `first`: the beats found go to found[0..), at most
    // one per sample; returns their number.
    int push(std::int64_t first, std::span<const double> f, std::int64_t* found);

private:
    static constexpr int kWindow = 13;      // 130 ms of slope energy
    static constexpr int kHistory = 32;     // ring of the band signal (power of two)
    static constexpr int kRefractory = 25;  // 250 ms
    double lastPeak_ = 0;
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
