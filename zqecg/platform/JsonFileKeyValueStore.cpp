#include "zqecg/platform/JsonFileKeyValueStore.h"

#include "zqecg/platform/AtomicFile.h"
#include "zqecg/platform/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zq {
namespace fs = std::filesystem;

namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

fs::path storeDirectoryOf(const fs::path& file) {
    fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Reads the whole file and hands over its open descriptor (fdOut, -1 on failure). Returns 0,
// ENOENT or ENOTDIR when there is no such file, or another errno value.
int readFile(const fs::path& file, std::string& out, int& fdOut) {
    fdOut = -1;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return EISDIR;  // a directory or device where the file should be
    }
    out.clear();
    char buf[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return err;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    fdOut = fd;
    return 0;
}

// The kit's values are dictionaries of text a few levels deep; far deeper nesting is damage
// (and would exhaust the stack of whatever walks it recursively: nlohmann's copy, dump, ==).
constexpr std::size_t kMaxJsonDepth = 64;

// How deeply JSON text nests its arrays and objects (brackets outside strings); stops counting
// past limit. Text that is not JSON is left to the parser.
std::size_t textNesting(const std::string& text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// How deeply a value nests (a scalar is 0), without recursion; stops counting past limit.
std::size_t valueNesting(const nlohmann::json& value, std::size_t limit) {
    std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 0}};
    std::size_t deepest = 0;
    while (!todo.empty() && deepest <= limit) {
        const auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// A deep copy without recursion (nlohmann's copy constructor recurses once per level).
nlohmann::json copyJson(const nlohmann::json& from) {
    if (!from.is_structured()) return from;
    nlohmann::json root = from.is_object() ? nlohmann::json::object() : nlohmann::json::array();
    std::vector<std::pair<const nlohmann::json*, nlohmann::json*>> todo{{&from, &root}};
    while (!todo.empty()) {
        const auto [src, dst] = todo.back();
        todo.pop_back();
        auto place = [&](const nlohmann::json& child, nlohmann::json& slot) {
            if (child.is_structured()) {
                slot = child.is_object() ? nlohmann::json::object() : nlohmann::json::array();
                todo.emplace_back(&child, &slot);
            } else {
                slot = child;
            }
        };
        if (src->is_object()) {
            for (auto it = src->begin(); it != src->end(); ++it) place(it.value(), (*dst)[it.key()]);
        } else {
            // Slots first: a later push_back would move the elements already placed.
            dst->get_ref<nlohmann::json::array_t&>().resize(src->size());
            for (std::size_t i = 0; i < src->size(); ++i) place((*src)[i], (*dst)[i]);
        }
    }
    return root;
}

// What is wrong with text as the store's content; empty when it is a JSON object (then parsed).
std::string faultOf(const std::string& text, nlohmann::json& parsed) {
    if (textNesting(text, kMaxJsonDepth) > kMaxJsonDepth)
        return "nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return "is not valid JSON";
    if (!parsed.is_object()) return std::string("holds a JSON ") + parsed.type_name() + ", not an object";
    return {};
}

long long nanoseconds(const struct timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// Process-wide: the open store of each file, by the file's canonical path.
struct OpenStores {
    std::mutex mutex;
    std::map<fs::path, std::weak_ptr<JsonFileKeyValueStore>> byPath;
};

OpenStores& openStores() {
    static OpenStores* stores = new OpenStores;  // never destroyed: stores may outlive statics
    return *stores;
}

fs::path canonicalName(const fs::path& file) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    if (ec) return file.lexically_normal();
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal() : canonical;
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Renames file to "<name>.damaged-<stamp>[-n]" without replacing anything already there.
bool moveAside(const fs::path& file, fs::path& movedTo) {
    const std::string base = file.string() + ".damaged-" + utcStamp();
    for (int n = 1; n < 1000; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            movedTo = target;
            return true;
        }
        int err = errno;
        if (err == EEXIST) continue;
        if (err == EINVAL || err == ENOSYS) {
            // File system without RENAME_NOREPLACE: check, then rename.
            std::error_code ec;
            if (fs::exists(target, ec)) continue;
            if (::rename(file.c_str(), target.c_str()) == 0) {
                movedTo = target;
                return true;
            }
            err = errno;
        }
        log().error("user defaults: cannot move {} aside to {}: {}", file.string(), target,
                    errnoText(err));
        return false;
    }
    return false;
}

}  // namespace

// Holds flock(LOCK_EX) on the store's lock file for a scope. Where the file system refuses
// advisory locks, the store goes on without (warned once): the threads of this process are
// still serialised by mutex_.
class JsonFileKeyValueStore::ExclusiveLock {
public:
    explicit ExclusiveLock(JsonFileKeyValueStore& store, bool createDirectory) {
        if (!store.openLockFile(createDirectory)) return;
        fd_ = store.lockFd_;
        int rc;
        while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            const int err = errno;
            if (!store.warnedNoLock_) {
                log().warn("user defaults: cannot lock {}: {}; other processes writing the same "
                           "file may lose changes",
                           store.lockPath().string(), errnoText(err));
                store.warnedNoLock_ = true;
            }
            fd_ = -1;
        }
        usable_ = true;
    }
    ~ExclusiveLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    // False when the lock file could not be opened at all (then the store cannot write either).
    bool usable() const { return usable_; }
    // True when the lock is really held, so no other writer is in the middle of a write.
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    bool usable_ = false;
};

