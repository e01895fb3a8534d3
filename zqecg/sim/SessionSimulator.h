#pragma once
// SessionSimulator: a whole recorder session. The motion follows a scenario (stand, sit, lie,
// walk, run, corridor turns); the heart rate follows the activity with a first-order response
// (rising faster than it falls), heart-rate variability and occasional premature ventricular
// beats; the battery drains; and now and then the recorder sends a 45-byte notification between
// its frames, as real recorders do. Everything comes with ground truth. Deterministic for a
// given seed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "zqecg/sim/EcgSynth.h"
#include "zqecg/pipeline/FrameEncoder.h"
#include "zqecg/sim/MotionSimulator.h"
#include "zqecg/sim/Scenario.h"
#include "zqecg/sim/Truth.h"

namespace zq::sim {

struct SessionOptions {
    MotionScenario motion;               // segments, turn spacing, seed (also seeds the ECG)
    double restingHeartRate = 64;        // standing still; sitting and lying a little lower
    double variability = 0.02;           // RR standard deviation as a fraction of RR
    double pvcProbability = 0.01;        // chance that a beat is premature ventricular
    double batteryStart = 100;
    double batteryDrainPerHour = 2;
    double shortNotificationEvery = 30;  // seconds between 45-byte notifications; 0: none
    // False: the truth keeps no beat, step or turn times (counts and the per-second heart rate
    // and activity still), so that a session of days streams in flat memory.
    bool keepEventTimes = true;
};

struct SessionTruth {
    MotionTruth motion;
    std::vector<double> beatTimes;         // R peaks, seconds
    std::vector<double> ventricularTimes;  // the premature ventricular beats among them
    std::vector<double> heartRate;         // true heart rate per second, beats per minute
    long long shortNotifications = 0;
};

// The motion truth's keys plus "beat_times", "ventricular_beat_times", "heart_rate" and
// "short_notifications".
nlohmann::json toJson(const SessionTruth& truth);
void writeTruthFile(const std::filesystem::path& path, const SessionTruth& truth);

// The heart rate a wearer settles at in an activity (beats per minute).
double targetHeartRate(const MotionSegment& segment, double restingHeartRate);

class SessionSimulator {
public:
    explicit SessionSimulator(const SessionOptions& options);

    bool done() const { return motion_.done() && !pendingShort_; }
    double duration() const { return static_cast<double>(motion_.totalSamples()) / kMotionSampleRate; }
    // The next notification: a 64-byte frame, or now and then a 45-byte one. Empty once done.
    std::vector<std::uint8_t> nextNotification();
    // The truth so far (complete once done()).
    SessionTruth truth() const;
    // Parts of it without a copy, for a comparison as the session goes: the true heart rate of
    // each second streamed so far, and the motion truth (its activity covers the whole session).
    const std::vector<double>& heartRatePerSecond() const { return heartRatePerSecond_; }
    const MotionTruth& motionTruth() const { return motion_.truth(); }

private:
    Frame nextFrame();
    double heartRateAt(double t) const;

    SessionOptions options_;
    MotionSimulator motion_;
    EcgSynth ecg_;
    std::vector<MotionSegment> segments_;
    std::vector<double> segmentStarts_;
    long long frames_ = 0;
    double heartRate_;
    std::vector<double> heartRatePerSecond_;
    double nextShortAt_;
    bool pendingShort_ = false;
    long long shortCount_ = 0;
    std::uint64_t shortFill_ = 0;
};

}  // namespace zq::sim
