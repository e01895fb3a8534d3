#pragma once
// Record files as the kit writes them: the raw notification stream, one 64-byte device frame
// per notification, nothing else in the file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "zqecg/sim/FrameEncoder.h"

namespace zq::sim {

// Writes frames to path (replacing it). Throws std::runtime_error with the reason on failure.
void writeRecordFile(const std::filesystem::path& path, std::span<const Frame> frames);

// The whole file's bytes. Throws std::runtime_error with the reason when it cannot be read.
std::vector<std::uint8_t> readRecordFile(const std::filesystem::path& path);

// Calls fn with each 64-byte notification of a record file's bytes, in order; a trailing
// partial notification (a damaged or cut file) is passed as a shorter last one.
void forEachNotification(std::span<const std::uint8_t> bytes,
                         const std::function<void(std::span<const std::uint8_t>)>& fn);

// The same straight from a file, reading it a piece at a time, so a file of any length is
// replayed in constant memory. Returns the number of bytes read. Throws std::runtime_error with
// the reason when the file cannot be opened or read.
std::uint64_t forEachNotificationInFile(const std::filesystem::path& path,
                                        const std::function<void(std::span<const std::uint8_t>)>& fn);

}  // namespace zq::sim
