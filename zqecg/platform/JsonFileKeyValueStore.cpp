#include "zqecg/platform/JsonFileKeyValueStore.h"

#include "zqecg/platform/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

namespace zq {
namespace fs = std::filesystem;

namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

fs::path directoryOf(const fs::path& file) {
    fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Reads the whole file. Returns 0, ENOENT or ENOTDIR when there is no such file, or another
// errno value.
int readFile(const fs::path& file, std::string& out) {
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
    ::close(fd);
    return 0;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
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

JsonFileKeyValueStore::JsonFileKeyValueStore(fs::path file) : file_(std::move(file)) {
    std::string text;
    const int err = readFile(file_, text);
    if (err == ENOENT || err == ENOTDIR) return;  // first use: nothing stored yet

    std::string fault;
    if (err != 0) {
        fault = "cannot be read: " + errnoText(err);
    } else {
        auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) {
            fault = "is not valid JSON";
        } else if (!parsed.is_object()) {
            fault = std::string("holds a JSON ") + parsed.type_name() + ", not an object";
        } else {
            values_ = std::move(parsed);
            return;
        }
    }

    fs::path movedTo;
    if (moveAside(file_, movedTo)) {
        log().error("user defaults: {} {}; kept as {}, starting with empty defaults",
                    file_.string(), fault, movedTo.string());
    } else {
        persists_ = false;
        log().error("user defaults: {} {} and could not be moved aside; starting with empty "
                    "defaults that are kept in memory only, the file is left untouched",
                    file_.string(), fault);
    }
}

std::optional<nlohmann::json> JsonFileKeyValueStore::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

void JsonFileKeyValueStore::setObject(const nlohmann::json& value, const std::string& key) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    writeLocked();
}

void JsonFileKeyValueStore::removeObjectForKey(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (values_.erase(key) == 0 && !dirty_) return;
    writeLocked();
}

void JsonFileKeyValueStore::updateObject(
    const std::string& key, const std::function<void(std::optional<nlohmann::json>&)>& fn) {
    std::lock_guard lock(mutex_);
    std::optional<nlohmann::json> value;
    if (auto it = values_.find(key); it != values_.end()) value = *it;
    fn(value);
    if (value) values_[key] = std::move(*value);
    else values_.erase(key);
    writeLocked();
}

nlohmann::json JsonFileKeyValueStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

bool JsonFileKeyValueStore::synchronize() {
    std::lock_guard lock(mutex_);
    if (!persists_) return false;
    return dirty_ ? writeLocked() : true;
}

bool JsonFileKeyValueStore::persists() const {
    std::lock_guard lock(mutex_);
    return persists_;
}

bool JsonFileKeyValueStore::writeLocked() {
    if (!persists_) return false;
    dirty_ = true;
    const fs::path dir = directoryOf(file_);

    std::error_code ec;
    if (fs::create_directories(dir, ec)) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    } else if (ec) {
        log().error("user defaults: cannot create directory {}: {}", dir.string(), ec.message());
        return false;
    }

    // Invalid UTF-8 in a text is replaced rather than refused, so a write never throws.
    const std::string text =
        values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    static std::atomic<unsigned> counter{0};
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
        temp = dir / ("." + file_.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                      "-" + std::to_string(counter.fetch_add(1)));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int openErr = errno;
        log().error("user defaults: cannot create temporary file in {}: {}", dir.string(),
                    errnoText(openErr));
        return false;
    }

    const char* failedStep = nullptr;
    int err = 0;
    if (::fchmod(fd, 0600) != 0) failedStep = "set mode 0600 of";
    else if (!writeAll(fd, text)) failedStep = "write";
    else if (::fsync(fd) != 0) failedStep = "flush";
    if (failedStep) err = errno;
    if (::close(fd) != 0 && !failedStep) {
        failedStep = "close";
        err = errno;
    }
    if (!failedStep && ::rename(temp.c_str(), file_.c_str()) != 0) {
        failedStep = "rename";
        err = errno;
    }
    if (failedStep) {
        log().error("user defaults: cannot {} {} (for {}): {}; the change is kept in memory",
                    failedStep, temp.string(), file_.string(), errnoText(err));
        ::unlink(temp.c_str());
        return false;
    }

    // The rename is durable only once the directory entry is on disk.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) {
        const int dirErr = errno;
        log().warn("user defaults: cannot flush directory {}: {}", dir.string(), errnoText(dirErr));
    }
    if (dfd >= 0) ::close(dfd);
    dirty_ = false;
    return true;
}

}  // namespace zq
