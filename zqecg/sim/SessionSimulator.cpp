/*
 * Streams a simulated session one notification at a time and keeps its truth alongside. Each frame
 * looks up the scenario segment at its start, moves the heart rate one step toward that segment's
 * rate, then draws ECG and motion samples and encodes them with the battery level. A pending flag
 * slots short notifications between frames. The frame counter is the clock behind segment lookup,
 * battery drain and the cut-off for beat times.
 */
#include "zqecg/sim/SessionSimulator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "zqecg/pipeline/Frames.h"
#include "zqecg/platform/AtomicFile.h"

namespace zq::sim {
namespace {

constexpr double kRiseSeconds = 15;  // time constant while the heart rate climbs
constexpr double kFallSeconds = 35;  // and while it recovers

EcgSynthOptions ecgOptions(const SessionOptions& o) {
    EcgSynthOptions e;
    e.heartRate = o.restingHeartRate;
    e.variability = o.variability;
    e.pvcProbability = o.pvcProbability;
    // One scenario seed fixes both streams; seed 1 gives the ECG generator 7936.
    e.seed = o.motion.seed * 7919 + 17;
    e.keepBeats = o.keepEventTimes;
    return e;
}

MotionScenario motionScenario(const SessionOptions& o) {
    MotionScenario m = o.motion;
    m.keepEventTimes = m.keepEventTimes && o.keepEventTimes;
    return m;
}

}  // namespace

// With rest 64, walking at 105 gives 64 + 18 + 0.45 x 25 = 93.25 and running at 170 gives 142. The
// max stops a slow cadence from pulling the rate below the activity's base.
double targetHeartRate(const MotionSegment& s, double rest) {
    switch (s.activity) {
        case MotionActivity::Stand: return rest;
        case MotionActivity::Sit: return rest - 3;
        case MotionActivity::Lie: return rest - 6;
        case MotionActivity::Walk: return rest + 18 + 0.45 * std::max(0.0, s.cadence - 80);
        case MotionActivity::Run: return rest + 60 + 0.6 * std::max(0.0, s.cadence - 140);
    }
    return rest;
}

SessionSimulator::SessionSimulator(const SessionOptions& options)
    : options_(options), motion_(motionScenario(options)), ecg_(ecgOptions(options)), segments_(options.motion.segments) {
    double t = 0;
    for (const MotionSegment& s : segments_) {
        segmentStarts_.push_back(t);
        t += s.seconds;
    }
    // Starting at the first segment's settled rate avoids a ramp at time zero.
    heartRate_ = segments_.empty() ? options.restingHeartRate : targetHeartRate(segments_.front(), options.restingHeartRate);
    ecg_.setHeartRate(heartRate_);
    nextShortAt_ = options.shortNotificationEvery > 0 ? options.shortNotificationEvery : -1;
}

double SessionSimulator::heartRateAt(double t) const {
    if (segments_.empty()) return options_.restingHeartRate;
    // Finds the first start after t; the segment before it is in force. With starts 0, 60 and 180,
    // t = 60 picks index 1, and times past the last start stay in the last segment.
    auto it = std::upper_bound(segmentStarts_.begin(), segmentStarts_.end(), t);
    std::size_t i = it == segmentStarts_.begin() ? 0 : static_cast<std::size_t>(it - segmentStarts_.begin()) - 1;
    return targetHeartRate(segments_[i], options_.restingHeartRate);
}

Frame SessionSimulator::nextFrame() {
    double t = static_cast<double>(frames_) * kFrameSeconds;
    // First-order response toward the activity's rate, once per frame.
    double target = heartRateAt(t);
    double tau = target > heartRate_ ? kRiseSeconds : kFallSeconds;
    // One time constant closes about 63% of the gap, and the rate cannot overshoot its target.
    heartRate_ += (target - heartRate_) * (1.0 - std::exp(-kFrameSeconds / tau));
    ecg_.setHeartRate(heartRate_);
    // The truth's rate for second s is the rate at the start of that second.
    while (static_cast<double>(heartRatePerSecond_.size()) <= t && static_cast<double>(heartRatePerSecond_.size()) < duration())
        heartRatePerSecond_.push_back(heartRate_);

    std::array<std::int16_t, kEcgPerFrame> ecg;
    for (auto& s : ecg) s = ecg_.next();
    std::array<MotionWords, kMotionPerFrame> motion;
    for (auto& m : motion) m = motion_.next();
    double level = options_.batteryStart - options_.batteryDrainPerHour * t / 3600.0;
    // Rounds up, so 99.3 is sent as 100. The 1e-9 keeps a rounding error just above 99 from being
    // sent as 100.
    auto battery = static_cast<std::uint8_t>(std::clamp(std::ceil(level - 1e-9), 1.0, 255.0));
    ++frames_;
    return encodeFrame(battery, ecg, motion);
}

std::vector<std::uint8_t> SessionSimulator::nextNotification() {
    // Tested before motion_.done(), so a short notification armed by the last frame is still
    // delivered.
    if (pendingShort_) {
        pendingShort_ = false;
        ++shortCount_;
        // Contents the kit does not interpret: pseudo-random bytes.
        std::vector<std::uint8_t> n(45);
        for (auto& b : n) {
            // The unsigned product wraps modulo 2^64. The state carries over between
            // notifications, and the top byte is taken because the low bits repeat soonest.
            shortFill_ = shortFill_ * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<std::uint8_t>(shortFill_ >> 56);
        }
        return n;
    }
    if (motion_.done()) return {};
    Frame f = nextFrame();
    double t = static_cast<double>(frames_) * kFrameSeconds;
    if (nextShortAt_ > 0 && t >= nextShortAt_) {
        pendingShort_ = true;
        nextShortAt_ += options_.shortNotificationEvery;
    }
    return {f.begin(), f.end()};
}

SessionTruth SessionSimulator::truth() const {
    SessionTruth t;
    t.motion = motion_.truth();
    double end = static_cast<double>(frames_) * kFrameSeconds;
    for (const SynthBeat& b : ecg_.beats()) {
        // Drops beats synthesised beyond the last streamed frame; stopping here relies on beats
        // being in time order.
        if (b.rTime >= end) break;
        t.beatTimes.push_back(b.rTime);
        if (b.ventricular) t.ventricularTimes.push_back(b.rTime);
    }
    t.heartRate = heartRatePerSecond_;
    t.shortNotifications = shortCount_;
    return t;
}

nlohmann::json toJson(const SessionTruth& t) {
    nlohmann::json j = toJson(t.motion);
    j["beat_times"] = t.beatTimes;
    j["ventricular_beat_times"] = t.ventricularTimes;
    std::vector<double> rounded;
    rounded.reserve(t.heartRate.size());
    for (double hr : t.heartRate) rounded.push_back(std::round(hr * 10) / 10);
    j["heart_rate"] = rounded;
    j["short_notifications"] = t.shortNotifications;
    return j;
}

void writeTruthFile(const std::filesystem::path& path, const SessionTruth& truth) {
    AtomicFile out(path);
    if (!out.write(toJson(truth).dump(1) + "\n").ok() || !out.commit().ok())
        throw std::runtime_error("cannot write " + path.string() + ": " + out.failure()->reason());
}

}  // namespace zq::sim
