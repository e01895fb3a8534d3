#pragma once
// Inputs of the zqecg commands, read a piece at a time so a file of any length takes constant
// memory. Record files (the raw stream of 64-byte notifications) are read here and nowhere else
// in the tool.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "CheckedOutput.h"

namespace zq::tool {

class InputFile {
public:
    // Opens the file; throws std::runtime_error with the reason when it cannot.
    explicit InputFile(std::string path);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    const std::string& path() const { return path_; }
    FileId id() const { return id_; }
    // The size when opened (0 for what is not a regular file).
    std::uint64_t size() const { return size_; }

    // The next piece of the file (up to 64 KiB; valid until the next call), empty at its end.
    // Throws with the reason on a read error.
    std::span<const std::uint8_t> next();
    // Back to the file's start (throws for what cannot seek, e.g. a pipe).
    void rewind();

    // Each 64-byte notification of a record file in order, then a shorter last one when the
    // file ends inside a notification (a cut file). Returns the number of bytes read.
    std::uint64_t forEachNotification(const std::function<void(std::span<const std::uint8_t>)>& fn);

private:
    std::string path_;
    int fd_ = -1;
    FileId id_;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// The message for a record file whose length is not a whole number of notifications.
void warnTrailingBytes(const std::string& path, std::uint64_t size);

}  // namespace zq::tool
