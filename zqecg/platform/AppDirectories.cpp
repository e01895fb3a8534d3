/*
 * Resolves the three directory paths once, in the constructor, and touches the file system only
 * when an accessor is called or a scratch root is made. Each path comes from an explicit option,
 * else an absolute XDG variable, else a default under the home or system temp directory. Accessors
 * go through ensureDirectory, except that a temporary path built from the system temp directory
 * takes the stricter ensureTemporary, which checks ownership and may settle on a replacement.
 */
#include "zqecg/platform/AppDirectories.h"

#include "zqecg/platform/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace zq {
namespace fs = std::filesystem;

namespace {

// Text of the current errno, read before anything else can change it.
std::string lastError() { return std::error_code(errno, std::generic_category()).message(); }

// An absolute path from the environment, or nullopt (unset, empty or relative).
std::optional<fs::path> absoluteFrom(const AppDirectories::Environment& env, const char* name) {
    // Unset, empty and relative values all give nullopt, so callers need a single test before
    // moving on to their next default.
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

fs::path homeDirectory(const AppDirectories::Environment& env) {
    if (auto home = absoluteFrom(env, "HOME")) return *home;
    return fs::path("/");  // no home: keep going rather than write relative to the cwd
}

fs::path systemTempDirectory(const AppDirectories::Environment& env) {
    if (auto tmp = absoluteFrom(env, "TMPDIR")) return *tmp;
    return fs::path("/tmp");
}

// Creates dir (and its parents); a directory created here gets mode 0700.
void ensureDirectory(const fs::path& dir, const char* what) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    // The result is true only if a directory was made by this call, so one that already existed
    // keeps its mode.
    if (fs::create_directories(dir, ec)) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
        return;
    }
    // Reaching this point without an error can also mean that someone else created the directory
    // since the first check, which is no failure, hence the second look.
    if (ec || !fs::is_directory(dir)) {
        log().error("app directories: cannot create the {} directory {}: {}", what, dir.string(),
                    ec ? ec.message() : std::string("a file of that name is in the way"));
    }
}

}  // namespace

std::optional<std::string> AppDirectories::processEnvironment(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied because the buffer getenv points to may change when the environment is modified.
    return std::string(v);
}

AppDirectories::AppDirectories(Options options, Environment env)
    : appName_(options.appName.empty() ? std::string("zqecg") : std::move(options.appName)) {
    // An empty std::function would throw when called, so it is replaced by the process
    // environment.
    if (!env) env = &processEnvironment;
    if (options.documents) {
        // An explicit location is used as given; the application name is appended only to the
        // derived ones.
        documents_ = *options.documents;
    } else if (auto xdg = absoluteFrom(env, "XDG_DATA_HOME")) {
        documents_ = *xdg / appName_;
    } else {
        documents_ = homeDirectory(env) / ".local" / "share" / appName_;
    }

    if (options.temporary) {
        temporary_ = *options.temporary;
    } else if (auto xdg = absoluteFrom(env, "XDG_RUNTIME_DIR")) {
        temporary_ = *xdg / appName_;
    } else {
        // The user id keeps the directories of different users apart: zqecg run by user 1000 gets
        // /tmp/zqecg-1000 when TMPDIR is unset.
        temporary_ = systemTempDirectory(env) / (appName_ + "-" + std::to_string(::getuid()));
        temporaryIsShared_ = true;
    }

    if (options.preferences) {
        preferences_ = *options.preferences;
    } else if (auto xdg = absoluteFrom(env, "XDG_CONFIG_HOME")) {
        preferences_ = *xdg / appName_;
    } else {
        preferences_ = homeDirectory(env) / ".config" / appName_;
    }
}

namespace {
AppDirectoriesOptions optionsFor(std::string appName) {
    AppDirectoriesOptions o;
    o.appName = std::move(appName);
    return o;
}
}  // namespace

AppDirectories::AppDirectories(std::string appName) : AppDirectories(optionsFor(std::move(appName))) {}

// scratchRoot_ is set only by makeScratch, so an ordinary instance deletes nothing. The error_code
// overload reports a failed removal without throwing from the destructor.
AppDirectories::~AppDirectories() {
    if (scratchRoot_.empty()) return;
    std::error_code ec;
    fs::remove_all(scratchRoot_, ec);
    if (ec) log().warn("app directories: cannot remove {}: {}", scratchRoot_.string(), ec.message());
}

std::shared_ptr<AppDirectories> AppDirectories::makeScratch(const std::string& appName) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (appName + "-scratch-XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fs::path root;
    if (::mkdtemp(buf.data())) {
        root = buf.data();
    } else {
        const std::string why = lastError();
        log().error("app directories: cannot create a scratch directory under {}: {}",
                    base.string(), why);
        root = base / (appName + "-scratch");
    }
    // All three locations are explicit, so no XDG variable can lead out of the root, and the
    // temporary directory skips the ownership check. The subdirectories appear when their
    // accessors are first called.
    Options options{appName, root / "Documents", root / "tmp", root / "Preferences"};
    auto dirs = std::make_shared<AppDirectories>(std::move(options));
    dirs->scratchRoot_ = root;
    return dirs;
}

fs::path AppDirectories::documentsDirectory() const {
    ensureDirectory(documents_, "documents");
    return documents_;
}

fs::path AppDirectories::preferencesDirectory() const {
    ensureDirectory(preferences_, "preferences");
    return preferences_;
}

fs::path AppDirectories::temporaryDirectory() const {
    if (!temporaryIsShared_) {
        ensureDirectory(temporary_, "temporary");
        return temporary_;
    }
    return ensureTemporary();
}

// In a directory every user can write to, a name like /tmp/zqecg-1000 could have been made
// by someone else (or be a symbolic link planted there); use it only if it is our own.
fs::path AppDirectories::ensureTemporary() const {
    // Held for the whole check, so concurrent callers cannot each make a replacement; once one
    // exists, later calls return it without looking at the original name again.
    std::lock_guard lock(fallbackMutex_);
    if (temporaryFallback_) return *temporaryFallback_;

    // A single mkdir, without parents: the system temp directory has to exist already. EEXIST is
    // not an error here, since the directory is normally left from an earlier run; the check below
    // decides whether it can be used.
    if (::mkdir(temporary_.c_str(), 0700) != 0 && errno != EEXIST) {
        const std::string why = lastError();
        log().error("app directories: cannot create the temporary directory {}: {}",
                    temporary_.string(), why);
        return temporary_;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link fails S_ISDIR even if it points to a
    // directory of this user.
    if (::lstat(temporary_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
        // 077 selects the group and other bits: 0755 leaves 055 and is tightened to 0700, while
        // 0700 leaves 0 and is not touched.
        if ((st.st_mode & 077) != 0) ::chmod(temporary_.c_str(), 0700);
        return temporary_;
    }

    // The replacement is a sibling with a random suffix, such as /tmp/zqecg-1000-XXXXXX with the X
    // characters filled in.
    std::string pattern = temporary_.string() + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        const std::string why = lastError();
        log().error("app directories: {} is not a private directory of this user, and no "
                    "other could be made: {}",
                    temporary_.string(), why);
        return temporary_;
    }
    temporaryFallback_ = fs::path(buf.data());
    log().error("app directories: {} is not a private directory of this user; using {} instead",
                temporary_.string(), temporaryFallback_->string());
    return *temporaryFallback_;
}

}  // namespace zq
