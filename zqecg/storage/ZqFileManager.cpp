/*
 * Stores the notifications of a recording in a file and passes the finished file on. A write goes
 * through the manager, which opens the handle when needed, and the handle appends to the locked
 * file and undoes a partial write. Methods ending in Locked expect mutex_ to be held; the public
 * ones take it, and it is not recursive, so a public method must not be called with it held.
 * Ending a record uploads first and closes second. The tally, the flags and storeProblem_ belong
 * to one record and are reset together when the next begins.
 */
#include "zqecg/storage/ZqFileManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zqecg/pipeline/Frames.h"
#include "zqecg/platform/Log.h"
#include "zqecg/platform/Platform.h"
#include "zqecg/storage/RecordName.h"

namespace zq {
namespace {
std::string errnoText(int e) { return std::strerror(e); }

// Words for the error messages, so that a refusal names what stands in the record's place.
std::string fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}
}  // namespace

// ---- RecordFileHandle ----

Result<std::unique_ptr<RecordFileHandle>> RecordFileHandle::open(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO in the record's place must not hold the open (and the process) for
    // ever; it is refused below like anything else that is not a regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    // A link (through O_NOFOLLOW), a directory or a FIFO without a reader fails in open itself.
    // lstat then finds out what is there, without following a link, to give a clearer reason than
    // the errno text. errno is saved first because lstat may overwrite it.
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return Status::ioError("it is " + fileKind(st.st_mode) + ", not a regular file", e);
        return Status::ioError(errnoText(e), e);
    }
    struct stat st {};
    // Some things that are not regular files do open for writing, such as a FIFO that has a
    // reader, so the descriptor itself is checked as well.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Status::ioError("it is " + fileKind(st.st_mode) + ", not a regular file", 0);
    }
    // Regular: back to ordinary blocking writes.
    const int flags = ::fcntl(fd, F_GETFL);
    // Only the O_NONBLOCK bit is cleared; writing back a bare 0 would also drop O_APPEND.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        return Status::ioError(errnoText(e), e);
    }
    // One writer at a time: the lock goes with this open file and ends when it is closed (or
    // the process dies).
    int locked;
    do {
        // LOCK_NB makes a held lock fail at once instead of waiting for the other writer; only an
        // interrupting signal leads to another try.
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return Status::busy("another recording is writing this record file");
        return Status::ioError("cannot lock it: " + errnoText(e), e);
    }
    // The constructor is private, so std::make_unique could not call it. From here on the handle
    // owns fd and closes it.
    return std::unique_ptr<RecordFileHandle>(new RecordFileHandle(fd, path, static_cast<std::uint64_t>(st.st_size)));
}

RecordFileHandle::RecordFileHandle(int fd, std::filesystem::path path, std::uint64_t size)
    : fd_(fd), path_(std::move(path)), size_(size) {}

RecordFileHandle::~RecordFileHandle() {
    if (::close(fd_) != 0) log().error("record file {}: closing failed: {}", path_.string(), errnoText(errno));
}

// size_ grows only once all bytes are in, so during the loop it is still the length to return to.
// With size_ 640 and a 64-byte notification of which 20 bytes get written before the disk is full,
// done is 20 and the file is cut back to 640.
Status RecordFileHandle::writeData(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so it gets a text of its own and error number 0.
        // Treating it as a failure also keeps the loop from spinning.
        const int e = n < 0 ? errno : 0;
        const std::string why = n < 0 ? errnoText(e) : std::string("nothing could be written");
        // Cut a partly written notification off again: the file stays whole notifications.
        if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
            log().error("record file {}: cannot cut off a partly written notification: {}", path_.string(),
                        errnoText(errno));
        return Status::ioError(why, e);
    }
    size_ += bytes.size();
    return {};
}

Status RecordFileHandle::synchronize() {
    if (::fsync(fd_) != 0) return Status::ioError(errnoText(errno), errno);
    return {};
}

// ---- ZqFileManager ----

ZqFileManager::ZqFileManager(std::shared_ptr<AppDirectories> directories, std::shared_ptr<Clock> clock)
    : directories_(directories ? std::move(directories) : Platform::installed().directories),
      clock_(clock ? std::move(clock) : Platform::installed().clock) {}

ZqFileManager::~ZqFileManager() = default;

std::shared_ptr<ZqFileManager> ZqFileManager::ShareInstance() {
    static const std::shared_ptr<ZqFileManager> instance = std::make_shared<ZqFileManager>();
    return instance;
}

