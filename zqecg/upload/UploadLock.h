#pragma once
// UploadLock: one uploader at a time per home. Every piece of work on the pending lists (a
// retry chain, the put and report of one record) runs holding an exclusive advisory lock
// (flock) on "<preferences>/upload.lock", across processes and across the uploaders of one
// process (each lock is its own open file). So no entry is put or reported by two at once,
// and an entry leaves its list while the work that did it still holds the lock.
//
// Where the lock file cannot be made (a read-only directory), the work goes on without it;
// that is logged once per lock attempt.
//
// Threading: a held lock is a value owned by one thread at a time; acquiring is safe from any
// thread. Not copyable; movable.
#include <filesystem>
#include <functional>
#include <optional>

namespace zq {

class UploadLock {
public:
    // The lock file of the home whose user defaults live in preferencesDirectory.
    static std::filesystem::path pathIn(const std::filesystem::path& preferencesDirectory);

    // Takes the lock now, or nullopt when another holds it.
    static std::optional<UploadLock> tryAcquire(const std::filesystem::path& lockFile);
    // Waits for the lock, trying every 50 ms, until it is taken (the lock) or giveUp answers
    // true (nullopt). onWait, when given, is called once, when the first try finds it held.
    static std::optional<UploadLock> acquire(const std::filesystem::path& lockFile, const std::function<bool()>& giveUp,
                                             const std::function<void()>& onWait = {});

    UploadLock(UploadLock&& other) noexcept;
    UploadLock& operator=(UploadLock&& other) noexcept;
    UploadLock(const UploadLock&) = delete;
    UploadLock& operator=(const UploadLock&) = delete;
    ~UploadLock();

private:
    explicit UploadLock(int fd) : fd_(fd) {}
    int fd_ = -1;  // -1: no lock file could be made; the work goes on unlocked
};

}  // namespace zq
