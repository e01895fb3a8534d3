/*
 * Wraps a non-blocking flock in a movable value that releases it on destruction. Both ways of
 * acquiring share one attempt, which opens the file afresh, and differ when the lock is held
 * elsewhere: one returns empty, the other polls. Other failures yield a value with descriptor -1,
 * so the caller still proceeds.
 */
#include "zqecg/upload/UploadLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "zqecg/platform/Log.h"

namespace zq {
namespace {

enum class Try { Taken, Held, NoFile };

// Leaves fd open only for Taken; for Held and NoFile it is -1.
Try tryUploadLock(const std::filesystem::path& file, int& fd) {
    std::error_code ec;
    // ec is ignored because a directory that could not be made shows up as the open failing.
    std::filesystem::create_directories(file.parent_path(), ec);
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        log().warn("upload lock {}: cannot open it ({}); going on without it", file.string(), std::strerror(err));
        return Try::NoFile;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return Try::Taken;
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    fd = -1;
    if (err == EWOULDBLOCK) return Try::Held;
    log().warn("upload lock {}: cannot lock it ({}); going on without it", file.string(), std::strerror(err));
    return Try::NoFile;
}

}  // namespace

std::filesystem::path UploadLock::pathIn(const std::filesystem::path& preferencesDirectory) {
    return preferencesDirectory / "upload.lock";
}

std::optional<UploadLock> UploadLock::tryAcquire(const std::filesystem::path& lockFile) {
    int fd = -1;
    if (tryUploadLock(lockFile, fd) == Try::Held) return std::nullopt;
    return UploadLock(fd);
}

std::optional<UploadLock> UploadLock::acquire(const std::filesystem::path& lockFile,
                                              const std::function<bool()>& giveUp,
                                              const std::function<void()>& onWait) {
    bool said = false;
    for (;;) {
        int fd = -1;
        if (tryUploadLock(lockFile, fd) != Try::Held) return UploadLock(fd);
        if (!said && onWait) onWait();
        said = true;
        // Asked only after a failed try, so a free lock is taken even when giveUp would answer
        // true.
        if (giveUp && giveUp()) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The source gives up its descriptor; otherwise its destructor would close it and release the lock
// just moved.
UploadLock::UploadLock(UploadLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

UploadLock& UploadLock::operator=(UploadLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UploadLock::~UploadLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor of the open file releases the flock
}

}  // namespace zq
