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
// Failures never stop a session and never leave a notification half written:
//  - a record name that is not a safe file name (see RecordName.h) is refused: logged, nothing
//    is stored under it and nothing is uploaded;
//  - a file that cannot be opened (unwritable directory, ...) is logged once; opening is tried
//    again at the next write;
//  - a write that fails (disk full, file-size limit: a host should ignore SIGXFSZ) is logged,
//    the part of the notification that got written is cut off again, so the file stays whole
//    notifications, and later writes are tried as they come; how many notifications were lost
//    is logged when writing works again or the record ends.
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
#include "zqecg/storage/RecordUploader.h"

namespace zq {

// An open record file: appends whole notifications.
class RecordFileHandle {
public:
    // Opens path for appending, creating it (mode 0600) if missing. Not a symbolic link, and
    // a regular file. nullptr with the reason in why when that fails.
    static std::unique_ptr<RecordFileHandle> open(const std::filesystem::path& path, std::string& why);
    ~RecordFileHandle();
    RecordFileHandle(const RecordFileHandle&) = delete;
    RecordFileHandle& operator=(const RecordFileHandle&) = delete;

    // Appends bytes with one write (repeated only for a short write). On failure the bytes
    // that got written are cut off again and the reason is returned.
    std::optional<std::string> writeData(std::span<const std::uint8_t> bytes);
    // Makes what was written durable (fsync); the reason on failure.
    std::optional<std::string> synchronize();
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

    // Notifications of the current record that could not be stored so far.
    std::uint64_t lostNotifications() const;

private:
    std::string fileNameLocked();
    RecordFileHandle* handleLocked();
    std::optional<std::filesystem::path> pathLocked();
    void reportLossLocked();

    const std::shared_ptr<AppDirectories> directories_;
    const std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::shared_ptr<RecordUploader> uploader_;
    std::optional<std::string> fileName_;
    std::unique_ptr<RecordFileHandle> handle_;
    bool openFailureLogged_ = false;
    bool nameRefusalLogged_ = false;
    bool writeFailing_ = false;
    std::uint64_t lost_ = 0;       // notifications of this record not stored
    std::uint64_t lostLogged_ = 0; // of those, already reported
};

}  // namespace zq
