#pragma once
// RecorderSimulator: a virtual recorder. It samples an ECG source at 200 Hz and a motion
// source at 50 Hz, drains its battery slowly, and emits the 64-byte notifications a real
// recorder sends (one device frame each, 60 ms of signal).
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "zqecg/pipeline/Frames.h"
#include "zqecg/sim/EcgSynth.h"
#include "zqecg/pipeline/FrameEncoder.h"

namespace zq::sim {

// One motion sample for motion sample index i (50 Hz, i = 0 for the first).
using MotionSource = std::function<MotionWords(std::int64_t index)>;

// Still and upright: 1 g on the vertical axis, which the recorder sends as its accelerometer
// X word (the engines see it on their Y plane after the pipeline's axis exchange).
MotionWords restingMotion();

struct RecorderOptions {
    EcgSynthOptions ecg;
    MotionSource motion;             // empty: resting
    double batteryStart = 100;       // level of the first frame (0..255 as sent)
    double batteryDrainPerHour = 2;  // levels lost per hour
};

class RecorderSimulator {
public:
    explicit RecorderSimulator(RecorderOptions options);

    // The next notification (one device frame).
    Frame nextFrame();
    // Frames for the next `seconds` of signal (rounded down to whole frames).
    std::vector<Frame> frames(double seconds);

    EcgSynth& ecg() { return ecg_; }
    std::int64_t framesSent() const { return frames_; }
    double time() const { return static_cast<double>(frames_) * kFrameSeconds; }
    int batteryLevel() const;

private:
    RecorderOptions options_;
    EcgSynth ecg_;
    std::int64_t frames_ = 0;
    std::int64_t motionIndex_ = 0;
};

}  // namespace zq::sim