// Returns a shared_ptr copied under the lock, so the uploader stays alive for the caller even if
// it is replaced meanwhile.
std::shared_ptr<RecordUploader> ZqFileManager::uploader() const {
    std::lock_guard lock(mutex_);
    return uploader_;
}

void ZqFileManager::setUploader(std::shared_ptr<RecordUploader> uploader) {
    std::lock_guard lock(mutex_);
    uploader_ = std::move(uploader);
}

void ZqFileManager::setFileName(const std::string& name) {
    std::lock_guard lock(mutex_);
    fileName_ = name;
    // Comes before the name check because it clears storeProblem_ and nameRefusalLogged_, which a
    // refusal then sets. A handle that is already open is left alone: writes go on into that file
    // until clearFile, and the new name counts from the next opening.
    beginRecordLocked();
    if (const Status named = checkRecordName(name); !named.ok()) {
        log().error("record file: the record name is refused ({}); nothing of this recording is stored", named.message());
        nameRefusalLogged_ = true;
        storeProblem_ = "the record name is refused (" + named.message() + ")";
    }
}

void ZqFileManager::beginRecordLocked() {
    // A new record: its own tally, its own chance to open the file.
    if (tally_.lostNotifications != lostLogged_) reportLossLocked();
    tally_ = {};
    lostLogged_ = 0;
    recordEnded_ = false;
    busyRefused_ = false;
    nameRefusalLogged_ = false;
    openFailureLogged_ = false;
    storeProblem_.reset();
}

std::string ZqFileManager::fileName() {
    std::lock_guard lock(mutex_);
    return fileNameLocked();
}

// Once made up, the name stays: ending a record does not reset it. Without a new setFileName, the
// next record therefore continues the same file.
std::string ZqFileManager::fileNameLocked() {
    if (!fileName_) {
        // The calendar year (%Y), not the week-based one: records of 28 to 31 December carry
        // their own year.
        std::string now = clock_->formatNow(timefmt::kCompact);
        log().info("currentTimeString =  {}", now);
        fileName_ = std::move(now);
    }
    return *fileName_;
}

std::string ZqFileManager::getCurrentTimes() {
    std::string now = clock_->formatNow(timefmt::kCompact);
    log().info("currentTimeString =  {}", now);
    return now;
}

// Checks the name on each call but logs a refusal once per record, as this runs again for each
// notification while no file is open.
std::optional<std::filesystem::path> ZqFileManager::pathLocked() {
    const std::string name = fileNameLocked();
    if (const Status named = checkRecordName(name); !named.ok()) {
        if (!nameRefusalLogged_) {
            log().error("record file: the record name is refused ({}); nothing of this recording is stored",
                        named.message());
            nameRefusalLogged_ = true;
        }
        storeProblem_ = "the record name is refused (" + named.message() + ")";
        return std::nullopt;
    }
    return zq::recordFilePath(directories_->documentsDirectory(), name);
}

std::optional<std::filesystem::path> ZqFileManager::recordFilePath() {
    std::lock_guard lock(mutex_);
    return pathLocked();
}

// Gives the open handle or tries to open one, so a failed opening is repeated at the next call. A
// Busy file is the exception: busyRefused_ blocks further tries until beginRecordLocked, because
// joining in once the other writer has finished would append part of this recording to that one's
// file.
RecordFileHandle* ZqFileManager::handleLocked() {
    if (handle_) return handle_.get();
    if (busyRefused_) return nullptr;  // another writer's record: not mixed into, not retried
    auto path = pathLocked();
    if (!path) return nullptr;
    auto opened = RecordFileHandle::open(*path);
    if (!opened.ok()) {
        const std::string& why = opened.status().message();
        storeProblem_ = why;
        if (opened.status().code() == StatusCode::Busy) {
            busyRefused_ = true;
            log().error("record file {}: refused: {}; nothing of this recording is stored in it", path->string(), why);
        } else if (!openFailureLogged_) {
            // Logged for the first failure only; opening is retried with each notification, and a
            // line for each would flood the log.
            log().error("record file {}: cannot open it ({}); notifications are not stored until it can be opened",
                        path->string(), why);
            openFailureLogged_ = true;
        }
        return nullptr;
    }
    handle_ = std::move(opened).value();
    openFailureLogged_ = false;
    storeProblem_.reset();
    return handle_.get();
}

// The manager keeps ownership: clearFile destroys the handle, after which the pointer must not be
// used. Calls made through it are not covered by mutex_.
RecordFileHandle* ZqFileManager::statusOriFileWrite() {
    std::lock_guard lock(mutex_);
    return handleLocked();
}

