#pragma once
// Inputs of the zqecg commands, read a piece at a time so a file of any length takes constant
// memory. Record files (the raw stream of 64-byte notifications) are read here and nowhere else
// in the tool, through the kit's record-file reader: whole 64-byte frames, realigned after
// bytes that are not (a 45-byte notification, a notification cut short, foreign bytes), which
// are skipped and reported.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "CheckedOutput.h"
#include "zqecg/storage/RecordFileReader.h"

namespace zq::tool {

class InputFile {
public:
    // Opens the regular file; throws std::runtime_error with the reason when it cannot or when
    // the path is not a regular file (a FIFO is refused at once, not waited on).
    explicit InputFile(std::string path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    const std::string& path() const { return path_; }
    FileId id() const { return id_; }
    // The size when opened.
    std::uint64_t size() const { return size_; }

    // The next piece of the file (up to 64 KiB; valid until the next call), empty at its end.
    // Throws with the reason on a read error.
    std::span<const std::uint8_t> next();
    // Back to the file's start.
    void rewind();

    // Each 64-byte frame of a record file in order (see above); returns what was read and
    // skipped. A file with bytes but no frame in step throws "PATH: not a record file: no whole
    // frame in N bytes" (an empty file is an empty record).
    RecordReadReport forEachNotification(const std::function<void(std::span<const std::uint8_t>)>& fn);
    // Up to n bytes from the current position (fewer only at the end). Throws on a read error.
    std::size_t readSome(std::uint8_t* buf, std::size_t n);

private:
    std::string path_;
    int fd_ = -1;
    FileId id_;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// The frames of a record file as pieces of whole frames (for readers of raw pieces, such as
// the EDF export): next() is empty at the end; report() once it is. Throws as
// forEachNotification for what is not a record file.
class RecordFramePieces {
public:
    explicit RecordFramePieces(InputFile& in);
    std::span<const std::uint8_t> next();
    const RecordReadReport& report() const { return reader_.report(); }

private:
    RecordFileReader reader_;
    std::vector<std::uint8_t> piece_;
};

// The message for a record file with bytes that are not whole frames (none when it has none).
void warnSkipped(const std::string& path, const RecordReadReport& report);

}  // namespace zq::tool
