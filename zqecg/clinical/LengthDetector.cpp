#include "zqecg/clinical/LengthDetector.h"

#include <cmath>

namespace zq::clinical {

namespace {
constexpr int kPrime = 200;      // 2 s to set the first threshold
constexpr int kSearch = 10;      // 100 ms after the crossing to find the peak
constexpr double kThreshold = 0.25;  // of the running peak level (energy: half in amplitude)
}  // namespace

std::int64_t LengthDetector::push(std::int64_t index, double f) {
    std::int64_t r = -1;
    push(index, std::span<const double>(&f, 1), &r);
    return r;
}

int LengthDetector::push(std::int64_t first, std::span<const double> fs, std::int64_t* found) {
    // The state in local variables for the block (the rings stay members).
    double length = length_, peakLevel = peakLevel_, primeMax = primeMax_, onsetPeak = onsetPeak_,
           lastPeak = lastPeak_;
    std::int64_t lastBeat = lastBeat_, onset = onset_, quietSince = quietSince_;
    int count = 0;
    double prev = y_[(first - 1) & (kHistory - 1)];
    double threshold = kThreshold * peakLevel;  // follows peakLevel
    // The index after which a crossing may start a beat, and after which a quiet stretch
    // lowers the level (follow lastBeat and quietSince).
    std::int64_t refractoryEnd = lastBeat + kRefractory, quietEnd = quietSince + 150;
    // The slope energy of sample j into the rings and the running window.
    auto take = [&](std::size_t j, std::int64_t index, int k) {
        const double y = fs[j];
        y_[k] = y;
        const double d = index > 0 ? (y - prev) * (y - prev) : 0.0;
        prev = y;
        length += d - d_[(k - kWindow) & (kHistory - 1)];
        d_[k] = d;
    };
    std::size_t j = 0;
    for (; j < fs.size() && first + static_cast<std::int64_t>(j) < kPrime; ++j) {
        // The first 2 s: the level from their largest energy.
        const std::int64_t index = first + static_cast<std::int64_t>(j);
        take(j, index, static_cast<int>(index & (kHistory - 1)));
        if (index >= kWindow && length > primeMax) primeMax = length;
        if (index == kPrime - 1) {
            peakLevel = primeMax;
            threshold = kThreshold * peakLevel;
        }
    }
    for (; j < fs.size(); ++j) {
        const std::int64_t index = first + static_cast<std::int64_t>(j);
        const int k = static_cast<int>(index & (kHistory - 1));
        {
            const double y = fs[j];
            y_[k] = y;
            const double d = (y - prev) * (y - prev);  // index > 0 here
            prev = y;
            length += d - d_[(k - kWindow) & (kHistory - 1)];
            d_[k] = d;
        }
        if (onset >= 0) [[unlikely]] {
            if (length > onsetPeak) onsetPeak = length;
            if (index - onset >= kSearch) {
                // R: the largest deviation of the low-passed signal around the steep part.
                std::int64_t best = onset;
                double bestAbs = -1;
                const double base = y_[(onset - kWindow + 1) & (kHistory - 1)];
                for (std::int64_t i = onset - 6; i <= index; ++i) {
                    const double a = std::fabs(y_[i & (kHistory - 1)] - base);
                    if (a > bestAbs) {
                        bestAbs = a;
                        best = i;
                    }
                }
                onset = -1;
                // A T wave: soon after a beat, with much less slope.
                if (lastBeat >= 0 && best - lastBeat < 36 && onsetPeak < 0.5 * lastPeak) continue;
                peakLevel += 0.125 * (onsetPeak - peakLevel);
                threshold = kThreshold * peakLevel;
                lastPeak = onsetPeak;
                lastBeat = best;
                refractoryEnd = lastBeat + kRefractory;
                quietSince = index;
                quietEnd = quietSince + 150;
                // The band's filters delay the peak by about 15 ms.
                found[count++] = best - 1;
            }
        } else if (index > refractoryEnd && length > threshold) {
            onset = index;
            onsetPeak = length;
        } else if (index > quietEnd) {
            // 1.5 s without a beat: lower the level, so that a drop in amplitude is followed.
            peakLevel *= 0.8;
            threshold = kThreshold * peakLevel;
            quietSince = index;
            quietEnd = quietSince + 150;
        }
    }
    length_ = length;
    peakLevel_ = peakLevel;
    primeMax_ = primeMax;
    onsetPeak_ = onsetPeak;
    lastPeak_ = lastPeak;
    lastBeat_ = lastBeat;
    onset_ = onset;
    quietSince_ = quietSince;
    return count;
}

}  // namespace zq::clinical
