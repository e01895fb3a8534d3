#pragma once
// AtomicFile: the kit's one writer of files, for everything the kit and the tool write (record
// archives, settings, user defaults, the interop outputs, the tool's outputs, pictures and
// reports). A file replaces its target whole or not at all. It is written under a
// temporary name in the target's own directory (".NAME<tag>XXXXXX", unique, created 0600), every
// write checked; commit() flushes, syncs (unless told not to), closes and renames it over the
// target. A file that is not committed — a failed step, or the object destroyed first — has its temporary
// removed, and the target is left as it was.
//
// Where a library writes the file by name itself (Cairo, minizip, EDFlib), it writes
// temporaryPath() and commit() puts that in place; the descriptor the helper holds then only
// serves for the sync.
//
// A target that exists and is not a regular file (a device such as /dev/full, a pipe) cannot
// be renamed over: with writeNonRegularInPlace it is written in place, every write checked and
// nothing synced; otherwise it is treated like any target (the rename replaces it, or fails).
//
// Errors: nothing throws. Each operation returns a Status (see Status.h); the first step that
// fails is kept, status() and every operation after it return it, and the temporary is removed
// at once. Its message reads "TARGET: cannot create: reason" ("cannot open" for a target written
// in place, "is a directory"), "TARGET: write error: reason" (a write, the sync or the close) or
// "TARGET: cannot put in place: reason"; failure() gives the step and errno to callers that
// word their own messages.
//
// Writes are buffered (64 KiB); a write larger than the buffer goes straight to the file.
//
// Movable, not copyable; one thread at a time.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zqecg/platform/Status.h"

namespace zq {

// How an AtomicFile names, writes and puts its file in place.
struct AtomicFileOptions {
    // Between the target's name and the unique part of the temporary's name.
    std::string tag = ".tmp-";
    // The finished file's mode; none: the existing target's mode (keepTargetMode) or that of
    // a new file, 0666 less the umask.
    std::optional<mode_t> mode;
    bool keepTargetMode = false;
    bool writeNonRegularInPlace = false;
    bool sync = true;  // fsync the file before the rename
    // The caller's library writes temporaryPath() by name; write() is not used.
    bool writtenByName = false;
    // commit() leaves the descriptor open for takeDescriptor() (the file's identity).
    bool keepDescriptorOpen = false;

    // An output a command or the kit writes by name: ".partial-" temporaries, the mode of a new
    // file whatever the old one had, a device or a pipe written in place.
    static AtomicFileOptions forOutput();
};

class AtomicFile {
public:
    enum class Step { Create, Write, Sync, Close, Rename };

    struct Failure {
        Step step = Step::Create;
        int error = 0;  // errno
        // "create", "write", "sync", "close", "rename".
        const char* stepName() const;
        // The system's text for error (EIO's when it is 0).
        std::string reason() const;
    };

    using Options = AtomicFileOptions;

    // Creates the temporary (or opens a non-regular target in place). Check status().
    explicit AtomicFile(std::filesystem::path target, Options options = {});
    ~AtomicFile();
    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    Status write(std::span<const std::uint8_t> bytes);
    Status write(std::string_view text);
    // Writes the buffered bytes out (not a sync).
    Status flush();
    // Writes out, syncs and closes the file, checking each step, without putting it in place
    // (commit does it too; finishing several files first finds every failure before any of
    // them replaces its target).
    Status finish();
    // finish(), then the rename: ok when the target holds the file. A second commit does
    // nothing and returns what the first did.
    Status commit();
    // Closes and removes the temporary now, leaving the target as it was (a file written in
    // place keeps what was written).
    void discard() noexcept;

    // Ok, or the first failure.
    Status status() const;
    const std::optional<Failure>& failure() const { return failure_; }
    bool committed() const { return committed_; }
    const std::filesystem::path& target() const { return target_; }
    // The temporary file; empty when writing in place, after commit or discard.
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    // The path being written: the temporary, or the target itself when written in place.
    const std::filesystem::path& writePath() const { return inPlace_ ? target_ : temporary_; }
    bool inPlace() const { return inPlace_; }
    // Hands the open descriptor over (-1 when there is none); the caller closes it.
    int takeDescriptor() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // The mode a new file gets here: 0666 less the process's umask (read once: the umask can
    // only be read by setting it, which must not race with another thread creating a file).
    static mode_t newFileMode();
    // Syncs a directory, so that a rename in it survives a crash ("DIR: cannot sync: reason").
    static Status syncDirectory(const std::filesystem::path& directory);

private:
    Status fail(Step step, int error);
    Status writeOut(const std::uint8_t* data, std::size_t size);
    void closeDescriptor() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    Options options_;
    int fd_ = -1;
    bool inPlace_ = false;
    bool finished_ = false;
    bool committed_ = false;
    std::optional<Failure> failure_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace zq
