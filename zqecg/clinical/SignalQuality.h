#pragma once
// Signal quality per second of a single lead at 200 Hz, from the measures the literature uses
// for single-lead ECG quality (see the README, "Beat analysis beyond the engine"):
//
// - bSQI: agreement of two independent detectors (the engine's and the curve-length detector)
//   over the 10 s around the second: matched / (engine + detector - matched), 150 ms tolerance.
// - kSQI: kurtosis of the baseline-free signal over the 5 s around the second.
// - pSQI: power in 5-15 Hz against 5-40 Hz over the 5 s around the second.
// - basSQI: 1 - power below 1 Hz against the whole band, over the 5 s around the second.
// - flat line (peak-to-peak below 0.02 mV in the second), saturation (share of samples stuck on
//   a plateau at the second's extreme, or at the converter's limits), leads off (nearly the
//   whole second at a converter limit).
//
// A second's quality is known 6 s after it ends (the windows look ahead). Everything is held in
// fixed rings: memory does not grow with the record's length. Not thread-safe.
#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "zqecg/clinical/Filters.h"
#include "zqecg/clinical/LengthDetector.h"

namespace zq::clinical {

inline constexpr int kRate = 200;
// Converter units per millivolt (the recorder's 226 raw units per mV on the converter scale).
inline constexpr double kConverterPerMillivolt = 226.0 * 9.0 / 2047.0 / 0.0016;

enum class QualityLevel : std::uint8_t { Good = 0, Noisy = 1, Unreadable = 2 };
const char* qualityName(QualityLevel level);  // "good", "noisy", "unreadable"

struct SecondQuality {
    std::int64_t second = 0;  // index of the second (samples [200 s, 200 s + 200))
    QualityLevel level = QualityLevel::Good;
    float bSQI = 0, kSQI = 0, pSQI = 0, basSQI = 0;
    float saturated = 0;  // share of the second's samples
    bool flat = false, leadsOff = false;
};

// The thresholds: a measure outside its range makes a second noisy; see classify().
struct QualityThresholds {
    double bSqiGood = 0.8, bSqiUnreadable = 0.5;
    double kSqiGood = 5.0;
    double pSqiLow = 0.4, pSqiHigh = 0.8;
    double basSqiGood = 0.85;
    double flatMillivolts = 0.02;
    double saturatedNoisy = 0.05, saturatedUnreadable = 0.2;
    double leadsOffShare = 0.9;
    // The converter scale of the recorder's 12-bit raw range (-2048..2047 raw units).
    int converterMin = -3579, converterMax = 7673;
};

// good: every measure in range; unreadable: leads off, flat, saturated beyond its share, three
// of the four measures (bSQI, kSQI, pSQI, basSQI) out of range, or the detectors disagreeing
// badly (bSQI below bSqiUnreadable) together with one more measure out of range; noisy
// otherwise.
QualityLevel classify(const SecondQuality& q, const QualityThresholds& t);

// Counts of seconds by level; coverage is the share not unreadable.
struct QualityTally {
    std::int64_t good = 0, noisy = 0, unreadable = 0;
    void add(QualityLevel level);
    std::int64_t seconds() const { return good + noisy + unreadable; }
    double coverage() const;  // 1 when there is no second
    QualityTally& operator+=(const QualityTally& o);
};

class SignalQuality {
public:
    explicit SignalQuality(const QualityThresholds& thresholds = {});