void ZqFileManager::writeData(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // The first write after endRecord starts the next record. This has to precede handleLocked,
    // since it lifts a Busy refusal and so allows a new try at opening.
    if (recordEnded_) beginRecordLocked();
    RecordFileHandle* h = handleLocked();
    if (!h) {
        ++tally_.lostNotifications;
        return;
    }
    // The handle stays open after a failed write, so the next notification is simply tried again.
    if (const Status written = h->writeData(bytes); !written.ok()) {
        ++tally_.lostNotifications;
        storeProblem_ = "cannot write: " + written.message();
        if (!writeFailing_) {
            log().error("record file {}: cannot write ({}); notifications are lost until writing works again",
                        h->path().string(), written.message());
            writeFailing_ = true;
        }
        return;
    }
    ++tally_.storedNotifications;
    // Only notifications made of whole frames count here: 128 bytes add two frames, 45 bytes add
    // none, though they still count as a stored notification.
    if (bytes.size() % kDeviceFrameBytes == 0) tally_.storedFrames += bytes.size() / kDeviceFrameBytes;
    // First success after a run of failures: the loss is now complete and can be logged as one
    // number.
    if (writeFailing_) {
        writeFailing_ = false;
        reportLossLocked();
    }
}

// Logs only what is new since the last report: with 7 lost and 4 already reported it says 3, then
// moves lostLogged_ up to 7. Calling it again without a new loss does nothing.
void ZqFileManager::reportLossLocked() {
    if (tally_.lostNotifications == lostLogged_) return;
    log().error("record file {}: {} notifications of this record could not be stored",
                fileName_ ? *fileName_ : std::string(), tally_.lostNotifications - lostLogged_);
    lostLogged_ = tally_.lostNotifications;
}

ZqFileManager::RecordTally ZqFileManager::recordTally() const {
    std::lock_guard lock(mutex_);
    return tally_;
}

std::uint64_t ZqFileManager::lostNotifications() const {
    std::lock_guard lock(mutex_);
    return tally_.lostNotifications;
}

std::optional<std::string> ZqFileManager::storeProblem() const {
    std::lock_guard lock(mutex_);
    return storeProblem_;
}

// Takes no lock itself, since each of the three calls takes its own. The upload must come before
// clearFile because it syncs through the handle that is still open. Asking for the name settles
// one from the clock if none was set.
void ZqFileManager::endRecord() {
    if (!fileName().empty()) upLoadFile();
    clearFile();
}

// Works in two steps: under the lock it checks, syncs and copies what the uploader needs, then it
// calls the uploader with the lock released. The copies keep a setFileName or setUploader on
// another thread from changing the arguments midway.
void ZqFileManager::upLoadFile() {
    std::shared_ptr<RecordUploader> uploader;
    std::filesystem::path path;
    std::string name;
    {
        std::lock_guard lock(mutex_);
        if (busyRefused_) return;  // another recording's file: not ours to hand on
        auto p = pathLocked();
        // With the error_code form, a missing file ends in this return and not in an exception.
        std::error_code ec;
        // Nothing stored: nothing to upload. A link is not followed to a file elsewhere.
        if (!p || !std::filesystem::is_regular_file(std::filesystem::symlink_status(*p, ec))) return;
        // Everything written is on disk before the file is handed on.
        if (handle_) {
            // A failed sync is logged but does not stop the upload.
            if (const Status synced = handle_->synchronize(); !synced.ok())
                log().error("record file {}: cannot make it durable: {}", p->string(), synced.message());
        }
        uploader = uploader_;
        path = *p;
        name = *fileName_;
    }
    if (!uploader) {
        log().debug("record file {}: no uploader; the record stays where it is", path.string());
        return;
    }
    uploader->uploadObjectAsyncWithFilePath(path, name);
}

void ZqFileManager::clearFile() {
    // Declared outside the locked block so that the file is closed, and its flock released, after
    // mutex_ is free; other threads do not wait for the close.
    std::unique_ptr<RecordFileHandle> closing;
    {
        std::lock_guard lock(mutex_);
        handleLocked();  // an empty record still leaves its (empty) file
        if (handle_) {
            if (const Status synced = handle_->synchronize(); !synced.ok())
                log().error("record file {}: cannot make it durable: {}", handle_->path().string(), synced.message());
        }
        reportLossLocked();
        // Moving the handle out leaves handle_ null, so the next write opens a file afresh.
        closing = std::move(handle_);
        writeFailing_ = false;
        // The tally stays for the host's summary; the next record starts its own.
        recordEnded_ = true;
    }
}

}  // namespace zq