std::shared_ptr<JsonFileKeyValueStore> JsonFileKeyValueStore::open(const fs::path& file) {
    const fs::path name = canonicalName(file);
    auto& stores = openStores();
    std::lock_guard lock(stores.mutex);
    std::erase_if(stores.byPath, [](const auto& kv) { return kv.second.expired(); });
    if (auto it = stores.byPath.find(name); it != stores.byPath.end())
        if (auto store = it->second.lock()) return store;
    std::shared_ptr<JsonFileKeyValueStore> store(new JsonFileKeyValueStore(file));
    stores.byPath[name] = store;
    return store;
}

JsonFileKeyValueStore::JsonFileKeyValueStore(fs::path file) : file_(std::move(file)) {
    std::lock_guard lock(mutex_);
    // No directory yet: nothing stored, nothing to clean up.
    std::error_code ec;
    if (!fs::is_directory(storeDirectoryOf(file_), ec)) return;
    ExclusiveLock exclusive(*this, /*createDirectory=*/false);
    if (exclusive.held()) removeStaleTemporaries();
    loadUnderLock(/*opening=*/true);
}

JsonFileKeyValueStore::~JsonFileKeyValueStore() {
    forgetLoaded();
    if (lockFd_ >= 0) ::close(lockFd_);
}

fs::path JsonFileKeyValueStore::lockPath() const { return file_.string() + ".lock"; }

bool JsonFileKeyValueStore::ensureDirectory() {
    const fs::path dir = storeDirectoryOf(file_);
    std::error_code ec;
    if (fs::create_directories(dir, ec)) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    } else if (ec) {
        log().error("user defaults: cannot create directory {}: {}", dir.string(), ec.message());
        return false;
    }
    return true;
}

bool JsonFileKeyValueStore::openLockFile(bool createDirectory) {
    const pid_t pid = ::getpid();
    if (lockFd_ >= 0 && lockPid_ == pid) return true;
    if (lockFd_ >= 0) {
        // Inherited through fork: that descriptor shares its lock with the parent, so this
        // process takes a lock of its own. Closing it leaves the parent's lock alone.
        ::close(lockFd_);
        lockFd_ = -1;
    }
    if (createDirectory && !ensureDirectory()) return false;
    const fs::path lockFile = lockPath();
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        log().error("user defaults: cannot open lock file {}: {}", lockFile.string(), errnoText(err));
        return false;
    }
    lockFd_ = fd;
    lockPid_ = pid;
    return true;
}

void JsonFileKeyValueStore::removeStaleTemporaries() {
    const fs::path dir = storeDirectoryOf(file_);
    std::string prefix = ".";  // appended: GCC 12 at -O3 warns falsely on "." + std::string
    prefix += file_.filename().string();
    prefix += ".tmp-";
    std::error_code ec;
    int removed = 0;
    std::uintmax_t bytes = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.filename().string().rfind(prefix, 0) != 0) continue;
        std::error_code sizeEc;
        const auto size = fs::file_size(p, sizeEc);
        if (::unlink(p.c_str()) == 0) {
            ++removed;
            if (!sizeEc) bytes += size;
        }
    }
    if (removed > 0)
        log().info("user defaults: removed {} temporary file(s) ({} bytes) that writers of {} "
                   "left when they ended mid-write",
                   removed, bytes, file_.string());
}

