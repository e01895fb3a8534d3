#pragma once
// JsonFileKeyValueStore: the persistent user defaults, one JSON object in one file per
// application, shared safely by every process that uses the same file (a host application,
// `zqecg record`, `zqecg pending --retry`, ...).
//
// Writing: every change is one read-modify-write under an exclusive advisory lock (flock) on
// "<file>.lock" beside the file, held across processes: the file is read again under the
// lock, the change is applied to what is there, and the whole object is written out: to a
// temporary file in the same directory (mode 0600; an AtomicFile), fsync, rename over the file, fsync of the
// directory. Changes made by other processes are therefore kept, and a reader, or a crash at
// any moment, sees either the old or the new file, whole. The file always ends up with mode
// 0600, whatever the umask and whatever mode it had before. The lock file stays beside the
// store (removing it would let two writers hold two different locks).
//
// Reading: a read looks at the file's identity (inode, size, modification and change time;
// one stat call) and reads the file again only when another writer has replaced it, so reads
// see every change another process has committed and cost next to nothing otherwise.
//
// Opening: temporary files that a writer killed in the middle of a write left behind are
// removed. Temporaries are created only under the exclusive lock, so once the opening store
// holds it, every temporary that is there belongs to a writer that is gone.
//
// A file that exists but cannot be used (unparsable, not a JSON object, nested deeper than
// kMaxJsonDepth levels, unreadable) is never
// overwritten: it is renamed aside to "<name>.damaged-<UTC time>" and the error is logged.
// Found when the store opens, the store starts empty; found later by a writer, the store keeps
// the values it had read before and writes them out with the change. If the file cannot even
// be moved aside, the store keeps working in memory and does not write the file at all
// (logged). A failed write is logged, the change stays in memory (and is applied again on top
// of what other processes write meanwhile), and the next change or synchronize() writes again.
// A value nested deeper than kMaxJsonDepth is not stored (logged). Values are copied without
// recursion. Nothing here throws.
//
// One store per file per process: open() hands out the store already open on the same file
// (whatever the path spelling) rather than a second one. The store is safe for concurrent use
// from several threads; each operation is atomic with respect to the others, in this process
// and in the others.
#include "zqecg/platform/KeyValueStore.h"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace zq {

class JsonFileKeyValueStore final : public KeyValueStore {
public:
    // The process's store on file: the one already open on it, or a new one that loads the
    // file (missing: starts empty; its directory is created on the first write).
    static std::shared_ptr<JsonFileKeyValueStore> open(const std::filesystem::path& file);
    ~JsonFileKeyValueStore() override;

    std::optional<nlohmann::json> objectForKey(const std::string& key) const override;
    void setObject(const nlohmann::json& value, const std::string& key) override;
    void removeObjectForKey(const std::string& key) override;
    void updateObject(const std::string& key,
                      const std::function<void(std::optional<nlohmann::json>&)>& fn) override;
    nlohmann::json snapshot() const override;
    // Writes the changes that a failed write left in memory. True when the file holds every
    // change made through this store; false when writing failed again or the store cannot
    // write its file.
    bool synchronize() override;

    const std::filesystem::path& path() const { return file_; }
    std::filesystem::path lockPath() const;
    // False when the file was unusable and could not be moved aside: changes stay in memory.
    bool persists() const;

private:
    explicit JsonFileKeyValueStore(std::filesystem::path file);

    // Which file the values in memory come from. The descriptor keeps that inode alive, so a
    // later file can never show up with the same inode number.
    struct FileIdentity {
        bool exists = false;
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtimeNs = 0, ctimeNs = 0;
    };
    class ExclusiveLock;

    // All of these run with mutex_ held.
    void change(const std::string& key,
                const std::function<void(std::optional<nlohmann::json>&)>& fn);
    bool openLockFile(bool createDirectory);
    bool ensureDirectory();
    void removeStaleTemporaries();
    void loadUnderLock(bool opening);
    void refreshIfReplaced() const;
    void applyPending() const;
    bool writeLocked();
    void setLoaded(int fd) const;
    void forgetLoaded() const;

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable nlohmann::json fileValues_ = nlohmann::json::object();  // as last read or written
    mutable nlohmann::json values_ = nlohmann::json::object();      // fileValues_ + pending_
    mutable FileIdentity loaded_;
    std::map<std::string, std::optional<nlohmann::json>> pending_;  // not yet on disk
    bool persists_ = true;
    int lockFd_ = -1;
    pid_t lockPid_ = 0;  // the process that opened lockFd_ (a forked child opens its own)
    bool warnedNoLock_ = false;
};

}  // namespace zq
