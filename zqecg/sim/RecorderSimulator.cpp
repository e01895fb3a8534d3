/*
 * Builds each frame by pulling samples from the ECG generator and the motion source in stream
 * order, then advances the frame count from which time and battery level derive. Successive calls
 * continue one stream.
 */
#include "zqecg/sim/RecorderSimulator.h"

#include <algorithm>
#include <cmath>

namespace zq::sim {

MotionWords restingMotion() {
    MotionWords m;
    m.accX = accelerometerWord(512);
    return m;
}

RecorderSimulator::RecorderSimulator(RecorderOptions options) : options_(std::move(options)), ecg_(options_.ecg) {}

int RecorderSimulator::batteryLevel() const {
    // From 100 at 2 per hour the level reads 100 until half an hour has passed, then 99; the clamp
    // keeps it from reaching 0.
    double level = options_.batteryStart - options_.batteryDrainPerHour * time() / 3600.0;
    return static_cast<int>(std::clamp(std::ceil(level - 1e-9), 1.0, 255.0));
}

Frame RecorderSimulator::nextFrame() {
    std::array<std::int16_t, kEcgPerFrame> ecg;
    for (auto& s : ecg) s = ecg_.next();
    std::array<MotionWords, kMotionPerFrame> motion;
    for (auto& m : motion) m = options_.motion ? options_.motion(motionIndex_++) : (motionIndex_++, restingMotion());
    Frame f = encodeFrame(static_cast<std::uint8_t>(batteryLevel()), ecg, motion);
    ++frames_;
    return f;
}

std::vector<Frame> RecorderSimulator::frames(double seconds) {
    // The small offset keeps a quotient that rounds just below a whole number from losing a frame.
    auto n = static_cast<std::int64_t>(std::floor(seconds / kFrameSeconds + 1e-9));
    std::vector<Frame> out;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    for (std::int64_t i = 0; i < n; ++i) out.push_back(nextFrame());
    return out;
}

}  // namespace zq::sim
