#pragma once
// Outputs of the zqecg commands. Every write is checked, and so are the final flush, sync and
// close: a failure throws std::runtime_error naming the output and the system's reason, and the
// command exits non-zero. A file output is written under a temporary name in its own directory
// and renamed over the target only once complete, so a failed or refused command leaves an
// existing file as it was and never a half-written one. An output that is not a regular file
// (a terminal, a pipe, /dev/full) is written in place; standard output is "" or "-".
//
// An output is refused when it is one of the command's inputs (same device and inode, whatever
// the path's spelling, hard links and symbolic links included).
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zqecg/platform/AtomicFile.h"
#include "zqecg/platform/Status.h"

namespace zq::tool {

// The library's failures in a command: thrown as std::runtime_error with the Status's message,
// which the tool prints after "zqecg: " (exit 1).
inline void throwIfFailed(const Status& status) {
    if (!status.ok()) throw std::runtime_error(status.message());
}
template <typename T>
T valueOrThrow(Result<T>&& result) {
    throwIfFailed(result.status());
    return std::move(result).value();
}

// Checks a write to standard output (or any stream): throws std::runtime_error
// "NAME: write error: reason".
void checkedWrite(std::FILE* stream, std::string_view text, const char* name = "standard output");
// Flushes a stream and throws as checkedWrite does when that or an earlier write failed.
void checkedFlush(std::FILE* stream, const char* name = "standard output");

// printf to standard output for the commands that print a listing there; a failed write throws
// std::runtime_error (the command exits 1).
template <typename... Args>
void printStdout(const char* format, Args... args) {
    if constexpr (sizeof...(args) == 0) std::fputs(format, stdout); else std::printf(format, args...);
    if (std::ferror(stdout)) throw std::runtime_error("cannot write standard output");
}

// Which file a path or descriptor is: device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The identity of an existing file (following symbolic links) in id; false when there is none.
bool fileIdOf(const std::filesystem::path& path, FileId& id);

// A command's inputs, for the check of its outputs: the identities of those of paths that exist.
std::vector<FileId> fileIdsOf(std::span<const std::filesystem::path> paths);
// The files a WFDB record (a path without extension) is read from: its header, the signal files
// the header names and the annotation files record.ANNOTATOR of the annotators given. A header
// that cannot be read adds only itself (reading the record reports it).
std::vector<FileId> wfdbRecordInputs(const std::string& record, std::span<const std::string> annotators = {});
// The same for every record of a list.
std::vector<FileId> wfdbRecordInputs(std::span<const std::string> records, std::span<const std::string> annotators);
// Throws "PATH is an input of this command: refusing to write over it" when the output path
// ("" or "-": standard output) is one of inputs. CheckedOutput does this itself; this is for
// outputs that a library writes by name.
void refuseInput(const std::string& output, std::span<const FileId> inputs);

class CheckedOutput {
public:
    // Written through write/print. `path` "" or "-": standard output. Throws when the output is
    // one of `inputs` or cannot be created.
    explicit CheckedOutput(const std::string& path, std::span<const FileId> inputs = {});

    // For a library that writes a file by name itself (EDFlib): it writes stagingPath(), and
    // commit() moves that into place (or copies it into a target that is not a regular file).
    static CheckedOutput forLibrary(const std::string& path, std::span<const FileId> inputs = {});

    CheckedOutput(const CheckedOutput&) = delete;
    CheckedOutput& operator=(const CheckedOutput&) = delete;
    CheckedOutput(CheckedOutput&& other) noexcept;
    CheckedOutput& operator=(CheckedOutput&&) = delete;
    // Not committed: the temporary file is removed and the target left as it was.
    ~CheckedOutput();

    void write(const void* data, std::size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Flushes, syncs and closes the temporary file, checking each step (commit does it too;
    // call it first to find every failure of several outputs before any is put in place).
    void finish();
    // finish(), then the temporary file takes the target's name.
    void commit();

    // The path as given ("standard output" for stdout), for messages.
    const std::string& name() const { return name_; }
    // Where the library of forLibrary writes.
    const std::filesystem::path& stagingPath() const { return staging_; }
    // The file the output ends in (symbolic links resolved); empty for standard output.
    const std::filesystem::path& target() const { return target_; }

private:
    enum class Mode { Stdout, Direct, Staged, LibraryStaged, LibraryCopy };
    CheckedOutput() = default;
    void open(const std::string& path, std::span<const FileId> inputs, bool forLibrary);
    [[noreturn]] void fail(const char* what, int error);
    [[noreturn]] void failFile();
    void discard() noexcept;

    Mode mode_ = Mode::Stdout;
    std::string name_;
    std::filesystem::path target_;
    std::filesystem::path staging_;  // the temporary file, when there is one (signal-time removal)
    std::optional<AtomicFile> file_;  // Direct, Staged and LibraryStaged
    bool finished_ = false;
    bool committed_ = false;
};

// Throws when the two outputs would end in the same file.
void refuseSameOutput(const std::string& a, const std::string& b, const char* aName, const char* bName);

}  // namespace zq::tool
