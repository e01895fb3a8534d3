#pragma once
// The frames of a record, as the views show them. Record files are read through the kit's
// record-file reader, which realigns after notifications of other lengths (the recorder's
// 45-byte ones) and leaves out a trailing partial frame; what it skipped is logged. For every
// frame the views use its twelve ECG samples (bytes 4..27, signed 16-bit little-endian), shown
// on the converter scale (mid-scale 2048).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "zqecg/storage/RecordFileReader.h"

namespace zq {

using FrameEcg = std::array<std::int16_t, 12>;

// The device frames of a record's bytes (as the record file holds them), in order; none (logged)
// for bytes that are not a record.
std::vector<DeviceFrame> recordDeviceFrames(std::span<const std::uint8_t> record);
// The same from a file. Throws std::runtime_error with the reason when it cannot be read, and
// NotARecordFile for a file that is not a record file.
std::vector<DeviceFrame> readRecordDeviceFrames(const std::filesystem::path& path);

// Each frame of a record file in order, read a piece at a time (memory does not grow with the
// file), until fn returns false; returns the number of frames passed to fn. Only a regular file is read (a device or a pipe could
// be endless). Throws std::runtime_error with the reason when it cannot be read.
std::size_t forEachRecordFrame(const std::filesystem::path& path, const std::function<bool(const DeviceFrame&)>& fn);

// A stretch of a record file: the ECG of frames [first, first + count) (fewer at the record's
// end), read in one pass that keeps only the stretch, and the number of frames in the record.
struct RecordStretch {
    std::vector<FrameEcg> ecg;
    std::size_t first = 0;
    std::size_t totalFrames = 0;
};
RecordStretch readRecordStretch(const std::filesystem::path& path, std::size_t first, std::size_t count);

// The ECG of each frame.
std::vector<FrameEcg> ecgOfFrames(std::span<const DeviceFrame> frames);
// recordDeviceFrames, then ecgOfFrames.
std::vector<FrameEcg> recordEcgFrames(std::span<const std::uint8_t> record);

// The twelve samples of one 64-byte frame.
FrameEcg frameEcg(std::span<const std::uint8_t, 64> frame);

// Millivolts of a converter value: (c - 2048) * 0.001611328125.
inline double millivoltsOf(int converter) { return (converter - 2048) * 0.001611328125; }

// Removes the first n bytes of data and returns them (all of them when it holds fewer; none for
// n <= 0).
std::vector<std::uint8_t> takeFrontBytes(int n, std::vector<std::uint8_t>& data);

}  // namespace zq