void JsonFileKeyValueStore::setLoaded(int fd) const {
    forgetLoaded();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return;
    }
    loaded_ = FileIdentity{true, fd, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                           nanoseconds(st.st_ctim)};
}

void JsonFileKeyValueStore::forgetLoaded() const {
    if (loaded_.fd >= 0) ::close(loaded_.fd);
    loaded_ = FileIdentity{};
}

void JsonFileKeyValueStore::applyPending() const {
    values_ = copyJson(fileValues_);
    for (const auto& [key, value] : pending_) {
        if (value) values_[key] = copyJson(*value);
        else values_.erase(key);
    }
}

// Reads the file as it is now; the caller holds the exclusive lock where one can be had.
void JsonFileKeyValueStore::loadUnderLock(bool opening) {
    std::string text;
    int fd = -1;
    const int err = readFile(file_, text, fd);
    if (err == ENOENT || err == ENOTDIR) {  // nothing stored (yet, or any more)
        forgetLoaded();
        fileValues_ = nlohmann::json::object();
        applyPending();
        return;
    }
    std::string fault;
    nlohmann::json parsed;
    if (err != 0) fault = "cannot be read: " + errnoText(err);
    else fault = faultOf(text, parsed);
    if (fault.empty()) {
        setLoaded(fd);
        fileValues_ = std::move(parsed);
        applyPending();
        return;
    }
    if (fd >= 0) ::close(fd);

    // Never overwritten: kept aside for whoever wants to look at it.
    const std::string keeping = opening ? "starting with empty defaults"
                                        : "keeping the values read before it was damaged";
    fs::path movedTo;
    if (moveAside(file_, movedTo)) {
        log().error("user defaults: {} {}; kept as {}, {}", file_.string(), fault, movedTo.string(),
                    keeping);
        forgetLoaded();
        // Later, what was read before is the last sound state; it is written out with the
        // change that found the damage.
        if (!opening)
            for (const auto& [key, value] : fileValues_.items()) pending_.try_emplace(key, value);
        fileValues_ = nlohmann::json::object();
        applyPending();
    } else {
        persists_ = false;
        forgetLoaded();
        log().error("user defaults: {} {} and could not be moved aside; {}, kept in memory only, "
                    "the file is left untouched",
                    file_.string(), fault, keeping);
        if (opening) fileValues_ = nlohmann::json::object();
        applyPending();
    }
}

// Without the lock: writers replace the file by rename, so what is read is some whole version.
void JsonFileKeyValueStore::refreshIfReplaced() const {
    if (!persists_) return;
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) {
        if ((errno == ENOENT || errno == ENOTDIR) && loaded_.exists) {
            forgetLoaded();  // removed by someone: nothing is stored any more
            fileValues_ = nlohmann::json::object();
            applyPending();
        }
        return;
    }
    if (loaded_.exists && st.st_dev == loaded_.dev && st.st_ino == loaded_.ino &&
        st.st_size == loaded_.size && nanoseconds(st.st_mtim) == loaded_.mtimeNs &&
        nanoseconds(st.st_ctim) == loaded_.ctimeNs)
        return;

    std::string text;
    int fd = -1;
    if (readFile(file_, text, fd) != 0) return;  // gone or unreadable meanwhile: keep what we have
    nlohmann::json parsed;
    const std::string fault = faultOf(text, parsed);
    setLoaded(fd);  // also when damaged, so it is looked at once, not at every read
    if (!fault.empty()) {
        log().warn("user defaults: {} was changed and {}; keeping the values read before",
                   file_.string(), fault);
        return;
    }
    fileValues_ = std::move(parsed);
    applyPending();
}

std::optional<nlohmann::json> JsonFileKeyValueStore::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    refreshIfReplaced();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return copyJson(*it);
}

nlohmann::json JsonFileKeyValueStore::snapshot() const {
    std::lock_guard lock(mutex_);
    refreshIfReplaced();
    return copyJson(values_);
}

