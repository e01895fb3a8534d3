#pragma once
// The ECG of a record file's device frames, as the views show it: for every whole 64-byte
// frame its twelve samples (bytes 4..27, signed 16-bit little-endian), and their display value
// on the converter scale (mid-scale 2048).
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace zq {

using FrameEcg = std::array<std::int16_t, 12>;

// The frames of a record's bytes, in order. A trailing partial frame is left out.
std::vector<FrameEcg> recordEcgFrames(std::span<const std::uint8_t> record);

// A record file's bytes, whole. Throws std::runtime_error with the reason when it cannot be read.
std::vector<std::uint8_t> readRecordBytes(const std::filesystem::path& path);

// The twelve samples of one 64-byte frame.
FrameEcg frameEcg(std::span<const std::uint8_t, 64> frame);

// Millivolts of a converter value: (c - 2048) * 0.001611328125.
inline double millivoltsOf(int converter) { return (converter - 2048) * 0.001611328125; }

// Removes the first n bytes of data and returns them (all of them when it holds fewer; none for
// n <= 0).
std::vector<std::uint8_t> takeFrontBytes(int n, std::vector<std::uint8_t>& data);

}  // namespace zq
