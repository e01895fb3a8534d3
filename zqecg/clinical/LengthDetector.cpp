#include "zqecg/clinical/LengthDetector.h"

#include <cmath>

namespace zq::clinical {

namespace {
constexpr int kPrime = 200;      // 2 s to set the first threshold
constexpr int kSearch = 10;      // 100 ms after the crossing to find the peak
constexpr double kThreshold = 0.25;  // of the running peak level (energy: half in amplitude)
}  // namespace

std::int64_t LengthDetector::push(std::int64_t index, double f) {
    const int k = static_cast<int>(index & (kHistory - 1));
    const double y = f;
    const double prev = y_[(k - 1) & (kHistory - 1)];
    y_[k] = y;
    const double d = index > 0 ? (y - prev) * (y - prev) : 0.0;
    length_ += d - d_[(k - kWindow) & (kHistory - 1)];
    d_[k] = d;
    if (index < kPrime) {
        if (index >= kWindow && length_ > primeMax_) primeMax_ = length_;
        if (index == kPrime - 1) peakLevel_ = primeMax_;
        return -1;
    }
    std::int64_t found = -1;
    if (onset_ >= 0) {
        if (length_ > onsetPeak_) onsetPeak_ = length_;
        if (index - onset_ >= kSearch) {
            // R: the largest deviation of the low-passed signal around the steep part.
            std::int64_t best = onset_;
            double bestAbs = -1;
            const double base = y_[(onset_ - kWindow + 1) & (kHistory - 1)];
            for (std::int64_t j = onset_ - 6; j <= index; ++j) {
                const double a = std::fabs(y_[j & (kHistory - 1)] - base);
                if (a > bestAbs) {
                    bestAbs = a;
                    best = j;
                }
            }
            onset_ = -1;
            // A T wave: soon after a beat, with much less slope.
            if (lastBeat_ >= 0 && best - lastBeat_ < 36 && onsetPeak_ < 0.5 * lastPeak_) return -1;
            peakLevel_ += 0.125 * (onsetPeak_ - peakLevel_);
            lastPeak_ = onsetPeak_;
            lastBeat_ = best;
            quietSince_ = index;
            // The band's filters delay the peak by about 15 ms.
            found = best - 1;
        }
    } else if (index - lastBeat_ > kRefractory && length_ > kThreshold * peakLevel_) {
        onset_ = index;
        onsetPeak_ = length_;
    } else if (index - quietSince_ > 150) {
        // 1.5 s without a beat: lower the level, so that a drop in amplitude is followed.
        peakLevel_ *= 0.8;
        quietSince_ = index;
    }
    return found;
}

}  // namespace zq::clinical