void JsonFileKeyValueStore::setObject(const nlohmann::json& value, const std::string& key) {
    change(key, [&value](std::optional<nlohmann::json>& v) { v = copyJson(value); });
}

void JsonFileKeyValueStore::removeObjectForKey(const std::string& key) {
    change(key, [](std::optional<nlohmann::json>& v) { v.reset(); });
}

void JsonFileKeyValueStore::updateObject(
    const std::string& key, const std::function<void(std::optional<nlohmann::json>&)>& fn) {
    change(key, fn);
}

void JsonFileKeyValueStore::change(const std::string& key,
                                   const std::function<void(std::optional<nlohmann::json>&)>& fn) {
    std::lock_guard lock(mutex_);
    std::optional<ExclusiveLock> exclusive;
    if (persists_) {
        exclusive.emplace(*this, /*createDirectory=*/true);
        // What other processes committed is the base of this change.
        if (exclusive->usable()) loadUnderLock(/*opening=*/false);
    }
    std::optional<nlohmann::json> before;
    if (auto it = values_.find(key); it != values_.end()) before = copyJson(*it);
    std::optional<nlohmann::json> after;
    if (before) after = copyJson(*before);
    fn(after);
    if (after && valueNesting(*after, kMaxJsonDepth) > kMaxJsonDepth) {
        // It could not be read back (and comparing or writing it would recurse that deep).
        log().error("user defaults: the value for {} nests deeper than {} levels; not stored", key, kMaxJsonDepth);
        return;
    }
    const bool unchanged = before == after;
    pending_[key] = after;
    applyPending();
    if (!persists_ || !exclusive || !exclusive->usable()) return;  // kept in memory (logged)
    if (unchanged && pending_.size() == 1) {
        pending_.clear();  // the file already says so
        return;
    }
    writeLocked();
}

bool JsonFileKeyValueStore::synchronize() {
    std::lock_guard lock(mutex_);
    if (!persists_) return false;
    if (pending_.empty()) return true;
    ExclusiveLock exclusive(*this, /*createDirectory=*/true);
    if (!exclusive.usable()) return false;
    loadUnderLock(/*opening=*/false);
    return persists_ && writeLocked();
}

bool JsonFileKeyValueStore::persists() const {
    std::lock_guard lock(mutex_);
    return persists_;
}

// Writes values_ out; on success the pending changes are on disk. The exclusive lock is held.
bool JsonFileKeyValueStore::writeLocked() {
    if (!persists_) return false;
    const fs::path dir = storeDirectoryOf(file_);
    if (!ensureDirectory()) return false;

    // Invalid UTF-8 in a text is replaced rather than refused, so a write never throws.
    const std::string text =
        values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    // Only a writer holding the lock creates temporaries (".NAME.tmp-<pid>-XXXXXX", the pid for
    // whoever finds one), which is what lets the next opener remove those left behind.
    AtomicFileOptions options;
    options.tag = ".tmp-" + std::to_string(::getpid()) + "-";
    options.mode = 0600;
    options.keepDescriptorOpen = true;  // the file's identity, taken after the rename
    AtomicFile temp(file_, options);
    if (const auto& f = temp.failure()) {
        log().error("user defaults: cannot create temporary file in {}: {}", dir.string(), errnoText(f->error));
        return false;
    }
    const fs::path tempPath = temp.temporaryPath();
    if (!temp.write(text).ok() || !temp.commit().ok()) {
        const AtomicFile::Failure f = *temp.failure();
        log().error("user defaults: cannot {} {} (for {}): {}; the change is kept in memory", f.stepName(),
                    tempPath.string(), file_.string(), errnoText(f.error));
        return false;
    }
    const int fd = temp.takeDescriptor();

    // The rename is durable only once the directory entry is on disk.
    if (const Status synced = AtomicFile::syncDirectory(dir); !synced.ok())
        log().warn("user defaults: cannot flush directory {}: {}", dir.string(), errnoText(synced.sysError()));
    // The file now is what was written; its identity is taken after the rename, which changes
    // the change time.
    setLoaded(fd);
    fileValues_ = values_;
    pending_.clear();
    return true;
}

}  // namespace zq
