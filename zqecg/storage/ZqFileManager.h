#pragma once
// ZqFileManager: the record file of the current recording. The processor writes each stored
// notification through it (it is the processor's RecordDataSink); at the end of a recording it
// hands the file to the uploader and closes it.
//
// Record files are documents/NAME.bin, NAME being the record name (setFileName; by default
// the local time "YYYYMMddHHmmss" when the name is first asked for, with the calendar year).
// The file is opened lazily on the first write of a recording (created if missing, continued
// at its end: a record file is never truncated or deleted). Every notification reaches the
// file with its own write(2) before writeData returns, so a crash of the process loses at most
// the notification being written.
//
// One writer per record file: the open file holds an exclusive advisory lock (flock) until
// the record ends, so a second process (or a second manager) that opens the same record while
// it is being written is refused: logged, and nothing of its recording goes into that file
// (its notifications count as lost) until a new record begins. Only a regular file is ever
// appended to: a symbolic link, a directory, a FIFO or a device in the record's place is
// refused (the open does not block on a FIFO).
//
// Failures never stop a session and never leave a notification half written:
//  - a record name that is not a safe file name (see RecordName.h) is refused: logged, nothing
//    is stored under it and nothing is uploaded;
//  - a file that cannot be opened (unwritable directory, ...) is logged once; opening is tried
//    again at the next write (a file locked by another writer: not before a new record);
//  - a write that fails (disk full, file-size limit: a host should ignore SIGXFSZ) is logged,
//    the part of the notification that got written is cut off again, so the file stays whole
//    notifications, and later writes are tried as they come; how many notifications were lost
//    is logged when writing works again or the record ends.
// recordTally() says what the current record stored and lost; it is kept after the record ends
// (for the host's summary) until the next record begins (setFileName, or the first write after
// endRecord).
//
// Threading: safe from any thread (one lock); the uploader is called outside the lock, so it
// may call back into the manager. Not copyable.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "zqecg/pipeline/ZqBleQueues.h"
#include "zqecg/platform/AppDirectories.h"
#include "zqecg/platform/Clock.h"
#include "zqecg/platform/Status.h"
#include "zqecg/storage/RecordUploader.h"

namespace zq {

// An open record file: appends whole notifications.
class RecordFileHandle {
public:
    // Opens path for appending, creating it (mode 0600) if missing, and takes the exclusive
    // lock on it. Only a regular file (not a symbolic link, and without blocking on a FIFO).
    // On failure the Status says why: Busy when another writer holds the lock, Io otherwise.
    static Result<std::unique_ptr<RecordFileHandle>> open(const std::filesystem::path& path);
    ~RecordFileHandle();
    RecordFileHandle(const RecordFileHandle&) = delete;
    RecordFileHandle& operator=(const RecordFileHandle&) = delete;

    // Appends bytes with one write (repeated only for a short write). On failure the bytes
    // that got written are cut off again and the Status (Io) says why.
    Status writeData(std::span<const std::uint8_t> bytes);
    // Makes what was written durable (fsync).
    Status synchronize();
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }

private:
    RecordFileHandle(int fd, std::filesystem::path path, std::uint64_t size);
    int fd_;
    std::filesystem::path path_;
    std::uint64_t size_;
};

class ZqFileManager final : public RecordDataSink {
public:
    // Record files in directories' documents directory, the default name from clock. Null
    // arguments take the installed Platform's.
    explicit ZqFileManager(std::shared_ptr<AppDirectories> directories = nullptr,
                           std::shared_ptr<Clock> clock = nullptr);
    ~ZqFileManager() override;
    ZqFileManager(const ZqFileManager&) = delete;
    ZqFileManager& operator=(const ZqFileManager&) = delete;

    // The process's manager, created on first use from the installed Platform.
    static std::shared_ptr<ZqFileManager> ShareInstance();

    // Where finished records go (none: they stay in the documents directory).
    void setUploader(std::shared_ptr<RecordUploader> uploader);
    std::shared_ptr<RecordUploader> uploader() const;

    // The record name of the next file opened. A name that is not a safe file name is kept
    // (it is what the recording is called) but refused for files: logged, nothing stored.
    void setFileName(const std::string& name);
    // The record name; the first time, without a name set, the current local time.
    std::string fileName() override;
    // The open record file, opened now if it is not (nullptr when it cannot be).
    RecordFileHandle* statusOriFileWrite();
    // documents/NAME.bin of the current name; nullopt when the name is refused.
    std::optional<std::filesystem::path> recordFilePath();

    // RecordDataSink: appends a notification to the record file.
    void writeData(std::span<const std::uint8_t> bytes) override;
    // Ends the record: hands the file to the uploader if it exists (and the name is not
    // empty), then closes it (an empty record leaves an empty file and uploads nothing).
    void endRecord() override;
    // Hands the current record file to the uploader if it exists.
    void upLoadFile();
    // Closes the record file (created empty now if nothing was written) and forgets it.
    void clearFile();
    // The current local time "YYYYMMddHHmmss" (calendar year); logged.
    std::string getCurrentTimes();

    // What the current record stored and lost so far (after endRecord: the record just ended,
    // until the next one begins).
    struct RecordTally {
        std::uint64_t storedNotifications = 0;
        std::uint64_t storedFrames = 0;       // 64-byte device frames among the stored bytes
        std::uint64_t lostNotifications = 0;  // could not be stored (no file, a failed write, refused)
    };
    RecordTally recordTally() const;
    // Notifications of the current record that could not be stored so far (as in recordTally).
    std::uint64_t lostNotifications() const;
    // Why the current record's notifications were last not stored: a refused name, another
    // writer, not a regular file, a failed write (disk full, ...); nullopt while nothing failed.
    // Cleared when the file opens again, kept across a failed write until the next record.
    std::optional<std::string> storeProblem() const;

private:
    std::string fileNameLocked();
    RecordFileHandle* handleLocked();
    std::optional<std::filesystem::path> pathLocked();
    void reportLossLocked();
    void beginRecordLocked();

    const std::shared_ptr<AppDirectories> directories_;
    const std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<RecordUploader> uploader_;
    std::optional<std::string> fileName_;
    std::unique_ptr<RecordFileHandle> handle_;
    bool openFailureLogged_ = false;
    bool nameRefusalLogged_ = false;
    bool writeFailing_ = false;
    bool busyRefused_ = false;     // another writer holds the file: refused until a new record
    bool recordEnded_ = false;     // endRecord ran; the tally is that record's until the next
    std::optional<std::string> storeProblem_;
    RecordTally tally_;
    std::uint64_t lostLogged_ = 0; // of the lost notifications, already reported
};

}  // namespace zq
