#pragma once
// What a record file holds, as every command that reports on one (record, records, demo) says
// it: its frames (and so its duration), the recorder's own short notifications, and bytes that
// are really out of place. Read through the kit's record-file reader, the one way the tool
// reads record files.
#include <cstdint>
#include <string>

#include "zqecg/pipeline/Frames.h"

namespace zq::tool {

struct RecordFacts {
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    std::uint64_t shortNotifications = 0;  // the recorder's 45-byte notifications between frames
    std::uint64_t strayBytes = 0;          // skipped bytes that are not those

    double seconds() const { return static_cast<double>(frames) * kFrameSeconds; }
};

// Reads the file at path. Throws std::runtime_error with the reason when it cannot be read.
RecordFacts readRecordFacts(const std::string& path);

// "2 short notifications", "(90 bytes not whole frames)", both tab-separated, or "" for a file
// of frames only.
std::string describeContent(const RecordFacts& facts);

}  // namespace zq::tool
