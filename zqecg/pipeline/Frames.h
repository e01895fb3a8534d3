#pragma once
// Sizes and durations of the recorder's device frame and of the pipeline's processing block.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zq {

inline constexpr std::size_t kDeviceFrameBytes = 64;   // one notification
inline constexpr std::size_t kFrameHeaderBytes = 4;    // battery + three uninterpreted bytes
inline constexpr std::size_t kFrameEcgBytes = 24;      // 12 ECG samples
inline constexpr std::size_t kFrameMotionBytes = 36;   // 3 motion samples of 12 bytes
inline constexpr std::size_t kBlockBytes = 320;        // one processing block
inline constexpr std::size_t kBlockEcgBytes = 128;     // 64 ECG samples
inline constexpr std::size_t kBlockMotionBytes = 192;  // 16 motion samples
inline constexpr std::size_t kBlockEcgSamples = 64;
inline constexpr std::size_t kBlockMotionSamples = 16;
inline constexpr std::size_t kMotionSampleBytes = 12;

// Durations at the recorder's 200 ECG samples a second: a frame is 12 samples, a block 64.
inline constexpr double kFrameSeconds = 0.06;
inline constexpr double kBlockSeconds = 0.32;
inline constexpr std::int64_t kFrameMilliseconds = 60;
inline constexpr std::int64_t kBlockMilliseconds = 320;

// Where the n-th block ends, in seconds: n x 32 / 100, the double nearest the decimal (n x 0.32
// is not always; both truncate to the same whole second).
inline constexpr double blockEndSeconds(std::int64_t blocks) { return static_cast<double>(blocks) * 32 / 100; }
// The whole seconds n frames last (truncated).
inline constexpr std::int64_t wholeSecondsOfFrames(std::uint64_t frames) {
    return static_cast<std::int64_t>(frames) * kFrameMilliseconds / 1000;
}

using ProcessingBlock = std::array<std::uint8_t, kBlockBytes>;

}  // namespace zq