    // Sample `index` (consecutive from 0, the first at 0): the converter value and the
    // baseline-free signal.
    // Calls `done` for every second whose quality became known.
    void push(std::int64_t index, int converter, double f, const std::function<void(const SecondQuality&)>& done);
    // The same for consecutive samples from `first` (converter values and the baseline-free
    // signal, of equal length).
    void push(std::int64_t first, std::span<const int> converter, std::span<const double> f,
              const std::function<void(const SecondQuality&)>& done);
    // The same, the baseline-free signal made here by `baseline` (the caller's high pass, settled
    // on the first sample) and written as floats to ring[(first + j) & mask] for every sample j:
    // one pass over the samples for both. A second completed here is reported at the end of the
    // call (or at the next second's end, whichever comes first), so that `done` sees the whole
    // block in the ring.
    void push(std::int64_t first, std::span<const int> converter, Biquad& baseline, float* ring, std::size_t mask,
              const std::function<void(const SecondQuality&)>& done);
    // An engine detection (R position), at most a few seconds back.
    void addEngineBeat(std::int64_t r);
    // The seconds not yet reported, as far as the samples go (end of the record; the band
    // filters' last pairs are brought out here, so no sample is to follow).
    void finish(const std::function<void(const SecondQuality&)>& done);

    // The nearest curve-length detection to r within `tolerance` samples: its distance, or -1.
    int detectorDistance(std::int64_t r, int tolerance) const;
    // The detector's last detections, for tests.
    std::int64_t lastDetectorBeat() const;

    static constexpr int kLookahead = 6;  // seconds after a second before it is reported

private:
    struct Acc {
        double n = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;  // moments of f
        double qrs = 0, wide = 0;                      // band energies 5-15 and 5-40 Hz
        double x1 = 0, x2 = 0, l1 = 0, l2 = 0, nl = 0;  // raw and below-1-Hz sums (variances)
        int minX = 0, maxX = 0, minRun = 0, maxRun = 0, rails = 0, last = 0;
        std::int64_t second = -1;
    };
    static constexpr int kSeconds = 16;  // ring of seconds (power of two)
    static constexpr int kBeats = 128;   // rings of beat positions (power of two)
    // The samples of both push()es: kFiltered, the baseline-free signal from `baseline` into the
    // ring, with a completed second reported at the end of the call or when the next one
    // completes; otherwise from fs, each second reported when it completes.
    template <bool kFiltered>
    void run(std::int64_t first, std::span<const int> xs, std::span<const double> fs, Biquad* baseline, float* ring,
             std::size_t mask, const std::function<void(const SecondQuality&)>& done);
    void report(std::int64_t s, const std::function<void(const SecondQuality&)>& done);
    double agreement(std::int64_t from, std::int64_t to) const;

    QualityThresholds t_;
    LengthDetector detector_;
    Biquad low1a_, low1b_;
    // The four band filters in a row (above 5 Hz twice, below 15 Hz twice), in float, one per
    // lane of a vector: their coefficients (b0, b1, b2, a1, a2 of each lane) and histories
    // (last two inputs and outputs of each).
    struct alignas(16) BandLanes {
        float x1[4] = {}, x2[4] = {}, y1[4] = {}, y2[4] = {};
    };
    alignas(16) float bandCoefficients_[5][4] = {};
    BandLanes bandLanes_;
    // The pair means x[0..n) (pairs from `first`) through the band filters: the squares of the
    // whole band (above 5 Hz) and of the 5-15 Hz band to the seconds of their pairs, the 5-15 Hz
    // band to the detector. `last`: x is past the end, to bring out the last pairs of the lanes
    // still behind.
    void bands(std::int64_t first, const float* x, int n, bool last);
    std::int64_t bandsFinished_ = 0;  // the pairs brought out by finish()
    std::int64_t decimated_ = 0;  // sum of the current 10 samples for the 1 Hz band (at 20 Hz)
    float previousF_ = 0;  // the first sample of the current pair (the bands run at 100 Hz)
    std::array<Acc, kSeconds> acc_{};
    std::array<std::int64_t, kBeats> engine_{}, detected_{};
    std::int64_t engineCount_ = 0, detectedCount_ = 0;
    std::int64_t samples_ = 0, reported_ = 0;  // next second to report
    std::int64_t second_ = 0;                  // second of the next sample
    int phase_ = 0, tenth_ = 0;                // sample within the second, within 10
};

}  // namespace zq::clinical
