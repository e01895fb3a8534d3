#pragma once
// FrameEncoder: the recorder's side of the device frame, beside the decoder that reads it. Builds
// 64-byte notifications from raw ECG samples (200 Hz), motion samples (50 Hz) and a battery
// level, in exactly the layout the kit's decoder reads: battery, three header bytes, 12 ECG
// words, 3 motion samples of six words (gyroscope X, Y, Z, accelerometer X, Y, Z), all
// little-endian. The simulator and the WFDB import make their record streams with it.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zqecg/pipeline/Frames.h"

namespace zq {

inline constexpr std::size_t kEcgPerFrame = 12;
inline constexpr std::size_t kMotionPerFrame = 3;

using Frame = std::array<std::uint8_t, kDeviceFrameBytes>;

// One motion sample as the recorder sends it: six signed 16-bit words.
struct MotionWords {
    std::int16_t gyroX = 0, gyroY = 0, gyroZ = 0;
    std::int16_t accX = 0, accY = 0, accZ = 0;
};

// Accelerometer word for a value in motion counts (512 per g): counts << 5, clamped to 11 bits.
std::int16_t accelerometerWord(int counts);

// Writes motion samples as the recorder lays them out: six little-endian words each (12 bytes).
void encodeMotionSamples(std::span<const MotionWords> samples, std::uint8_t* out);

// One frame from exactly 12 ECG samples and 3 motion samples.
Frame encodeFrame(std::uint8_t battery, std::span<const std::int16_t, kEcgPerFrame> ecg,
                  std::span<const MotionWords, kMotionPerFrame> motion,
                  std::array<std::uint8_t, 3> header = {0, 0, 0});

// Streams samples into frames: push ECG and motion samples in any interleaving; a frame is
// emitted each time 12 ECG and 3 motion samples are waiting.
class FrameEncoder {
public:
    void setBattery(std::uint8_t battery) { battery_ = battery; }
    void pushEcg(std::int16_t sample);
    void pushMotion(const MotionWords& sample);
    // Frames completed since the last call, in order.
    std::vector<Frame> takeFrames();

private:
    void emitReady();
    std::uint8_t battery_ = 100;
    std::vector<std::int16_t> ecg_;
    std::vector<MotionWords> motion_;
    std::vector<Frame> frames_;
};

}  // namespace zq
