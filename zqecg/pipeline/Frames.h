#pragma once
// Sizes of the recorder's device frame and of the pipeline's processing block.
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

using ProcessingBlock = std::array<std::uint8_t, kBlockBytes>;

}  // namespace zq
