#pragma once
// The zip archive of a finished record: one entry holding the whole record file, deflated
// (zlib's default level), with the record file's modification time (local calendar time)
// as its time; no password, no comment. The record is read once, in 1 MiB blocks that up to eight
// threads compress into pieces of the entry's one deflate stream (the CRC is taken on the
// way), so neither the record nor the archive is ever wholly in memory (about 25 MiB at most),
// and the archive's bytes are the same whatever the number of threads. The archive is
// written under a temporary name beside its target and renamed into place once closed, so an
// archive at its path is always whole.
//
// Threading: stateless; safe from any thread for different targets. Starts and joins its own
// compression threads within each call.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "zqecg/platform/Status.h"

namespace zq {

// Turns a file time into local calendar time (the kit's Clock::toLocal).
using LocalTime = std::function<std::tm(std::filesystem::file_time_type)>;

// Writes zipPath with record as the one entry named entryName. On failure the Status says why
// (code Io) and the target is left as it was.
Status writeRecordArchive(const std::filesystem::path& record, const std::filesystem::path& zipPath,
                          const std::string& entryName, const LocalTime& localTime);

}  // namespace zq
