#pragma once
// Record files as the simulator writes them: one 64-byte device frame per notification,
// nothing else in the file. They are read back, like every record file, with
// zq::RecordFileReader (zqecg/storage/RecordFileReader.h).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "zqecg/pipeline/FrameEncoder.h"

namespace zq::sim {

// Writes frames to path (replacing it). Throws std::runtime_error with the reason on failure.
void writeRecordFile(const std::filesystem::path& path, std::span<const Frame> frames);

}  // namespace zq::sim
