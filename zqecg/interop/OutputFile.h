#pragma once
// OutputFile: a file written so that a failure never leaves a half-written result behind.
// A regular file (or a new one) is written under a temporary name in the same directory and
// renamed over the target by commit(), after every write, the flush and the close succeeded;
// a target that exists and is not a regular file (a device such as /dev/full, a pipe) is
// written in place, every write checked. Without commit() the temporary file is removed.
// Every failure throws std::runtime_error naming the file and the system's reason.
//
// Not copyable; one thread at a time.
#include <cstdio>
#include <filesystem>
#include <span>
#include <string_view>

#include "zqecg/platform/AtomicFile.h"

namespace zq::interop {

class OutputFile {
public:
    explicit OutputFile(std::filesystem::path target);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    // Flushes, syncs and closes, then puts the file in place. Writing after commit is an error.
    void commit();

    const std::filesystem::path& target() const { return target_; }

private:
    [[noreturn]] void fail();
    std::filesystem::path target_;
    AtomicFile file_;
};

// Checks a write to standard output (or any stream): throws std::runtime_error naming `name`.
void checkedWrite(std::FILE* stream, std::string_view text, const char* name = "standard output");
// Flushes a stream and throws std::runtime_error naming `name` when that or an earlier write failed.
void checkedFlush(std::FILE* stream, const char* name = "standard output");

}  // namespace zq::interop
